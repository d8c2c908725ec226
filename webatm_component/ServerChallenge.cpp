/*
 * Supplies the WebATM gate's built-in challenge settings and reads the ini file's settings over
 * them.
 */
#include "webatm_component/ServerChallenge.h"

#include <cstdint>

namespace brix::webatm {
namespace {

constexpr std::uint8_t kDefaultSalt[8] = {0x5A, 0x57, 0x41, 0x54, 0x4D, 0x4C, 0x4D, 0x3C};

}  // namespace

ChallengeSettings defaultChallengeSettings() {
  return support::challengeSettings("E487CFB3-5A90-8723-0514-D439A25BBECD", "BrixWebATMLM", kDefaultSalt);
}

ChallengeSettings readChallengeSettings(const std::string& iniPath) {
  // The built-in settings are the base, and the shared reader lays the ini's values over them.
  return support::readChallengeSettings(iniPath, defaultChallengeSettings());
}

}  // namespace brix::webatm
