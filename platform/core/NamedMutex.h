#pragma once
// Named mutexes shared by all processes of this user.
//
// Each name is a lock file <ipc>/locks/<escaped name> (0600, never
// unlinked) in the user's private IPC folder, so no other user can open,
// and thus hold, any of them. Between processes the lock is
// flock(LOCK_EX); within the process an owner table gives Windows
// semantics: the owning thread may acquire again (recursively), other
// threads wait up to their timeout.
// When a holder dies the kernel drops its lock and the next waiter owns it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/Export.h"

namespace brix {

class BRIX_API NamedMutex {
 public:
  enum class Acquire { Owned, Busy, Error };
  enum class Probe { Held, Free, Error };
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  // Whether taking and giving back the lock between processes is told to a
  // watch of its file (KeptProbe below) by a change of its attributes.
  // Quiet for a lock that no receiver watches and that is taken on a hot
  // path: its steps then make no system call but the lock's own. A name is
  // announced while any of its openers in the process asked for it.
  enum class Notice { Announced, Quiet };

  // Opens the mutex of `name`, creating its lock file when needed. Null on
  // failure (errno tells why).
  static std::unique_ptr<NamedMutex> open(std::string_view name, Notice notice = Notice::Announced);

  // Tells whether another holder has the lock, without taking it. Our own
  // process counts as a holder too when one of its threads owns the name.
  static Probe probe(std::string_view name);
  // Waits in the kernel until nobody holds the lock, without taking it:
  // Free then (at once when its file doesn't exist), Error when its file
  // can't be opened. Only a signal to the process cuts the wait short.
  static Probe waitFree(std::string_view name);

  // The lock file of a name (for diagnostics and tests); empty when the
  // locks folder fails its check.
  static std::string lockPath(std::string_view name);
  // The folder of the lock files, made when missing and checked; empty
  // when the check fails.
  static std::string locksFolder();

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Closing a handle gives back the acquisitions made through it, so a lock
  // is never left held by a handle that no longer exists.
  ~NamedMutex();

  // Waits up to timeoutMs (kInfinite: no limit) to own the mutex.
  Acquire acquire(std::uint32_t timeoutMs);
  // Releases one acquisition; false when the calling thread does not own it.
  bool release();

  const std::string& name() const noexcept;

  struct Entry;

  // A probe of one name that keeps its lock file open between probes, so
  // that probing opens no file: a watch on the locks folder then sees only
  // what others do. Between processes, taking and giving back a lock
  // changes its file's attributes (inotify IN_ATTRIB), which tells such a
  // watch when to probe.
  class BRIX_API KeptProbe {
   public:
    explicit KeptProbe(std::string_view name);
    ~KeptProbe();
    KeptProbe(const KeptProbe&) = delete;
    KeptProbe& operator=(const KeptProbe&) = delete;

    // As NamedMutex::probe. The file is opened at the first probe that
    // finds it, and again once it was removed or replaced.
    Probe probe();
    // The name's file was made, moved or removed: the next probe opens it
    // afresh.
    void reopen();
    // The name of the lock file inside the locks folder.
    const std::string& fileName() const noexcept { return fileName_; }

   private:
    std::string name_;
    std::string fileName_;
    int fd_ = -1;
  };

 private:
  explicit NamedMutex(Entry* entry) noexcept : entry_(entry) {}
  Entry* entry_;
  std::uint32_t taken_ = 0;  // acquisitions made through this handle
  std::thread::id takenBy_{};
};

}  // namespace brix
