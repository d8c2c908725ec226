#pragma once
// Where PKCS#11 modules may be loaded from. A module is code run inside the
// signing process, so only files in the allowed folders qualify:
//   - a regular file,
//   - owned by root or by us,
//   - not writable by group or others,
//   - whose real path (symlinks resolved) lies inside an allowed folder.
// A bare name is joined to each allowed folder in turn; there is no search
// through the dynamic linker, LD_LIBRARY_PATH or the current folder.
#include <sys/stat.h>

#include <ctime>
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

// The allowed folders and their real paths, resolved once for a search
// through several names.
struct AllowedFolders {
  std::vector<std::string> dirs;
  std::vector<std::string> realDirs;
};
AllowedFolders resolveFolders(const std::vector<std::string>& allowedDirs);
std::optional<std::string> resolveModulePath(std::string_view nameOrPath, const AllowedFolders& folders,
                                             std::string* why = nullptr);

// What tells one file from another at the same path: a replaced or
// rewritten module is a different module.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& o) const;
};
// false when the file cannot be read.
bool fileIdentity(const std::string& path, FileIdentity* out);

}  // namespace brix::p11
