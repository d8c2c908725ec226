#pragma once
// A lock between processes kept beside the data that it guards: a file in
// the data's own private folder, held with flock. Every process that reaches
// the data reaches the same lock, whatever its IPC folder; threads of one
// process exclude each other too (each holder opens the file itself).
// The holder's death gives it back. Not recursive.
#include <string>

#include "platform/core/Export.h"
#include "platform/core/UniqueFd.h"

namespace brix {

class BRIX_API FileLock {
 public:
  // Waits until the lock file at `path` (made 0600 when missing, never
  // reached through a link) is held. 0 or errno. On a read-only file
  // system an existing lock file of our own is held as it is.
  int acquire(const std::string& path);
  // Takes it only when free: 0, EWOULDBLOCK when another holds it, or errno.
  int tryAcquire(const std::string& path);
  bool held() const noexcept { return fd_.ok(); }
  // Gives it back (as the destructor does).
  void release() noexcept { fd_.reset(); }

 private:
  int take(const std::string& path, int operation);

  UniqueFd fd_;
};

}  // namespace brix
