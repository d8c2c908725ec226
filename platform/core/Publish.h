#pragma once
// Files published whole: a reader, and whoever looks after a crash or a
// power loss, finds the old file or the whole new one under a name, never a
// part of it.
//
// The file is written unnamed in its folder (O_TMPFILE; where the file
// system has none, under a temporary name), synced, then given its name:
// a new name by a link (an existing name is left alone: EEXIST), or, where
// the file system has no hard links (vfat, exfat), by renaming the
// temporary without replacing anything; a name to replace by a link to a
// temporary name and a rename over the old file. The folder is synced last,
// so that the name itself is on disk. Once the file has its name every
// reader uses it, so the write is done: a folder sync that fails then is
// answered as success, and lastFolderSyncError() tells the caller to say so.
//
// Temporary names are ".pub-<16 hex>.tmp" in the target's folder, held with
// flock by their writer while they exist. One that a killed writer left is
// removed when a writer next starts in the folder (or by
// removeStaleTemporaries), while a live writer's is never touched: a writer
// holds the folder's shared lock from making its temporary's name until it
// holds the file's own lock, and the clean-up works under the folder's
// exclusive lock.
//
// A file system with neither hard links nor rename flags (some FUSE file
// systems) cannot publish a new file so: publishNew answers
// kCannotPublishNew there. A name made by an exclusive create and written
// in place would show a part of the file after a crash, so none is made.
//
// Test hook: BRIX_PUBLISH_TEST holds comma-separated words; "no-tmpfile"
// makes begin() use a temporary name as where O_TMPFILE is missing,
// "no-links" makes every link answer EPERM as on vfat,
// "no-rename-flags" makes a rename that must not replace answer EINVAL, and
// "folder-sync-fails" makes the folder sync after naming fail with EIO.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/Export.h"
#include "platform/core/UniqueFd.h"

namespace brix::publish {

// publishNew's answer where the file system can neither link nor rename
// without replacing.
inline constexpr int kCannotPublishNew = EOPNOTSUPP;
// Words for a publishing errno: kCannotPublishNew's reason, else
// errnoText's.
BRIX_API std::string failureText(int error);

// A file being written, unnamed until published. One not published is gone
// with the object.
class BRIX_API PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Starts a file with exactly `mode` (whatever the umask) in the open
  // folder `dirFd` (an O_PATH descriptor will do; the object keeps its own),
  // after removing what killed writers left there. 0 or errno.
  int begin(int dirFd, mode_t mode);
  // begin() in the folder at `folder`.
  int begin(const std::string& folder, mode_t mode);

  int fd() const noexcept { return file_.get(); }
  bool started() const noexcept { return file_.ok(); }

  // Writes all the bytes at the end of what is written; 0 or errno (ENOSPC
  // when the file system takes nothing more).
  int write(const void* bytes, std::size_t length);
  int write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

  // Syncs the file, links it to `name` (one component, in the folder) and
  // syncs the folder. EEXIST when the name exists: nothing is replaced.
  int publishNew(const std::string& name);
  // Syncs the file, puts it in place of `name` (made when missing) and syncs
  // the folder.
  int publishReplace(const std::string& name);

 private:
  int syncFile();
  int linkTo(const std::string& name);
  int nameTemporary(mode_t mode);
  void dropTemporary() noexcept;

  UniqueFd dir_;
  UniqueFd file_;
  std::string tempName_;  // the file's name while it has one of its own
};

// The error of the folder sync of the calling thread's last publish (0
// when it synced): its file is in place, but its name might not outlive a
// power loss.
BRIX_API int lastFolderSyncError() noexcept;

// Replaces (or creates) the file at `path` with `bytes`, mode `mode`. 0 or
// errno.
BRIX_API int replaceFile(const std::string& path, std::string_view bytes, mode_t mode);
// Removes the temporaries that killed writers left in the open folder.
BRIX_API void removeStaleTemporaries(int dirFd);
// Syncs the folder holding `path`, after a name in it was made, renamed or
// removed. 0 or errno.
BRIX_API int syncFolderOf(const std::string& path);

}  // namespace brix::publish
