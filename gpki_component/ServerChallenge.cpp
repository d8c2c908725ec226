/*
 * Gives the GPKI gate its challenge settings: the built-in ones, or the settings file's values
 * read over them by the shared support reader.
 */
#include "gpki_component/ServerChallenge.h"

#include <cstdint>

namespace brix::gpki {
namespace {

constexpr std::uint8_t kDefaultSalt[8] = {0x5A, 0x51, 0x47, 0x50, 0x4B, 0x49, 0x31, 0x9E};

}  // namespace

ChallengeSettings defaultChallengeSettings() {
  return support::challengeSettings("8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569", "BrixZQGPKILM", kDefaultSalt);
}

ChallengeSettings readChallengeSettings(const std::string& iniPath) {
  // Each call builds the defaults afresh before the file is read.
  return support::readChallengeSettings(iniPath, defaultChallengeSettings());
}

}  // namespace brix::gpki
