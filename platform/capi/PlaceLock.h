#pragma once
// The lock of one key's place: a software provider's container (its
// folder), or a persisted key of the software key storage provider (its
// file without ".key"). A hidden file beside the place, held by every
// writer of the place's key or certificate: an import of a key and its
// certificate for the whole unit, a key made or imported through the
// providers while it writes. So the clean-up after a killed import, which
// holds it from its look at the key to the key's removal, never removes a
// key that another writer put there meanwhile.
//
// A thread that holds a place's lock takes it again at no cost (an import
// writes through the provider while it holds it); another thread or process
// waits. Whoever holds it never waits for the providers' state lock of a
// process whose thread waits for it: an import holds it only in a program
// that writes through one thread.
#include <string>

#include "platform/core/FileLock.h"

namespace brix::capi::detail {

// A file beside the place named for it: "." + the place's name + `suffix`
// (no container's folder or key file, whose escaped names never start with
// '.', can take it).
std::string besidePlace(const std::string& place, const char* suffix);

class PlaceLock {
 public:
  PlaceLock() = default;
  PlaceLock(const PlaceLock&) = delete;
  PlaceLock& operator=(const PlaceLock&) = delete;
  ~PlaceLock() { release(); }

  // Waits until the lock of `place` is held: 0, or an errno (the folder
  // beside the place must exist).
  int acquire(const std::string& place);
  // Takes it only when free: 0, EWOULDBLOCK when another holds it, or errno.
  int tryAcquire(const std::string& place);
  bool held() const noexcept { return !path_.empty(); }
  void release() noexcept;

 private:
  int take(const std::string& place, bool wait);

  FileLock file_;
  std::string path_;     // the lock file, while held
  bool nested_ = false;  // held by an outer lock of this thread
};

}  // namespace brix::capi::detail
