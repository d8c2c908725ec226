#pragma once
// The WebATM object's gate: the shared challenge (support/ServerChallenge.h)
// with this component's built-in defaults.
#include <string>

#include "support/ServerChallenge.h"

namespace brix::webatm {

using support::ChallengeSettings;
using support::encryptChallengeNumber;
using support::joinIdentifiers;
using support::makeServerChallenge;

// The built-in defaults.
ChallengeSettings defaultChallengeSettings();

// [ServerChallenge] of BrixWebATM.ini, over the defaults.
ChallengeSettings readChallengeSettings(const std::string& iniPath);

}  // namespace brix::webatm
