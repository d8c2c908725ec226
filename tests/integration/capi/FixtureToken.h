#pragma once
// A private copy of the SoftHSM2 fixture token (BRIX_SOFTHSM_FIXTURE) in the
// run folder, with the token provider set up over it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/capi/TokenCsp.h"
#include "tests/integration/capi/ToolRun.h"

namespace brix::test {

inline void useFixtureToken() {
  const std::string fixture = std::getenv("BRIX_SOFTHSM_FIXTURE");
  std::filesystem::remove_all(runFile("tokens"));
  std::filesystem::copy(fixture + "/tokens", runFile("tokens"), std::filesystem::copy_options::recursive);
  writeBytes(runFile("softhsm2.conf"),
             "directories.tokendir = " + runFile("tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  ::setenv("SOFTHSM2_CONF", runFile("softhsm2.conf").c_str(), 1);
  writeBytes(runFile("windows/") + brix::capi::kTokenSettingsFile,
             "[TokenCSP]\nModule=/usr/lib/softhsm/libsofthsm2.so\nTokenLabel=gpki\n");
}

}  // namespace brix::test
