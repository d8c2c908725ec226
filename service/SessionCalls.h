#pragma once
// The adapter calls in progress. A call runs outside the dispatcher's lock,
// so that a call that waits for the user or works for seconds never keeps
// other pages out. From the moment its request is handed on, its session is
// busy: a second request naming the session waits for the session to be
// free (service/WaitingRequests.h; a page's calls on one session are
// answered in the order they came). A call still queued for its component's
// turn has not begun: its session is not in use for that, and may give way
// (the call then answers kResultNoSessionPlace, nothing of it having run).
// Once the call begins its session is in a call: no other request, no
// placement of a new session and no final release releases, gives away or
// unloads it.
// The marks are read and written under dispatchLock(); the waits leave the
// lock while they sleep and hold it again when they return.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "service/DispatchLock.h"
#include "service/SessionStamps.h"

namespace brix::service {

inline constexpr int kCallSlotCount = 32;

class SessionCalls {
 public:
  SessionCalls();
  // Under dispatchLock(). A call of the session stamped `stamp` is handed
  // on (queued); it begins once it has its turn, and ends (begun or not).
  void queue(int index, std::uint64_t stamp);
  void begin(int index);
  void end(int index, std::uint64_t stamp, bool begun);
  // The session now in slot `index` (stamped `stamp`) has a call queued or
  // running.
  bool busy(int index, std::uint64_t stamp) const;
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
  // The stamp of the session whose call is queued or running; a session
  // that gave way leaves a stamp no session has any more.
  std::uint64_t busy_[kCallSlotCount];
  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t ends_ = 0;
};

SessionCalls& sessionCalls();

// How long the final release waits for calls in progress after the dialogs
// were ended, before it leaves their sessions loaded and the program ends.
inline constexpr std::chrono::milliseconds kFinalCallWait{3000};

}  // namespace brix::service
