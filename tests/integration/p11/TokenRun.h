#pragma once
// Set-up shared by the SoftHSM tests: a private copy of the fixture token
// with its own SOFTHSM2_CONF, and the component log at level 5 in the run
// folder.
#include <string>

namespace tokenrun {

inline constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kSpy[] = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
inline constexpr char kUserPin[] = "123456";

std::string runDir();
// Copies the fixture token into <run>/softhsm and points SOFTHSM2_CONF at it;
// starts the component log. False when the fixture is missing.
bool prepare();
std::string componentLogText();

}  // namespace tokenrun
