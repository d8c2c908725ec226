#include "platform/core/PageFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/core/Folders.h"
#include "platform/core/ServiceSettings.h"
#include "platform/core/UniqueFd.h"

namespace brix::pagefiles {
namespace {

constexpr std::size_t kFoldersCapacity = 16384;

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The non-empty components of a path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The path as the kernel resolves it; as given when it cannot be resolved
// (it names nothing that could be opened now).
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

// True when `folder`, resolved, is "/", the home folder or one above it
// (in either spelling of the home): every file of the home would lie
// beneath it.
bool holdsHome(const std::string& folder, const std::string& home) {
  const std::string real = resolved(folder);
  const std::vector<std::string_view> mine = components(real);
  if (mine.empty()) return true;  // "/"
  if (home.empty() || home[0] != '/') return false;
  const std::string homes[] = {home, resolved(home)};
  for (const std::string& spelling : homes) {
    const std::vector<std::string_view> h = components(spelling);
    if (mine.size() <= h.size() && std::equal(mine.begin(), mine.end(), h.begin())) return true;
  }
  return false;
}

int openat2Beneath(int dirFd, const std::string& relative, std::uint64_t flags, std::uint64_t mode,
                   std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
}

Rule ruleOfError(int err) {
  switch (err) {
    case EXDEV:
    case ELOOP: return Rule::LinkOut;
    case EEXIST: return Rule::Exists;
    default: return Rule::System;
  }
}

// A freshly opened descriptor that must be a regular file within the limit.
File checkedRegular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return File::refused(Rule::System, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return File::refused(Rule::NotRegular);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxBytes()) {
    ::close(fd);
    return File::refused(Rule::TooLarge);
  }
  return File::opened(fd, size);
}

// Where a page path lies: the page folder (as spelt in the path) and the
// part below it.
struct Placed {
  Rule rule = Rule::None;
  std::string folder;
  std::string relative;
};

Placed place(const std::string& path) {
  Placed p;
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    p.rule = Rule::NotAbsolute;
    return p;
  }
  const std::vector<std::string_view> parts = components(path);
  for (std::string_view c : parts) {
    if (c == "..") {
      p.rule = Rule::ParentName;
      return p;
    }
  }
  for (const std::string& folder : folders()) {
    // The folder as configured, and as the kernel resolves it (a folder
    // reached through a link may be named either way).
    std::vector<std::string> spellings{folder};
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
      if (folder != real) spellings.emplace_back(real);
      std::free(real);
    }
    for (const std::string& spelling : spellings) {
      const std::vector<std::string_view> base = components(spelling);
      if (base.size() > parts.size()) continue;
      bool under = true;
      for (std::size_t i = 0; i < base.size() && under; ++i) under = base[i] == parts[i];
      if (!under) continue;
      p.folder = spelling;
      for (std::size_t i = base.size(); i < parts.size(); ++i) {
        if (parts[i].front() == '.') {
          p.rule = Rule::HiddenName;
          return p;
        }
        if (!p.relative.empty()) p.relative += '/';
        p.relative.append(parts[i]);
      }
      return p;
    }
  }
  p.rule = Rule::OutsideFolders;
  return p;
}

}  // namespace

const char* ruleName(Rule rule) {
  switch (rule) {
    case Rule::None: return "allowed";
    case Rule::NotAbsolute: return "not an absolute path";
    case Rule::ParentName: return "a '..' component";
    case Rule::OutsideFolders: return "outside the page file folders";
    case Rule::HiddenName: return "a hidden name";
    case Rule::LinkOut: return "a link out of the page file folder";
    case Rule::NotRegular: return "not a regular file";
    case Rule::TooLarge: return "over Page File Max Bytes";
    case Rule::Exists: return "the file already exists";
    case Rule::System: return "the file cannot be opened";
    case Rule::NotWritten: return "the file was not written whole";
  }
  return "?";
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), rule_(other.rule_), error_(other.error_), size_(other.size_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    rule_ = other.rule_;
    error_ = other.error_;
    size_ = other.size_;
  }
  return *this;
}

File File::refused(Rule rule, int error) {
  File f;
  f.rule_ = rule;
  f.error_ = error;
  return f;
}

File File::opened(int fd, std::uint64_t size) {
  File f;
  f.fd_ = fd;
  f.size_ = size;
  return f;
}

