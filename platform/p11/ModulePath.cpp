/*
 * Turns a module name or an absolute path into a real path that passes the ownership and
 * permission checks. resolveFolders resolves the allowed folders once: it keeps every entry for
 * joining names and only the resolvable absolute ones for containment. resolveModulePath checks an
 * absolute path directly, or joins a bare name to each allowed folder in order, and every
 * candidate goes through checkCandidate. `why` receives the reason of the last rejection.
 * FileIdentity records the stat fields used to tell whether the file at a path has changed.
 */
#include "platform/p11/ModulePath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace brix::p11 {
namespace {

// realpath with a null buffer allocates the result, which unique_ptr frees with free. A missing
// path or an unresolvable component gives nullopt.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) return std::nullopt;
  return std::string(p.get());
}

// Requires strictly inside, with the boundary at a '/': "/usr/lib" does not contain
// "/usr/library/x" because path[8] is 'r', and it does not contain itself. The folder "/" contains
// any absolute path longer than "/".
bool under(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

void setWhy(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// Checks one candidate file; returns its real path when it qualifies.
std::optional<std::string> checkCandidate(const std::string& candidate, const std::vector<std::string>& realDirs,
                                          std::string* why) {
  // All tests run on the resolved path, so a symlink in an allowed folder is judged by its target.
  const auto real = realPath(candidate);
  if (!real) {
    setWhy(why, "not found");
    return std::nullopt;
  }
  bool inAllowed = false;
  // Compared against the folders' real paths, so an allowed folder that is itself a symlink still
  // matches.
  for (const auto& d : realDirs) inAllowed = inAllowed || under(*real, d);
  if (!inAllowed) {
    setWhy(why, "outside the allowed module folders: " + *real);
    return std::nullopt;
  }
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    setWhy(why, "not a regular file: " + *real);
    return std::nullopt;
  }
  // Accepts an owner of uid 0 or of our effective uid.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    setWhy(why, "owned by another user: " + *real);
    return std::nullopt;
  }
  // Only the group and other write bits are tested; the owner may write.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setWhy(why, "writable by group or others: " + *real);
    return std::nullopt;
  }
  return real;
}

}  // namespace

// Compares all seven fields, nanoseconds included. A rewrite that keeps the size and mtime still
// changes ctime.
bool FileIdentity::operator==(const FileIdentity& o) const {
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

// stat follows symlinks, so this is the target's identity. `out` is left untouched on failure.
bool fileIdentity(const std::string& path, FileIdentity* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *out = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return true;
}

AllowedFolders resolveFolders(const std::vector<std::string>& allowedDirs) {
  AllowedFolders folders{allowedDirs, {}};
  for (const auto& d : allowedDirs) {
    if (d.empty() || d[0] != '/') continue;
    if (auto r = realPath(d)) folders.realDirs.push_back(*r);
  }
  return folders;
}

std::optional<std::string> resolveModulePath(std::string_view nameOrPath, const std::vector<std::string>& allowedDirs,
                                             std::string* why) {
  return resolveModulePath(nameOrPath, resolveFolders(allowedDirs), why);
}

std::optional<std::string> resolveModulePath(std::string_view nameOrPath, const AllowedFolders& folders,
                                             std::string* why) {
  setWhy(why, "");
  // An embedded NUL is refused because c_str() would cut the name there and check a different
  // file.
  if (nameOrPath.empty() || nameOrPath.find('\0') != std::string_view::npos) {
    setWhy(why, "empty name");
    return std::nullopt;
  }
  const std::vector<std::string>& allowedDirs = folders.dirs;
  const std::vector<std::string>& realDirs = folders.realDirs;
  const std::string name(nameOrPath);
  // Any '/' makes the name a path, which must be absolute; only names without a '/' are joined to
  // folders.
  if (name.find('/') != std::string::npos) {
    if (name[0] != '/') {
      setWhy(why, "relative path");
      return std::nullopt;
    }
    return checkCandidate(name, realDirs, why);
  }
  // A bare "." or ".." would join to a folder itself or to its parent.
  if (name == "." || name == "..") {
    setWhy(why, "not a file name");
    return std::nullopt;
  }
  // Keeps the reason of the last candidate that existed but failed; when none existed, this
  // default text remains.
  std::string lastWhy = "not found in the allowed module folders";
  for (const auto& d : allowedDirs) {
    if (d.empty() || d[0] != '/') continue;
    std::string candidate = d;
    // For example, "/opt/mods" and "libx.so" become "/opt/mods/libx.so".
    if (candidate.back() != '/') candidate.push_back('/');
    candidate += name;
    struct stat st{};
    // lstat skips names absent from this folder without touching lastWhy. A dangling symlink
    // passes lstat and then fails realpath as "not found".
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (auto ok = checkCandidate(candidate, realDirs, &lastWhy)) return ok;
  }
  setWhy(why, lastWhy);
  return std::nullopt;
}

}  // namespace brix::p11
