#pragma once
// Where PKCS#11 modules may be loaded from. A module is code run inside the
// signing process, so only files in the allowed folders qualify:
//   - a regular file,
//   - owned by root or by us,
//   - not writable by group or others,
//   - whose real path (symlinks resolved) lies inside an allowed folder.
// A bare name is joined to each allowed folder in turn; there is no search
// through the dynamic linker, LD_LIBRARY_PATH or the current folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brix::p11 {

// The system's own (root-owned) PKCS#11 module folders, always allowed
// besides the program's module folder and the folders a machine setting
// adds. The modules in the first two are symlinks into the multiarch
// library folder, where their real paths lie, so that folder is allowed too
// (a bare name found there still has to pass the export check).
inline constexpr std::string_view kSystemModuleDirs[] = {
    "/usr/lib/x86_64-linux-gnu/pkcs11",
    "/usr/lib/softhsm",
    "/usr/lib/x86_64-linux-gnu",
};

// The real path of the module that `nameOrPath` names, or nullopt with the
// reason in `why`.
std::optional<std::string> resolveModulePath(std::string_view nameOrPath,
                                             const std::vector<std::string>& allowedDirs,
                                             std::string* why = nullptr);

}  // namespace brix::p11
