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

  // Opens the mutex of `name`, creating its lock file when needed. Null on
  // failure (errno tells why).
  static std::unique_ptr<NamedMutex> open(std::string_view name);

  // Tells whether another holder has the lock, without taking it. Our own
  // process counts as a holder too when one of its threads owns the name.
  static Probe probe(std::string_view name);

  // The lock file of a name (for diagnostics and tests); empty when the
  // locks folder fails its check.
  static std::string lockPath(std::string_view name);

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

 private:
  explicit NamedMutex(Entry* entry) noexcept : entry_(entry) {}
  Entry* entry_;
  std::uint32_t taken_ = 0;  // acquisitions made through this handle
  std::thread::id takenBy_{};
};

}  // namespace brix
