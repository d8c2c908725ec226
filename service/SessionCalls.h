#pragma once
// The adapter calls in progress. A call runs outside the dispatcher's lock,
// so that a call that waits for the user or works for seconds never keeps
// other pages out. While it runs, its session is in a call:
//   - a second request naming the session waits for the call's end (a page's
//     calls on one session are answered in the order they came, as before);
//   - no other request, no placement of a new session and no final release
//     releases, gives away or unloads it.
// The marks are read and written under dispatchLock(); the waits leave the
// lock while they sleep and hold it again when they return.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "service/DispatchLock.h"

namespace brix::service {

inline constexpr int kCallSlotCount = 32;

class SessionCalls {
 public:
  // Under dispatchLock().
  void begin(int index);
  void end(int index);
  bool inCall(int index) const;
  bool any() const;
  // Sleeps, outside the dispatcher's lock that the thread holds, until some
  // call ended; the caller looks again.
  void waitForAnEnd(DispatchLock& lock);
  // Waits, as above, until no call is in progress or `bound` has passed;
  // true when none is.
  bool waitForNone(DispatchLock& lock, std::chrono::milliseconds bound);

 private:
  bool calls_[kCallSlotCount] = {};
  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t ends_ = 0;
};

SessionCalls& sessionCalls();

// How long the final release waits for calls in progress after the dialogs
// were ended, before it leaves their sessions loaded and the program ends.
inline constexpr std::chrono::milliseconds kFinalCallWait{3000};

}  // namespace brix::service