std::vector<std::string> folders() {
  std::string text;
  std::vector<std::string> out;
  const settings::Value value = settings::serviceValue("Page File Folders", kFoldersCapacity, text);
  if (value == settings::Value::TooLong) return out;  // set, but unreadable: no folder rather than a cut one
  if (value == settings::Value::Set) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      std::string entry = trimmed(std::string_view(text).substr(start, end - start));
      if (!entry.empty() && entry[0] == '/') out.push_back(withoutTrailingSlash(entry));
      start = end + 1;
    }
    return out;
  }
  // A folder that user-dirs.dirs switched off points at the home folder
  // itself; one set to "/." or linked to "/" would open the whole machine.
  // No folder that resolves to "/", the home or above it is a page file
  // folder by default.
  const std::string home = withoutTrailingSlash(brix::folders::homeDir());
  for (std::string dir : {brix::folders::documentsDir(), brix::folders::downloadDir(), brix::folders::desktopDir()}) {
    dir = withoutTrailingSlash(dir);
    if (dir.empty() || dir[0] != '/' || holdsHome(dir, home)) continue;
    out.push_back(dir);
  }
  return out;
}

std::uint64_t maxBytes() { return settings::servicePositive("Page File Max Bytes", kDefaultMaxBytes); }

File openBeneath(int dirFd, const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return File::refused(Rule::NotAbsolute);
  for (std::string_view c : components(relative)) {
    if (c == "..") return File::refused(Rule::ParentName);
    if (c.front() == '.') return File::refused(Rule::HiddenName);
  }
  const int fd = openat2Beneath(dirFd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0,
                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) {
    const int err = errno;
    return File::refused(ruleOfError(err), err);
  }
  return checkedRegular(fd);
}

File openForReading(const std::string& path, bool userChosen) {
  if (userChosen) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return File::refused(Rule::System, err);
    }
    return checkedRegular(fd);
  }
  const Placed p = place(path);
  if (p.rule != Rule::None) return File::refused(p.rule);
  if (p.relative.empty()) return File::refused(Rule::NotRegular);  // the folder itself
  UniqueFd dir(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    const int err = errno;
    return File::refused(Rule::System, err);
  }
  return openBeneath(dir.get(), p.relative);
}

NewFile NewFile::prepare(const std::string& path) {
  NewFile out;
  const Placed p = place(path);
  if (p.rule != Rule::None) {
    out.rule_ = p.rule;
    return out;
  }
  if (p.relative.empty()) {
    out.rule_ = Rule::NotRegular;
    return out;
  }
  const UniqueFd top(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) {
    out.error_ = errno;
    return out;
  }
  // The folder that gets the name, beneath the page folder and reached
  // through no link at all.
  const std::size_t slash = p.relative.rfind('/');
  UniqueFd parent;
  if (slash == std::string::npos) {
    out.name_ = p.relative;
  } else {
    out.name_ = p.relative.substr(slash + 1);
    parent.reset(openat2Beneath(top.get(), p.relative.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    if (!parent.ok()) {
      out.error_ = errno;
      out.rule_ = ruleOfError(out.error_);
      return out;
    }
  }
  const int dirFd = parent.ok() ? parent.get() : top.get();
  struct stat st{};
  if (::fstatat(dirFd, out.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    out.rule_ = Rule::Exists;  // a link's name is taken too; its target is not made
    return out;
  }
  if (errno != ENOENT) {
    out.error_ = errno;
    return out;
  }
  if (const int err = out.file_.begin(dirFd, 0600); err != 0) {
    out.error_ = err;
    return out;
  }
  out.rule_ = Rule::None;
  return out;
}

Rule NewFile::write(const void* bytes, std::size_t length) {
  if (rule_ != Rule::None) return rule_;
  int err = file_.write(bytes, length);
  if (err == 0) err = file_.publishNew(name_);
  // Whatever failed, the bytes never had the name (or, when only the
  // folder's sync failed, they have it whole): nothing is left to remove.
  if (err == EEXIST) {
    rule_ = Rule::Exists;
  } else if (err != 0) {
    rule_ = Rule::NotWritten;
    error_ = err;
  }
  file_ = publish::PendingFile();
  return rule_;
}

Rule writeNew(const std::string& path, const void* bytes, std::size_t length, int* error) {
  NewFile file = NewFile::prepare(path);
  const Rule rule = file.write(bytes, length);
  *error = file.error();
  return rule;
}

bool folderAllowed(const std::string& folder) {
  const Placed p = place(withoutTrailingSlash(folder));
  if (p.rule != Rule::None) return false;
  UniqueFd dir(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return false;
  if (p.relative.empty()) return true;
  const UniqueFd below(openat2Beneath(dir.get(), p.relative, O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                     RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  return below.ok();
}

}  // namespace brix::pagefiles
