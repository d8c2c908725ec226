#pragma once
// The GPKI object's gate: the shared challenge (support/ServerChallenge.h)
// with this component's built-in defaults.
#include <string>

#include "support/ServerChallenge.h"

namespace brix::gpki {

using support::ChallengeSettings;
using support::encryptChallengeNumber;
using support::joinIdentifiers;
using support::makeServerChallenge;

// The built-in defaults.
ChallengeSettings defaultChallengeSettings();

// [ServerChallenge] of the component's settings file, over the defaults.
ChallengeSettings readChallengeSettings(const std::string& iniPath);

}  // namespace brix::gpki
