#pragma once
// Files that a web page names. A page may name only what lies beneath the
// user's page file folders: the setting "Page File Folders" (absolute
// folders joined by ';') under [BrixLumacrest] in the service's settings
// file (<Windows folder>/BrixLumacrest.ini), by default the user's
// Documents, Download and Desktop folders. Beneath a folder the path is
// resolved by the kernel (openat2 RESOLVE_BENEATH): no "..", no symbolic
// link that leads out; no component of the path below the folder may start
// with '.'. Only regular files are read, opened without blocking (a FIFO or
// a device never holds the caller), and none larger than "Page File Max
// Bytes" (default 1 GiB). Files are written only as new 0600 files, never
// through a link, and named only once they are whole.
//
// A path the user picked in a file dialog of our own is not confined, but
// is still read as a regular file within the size limit.
//
// The settings are read on every call, so every module of the process (the
// service, the adapters and the components) sees the same, current values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Export.h"
#include "platform/core/Publish.h"

namespace brix::pagefiles {

inline constexpr std::uint64_t kDefaultMaxBytes = 1ull << 30;

// Why a page file was refused; None when it was opened.
enum class Rule {
  None,
  NotAbsolute,     // not an absolute path
  ParentName,      // a ".." component
  OutsideFolders,  // beneath none of the page file folders
  HiddenName,      // a component below the folder starts with '.'
  LinkOut,         // resolving it leaves the folder (or meets a link on write)
  NotRegular,      // a folder, FIFO, device or socket
  TooLarge,        // over the size limit
  Exists,          // a write to a name that already exists
  System,          // the open itself failed; see `error`
  NotWritten,      // a new file was not written whole (nothing is left under its name)
};

// The rule's name for log lines.
BRIX_API const char* ruleName(Rule rule);

// An open descriptor (closed with the object) or the reason there is none.
class BRIX_API File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  Rule rule() const noexcept { return rule_; }
  int error() const noexcept { return error_; }  // errno for Rule::System
  std::uint64_t size() const noexcept { return size_; }

  static File refused(Rule rule, int error = 0);
  static File opened(int fd, std::uint64_t size);

 private:
  int fd_ = -1;
  Rule rule_ = Rule::None;
  int error_ = 0;
  std::uint64_t size_ = 0;
};

// The page file folders as configured (or the defaults), without trailing
// '/'; relative entries are dropped, and a setting too long to read names
// no folder.
BRIX_API std::vector<std::string> folders();
// "Page File Max Bytes"; the default when missing or not a positive number.
BRIX_API std::uint64_t maxBytes();

// Opens a page-named file for reading (see above). `userChosen`: the path
// came from our own file dialog.
BRIX_API File openForReading(const std::string& path, bool userChosen = false);

// A new page-named file (0600), checked and started before the work that
// fills it, so a refused path costs the caller nothing. The bytes are
// written unnamed beneath the folder and the name appears only when they
// are whole and on disk (platform/core/Publish.h): a crash leaves nothing
// under it.
class BRIX_API NewFile {
 public:
  // Checks the path (beneath a page file folder, reached through no link,
  // no hidden name), that its name does not exist yet, and starts the
  // unnamed file; rule() tells a refusal.
  static NewFile prepare(const std::string& path);

  Rule rule() const noexcept { return rule_; }
  int error() const noexcept { return error_; }  // errno for System and NotWritten

  // Writes the bytes whole and gives them the name: None, Exists when the
  // name appeared meanwhile (it is left alone), NotWritten with error().
  Rule write(const void* bytes, std::size_t length);

 private:
  Rule rule_ = Rule::System;
  int error_ = 0;
  std::string name_;
  publish::PendingFile file_;
};

// NewFile::prepare and write in one: the outcome's rule (None on success)
// and, for System and NotWritten, the errno.
BRIX_API Rule writeNew(const std::string& path, const void* bytes, std::size_t length, int* error);
// Opens `relative` beneath the open folder `dirFd` for reading with the
// same rules (relative and absolute alike resolve beneath it).
BRIX_API File openBeneath(int dirFd, const std::string& relative);
// True when `folder` is one of the page file folders or lies beneath one
// (resolved by the kernel, hidden names refused): the folders a page may
// give as places to look files up in.
BRIX_API bool folderAllowed(const std::string& folder);

}  // namespace brix::pagefiles
