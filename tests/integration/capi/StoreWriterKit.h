#pragma once
// Shared steps of the tests of the stand-in's writers: brix-capi, PKCS #12
// fixtures made with openssl, and what the store folder holds.
#include <string>
#include <vector>

namespace brix::test {

// The brix-capi program under test.
std::string capiTool();
// A PKCS #12 file id.pfx in the run folder (password file "pass") for the
// subject CN `cn`; false when openssl failed.
bool makePfx(const std::string& cn);
// The same under the name `name`; its path, empty on failure.
std::string makeNamedPfx(const std::string& cn, const std::string& name);
// Files under the stand-in's folder that no finished writer leaves.
std::vector<std::string> capiLeftovers();
// The lines of `brix-capi list`, each "thumbprint  subject  link".
std::vector<std::string> listedLines();
// The folder of a container of the default provider.
std::string containerFolder(const std::string& container);

}  // namespace brix::test
