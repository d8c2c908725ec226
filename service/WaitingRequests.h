#pragma once
// The requests parked until their session is free. A page's requests on one
// session are answered one after the other: a request naming a session
// whose call is queued or running holds no thread and no lock meanwhile.
// It is parked here (its connection suspended by the front) and woken, one
// at a time and in the order they came, when the session is free again:
// the call ended, the session was released or gave way, or the request
// woken before it was answered without a call. The woken one is dispatched
// again from the start; a request that comes meanwhile parks behind it.
//
// A site may have only a few requests parked, holding only so many bytes,
// and the service as a whole too: beyond them a request is refused at once
// (the page tries again later) instead of holding memory while it waits.
//
// Everything here is read and written under dispatchLock(). A wake-up
// resumes a connection (a signal to the server's thread) and takes no lock
// of the service's.
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "service/SessionSlotCount.h"

namespace brix::service {

// Parked requests of one site, and of the service.
inline constexpr int kMostWaitingPerSite = 8;
inline constexpr int kMostWaiting = 64;
// The bytes they hold (their request maps, about their bodies' size).
inline constexpr std::size_t kMostWaitingBytesPerSite = std::size_t{48} << 20;
inline constexpr std::size_t kMostWaitingBytes = std::size_t{128} << 20;

// A request that may be parked; the front makes one per request.
class WaitingRequest {
 public:
  WaitingRequest() = default;
  WaitingRequest(const WaitingRequest&) = delete;
  WaitingRequest& operator=(const WaitingRequest&) = delete;
  // Suspends the request as it is parked, before any wake-up can come;
  // resumes it so that it is dispatched again. Both are called under
  // dispatchLock() and take none of the service's locks.
  virtual void suspend() = 0;
  virtual void wake() = 0;
  // What it holds, counted against the bounds while it is parked.
  std::size_t bytes = 0;

 protected:
  ~WaitingRequest() = default;

 private:
  friend class WaitingRequests;
  enum class State { Out, Parked, Woken };
  State state_ = State::Out;
  int index_ = -1;
  std::string site_;
};

class WaitingRequests {
 public:
  // True when requests of session `index` came before `self` and are not
  // answered yet (parked, or woken and not dispatched again): `self` must
  // park behind them.
  bool othersAhead(int index, const WaitingRequest* self) const;
  // Parks `request` behind the others of session `index`; false (it is not
  // parked) when its site or the service has as many parked as it may, or
  // once the service ends. A request woken before leaves its place first.
  bool park(WaitingRequest* request, int index, const std::string& site);
  // The request was dispatched again, or its connection ended: it leaves
  // the list, and when it was the woken one, the next one of its session
  // is woken while the session is free.
  void leave(WaitingRequest* request);
  // Wakes the next request of session `index` unless one woken is still on
  // its way, or the session is busy (SessionCalls::busy).
  void wakeNext(int index);
  // At the service's end: every parked request is woken, none parks again.
  void wakeAll();
  // At a new start of the session table: forgets every request (without
  // touching them), parking allowed again.
  void reset();

  int parkedOf(const std::string& site) const;

 private:
  struct Held {
    int requests = 0;
    std::size_t bytes = 0;
  };
  void count(const WaitingRequest* request, int sign);

  std::deque<WaitingRequest*> parked_[kSessionSlotCount];
  WaitingRequest* woken_[kSessionSlotCount] = {};
  std::map<std::string, Held> sites_;
  Held all_;
  bool ended_ = false;
};

WaitingRequests& waitingRequests();

}  // namespace brix::service
