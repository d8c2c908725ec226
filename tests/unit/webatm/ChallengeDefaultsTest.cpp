// The WebATM component's gate values without settings: those the README gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/testkit/ReadmeGateDefaults.h"
#include "webatm_component/ServerChallenge.h"

namespace brix::webatm {
namespace {

TEST(WebAtmChallenge, DefaultsAreTheReadmes) {
  testkit::expectReadmeGateDefaults("| WebATM (`BrixWebATM.ini`)",
                                    readChallengeSettings(std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/missing.ini"));
}

}  // namespace
}  // namespace brix::webatm
