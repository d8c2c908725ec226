/*
 * Keeps, for each session slot, a queue of parked requests and one woken slot, with per-site and
 * service-wide counts that bound them. park appends a request to its session's deque and suspends
 * it. wakeNext moves the front one into that session's woken slot and resumes it, but only while
 * the slot is empty and SessionCalls reports the session free. leave takes a request out of
 * whichever place it holds and, if it was the woken one, wakes the next. Each request carries its
 * own state, index and site, so leave finds it without searching every slot.
 */
#include "service/WaitingRequests.h"

#include <algorithm>

#include "service/SessionCalls.h"
#include "service/SessionStamps.h"

namespace brix::service {
namespace {

// Every entry point checks the index this way except leave, which trusts the index_ that park
// stored.
bool validIndex(int index) { return index >= 0 && index < kSessionSlotCount; }

}  // namespace

bool WaitingRequests::othersAhead(int index, const WaitingRequest* self) const {
  if (!validIndex(index)) return false;
  // The woken request of a session has no one ahead of it: requests still parked came after it.
  if (self != nullptr && woken_[index] == self) return false;
  return woken_[index] != nullptr || !parked_[index].empty();
}

void WaitingRequests::count(const WaitingRequest* request, int sign) {
  // operator[] creates the site's entry on first use; it is erased again when its count reaches
  // zero, so parkedOf gives 0 for any site with nothing parked.
  Held& site = sites_[request->site_];
  site.requests += sign;
  all_.requests += sign;
  if (sign > 0) {
    site.bytes += request->bytes;
    all_.bytes += request->bytes;
  } else {
    // The subtraction is clamped so a count never wraps below zero: a site holding 100 bytes that
    // loses a 150-byte request goes to 0.
    site.bytes -= std::min(site.bytes, request->bytes);
    all_.bytes -= std::min(all_.bytes, request->bytes);
  }
  if (site.requests <= 0) sites_.erase(request->site_);
}

bool WaitingRequests::park(WaitingRequest* request, int index, const std::string& site) {
  if (!validIndex(index) || request == nullptr) return false;
  // Parked again (its session found busy once more): its old place goes.
  if (request->state_ != WaitingRequest::State::Out) leave(request);
  if (ended_) return false;
  const auto held = sites_.find(site);
  const Held mine = held != sites_.end() ? held->second : Held{};
  // The counts are checked before this request is added: with 8 parked for the site the ninth is
  // refused, and 40 MiB held plus a 10 MiB request goes over the 48 MiB bound.
  if (mine.requests >= kMostWaitingPerSite || all_.requests >= kMostWaiting ||
      mine.bytes + request->bytes > kMostWaitingBytesPerSite || all_.bytes + request->bytes > kMostWaitingBytes) {
    return false;
  }
  request->state_ = WaitingRequest::State::Parked;
  request->index_ = index;
  request->site_ = site;
  // This must follow the store of site_, because count finds the site through request->site_.
  count(request, +1);
  parked_[index].push_back(request);
  // The request is suspended only after it is queued and counted, so a wakeNext that runs right
  // after finds it in place.
  request->suspend();
  return true;
}

void WaitingRequests::leave(WaitingRequest* request) {
  if (request == nullptr || request->state_ == WaitingRequest::State::Out) return;
  const int index = request->index_;
  const bool woken = request->state_ == WaitingRequest::State::Woken;
  if (woken) {
    // The slot is cleared only while it still points at this request.
    if (woken_[index] == request) woken_[index] = nullptr;
  } else {
    std::deque<WaitingRequest*>& queue = parked_[index];
    queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
  }
  count(request, -1);
  request->state_ = WaitingRequest::State::Out;
  request->index_ = -1;
  request->site_.clear();
  if (woken) wakeNext(index);
}

void WaitingRequests::wakeNext(int index) {
  if (!validIndex(index) || woken_[index] != nullptr || parked_[index].empty()) return;
  // A busy session keeps its queue; a later leave or wakeNext for the index wakes the front one.
  if (sessionCalls().busy(index, sessionStamp(index))) return;
  WaitingRequest* next = parked_[index].front();
  parked_[index].pop_front();
  next->state_ = WaitingRequest::State::Woken;
  woken_[index] = next;
  next->wake();
}

void WaitingRequests::wakeAll() {
  ended_ = true;
  for (int index = 0; index < kSessionSlotCount; ++index) {
    while (!parked_[index].empty()) {
      WaitingRequest* next = parked_[index].front();
      parked_[index].pop_front();
      // This runs before the state changes, while site_ still names the request's site; woken_
      // entries are left as they are.
      count(next, -1);
      next->state_ = WaitingRequest::State::Out;
      next->wake();
    }
  }
}

void WaitingRequests::reset() {
  // The requests themselves may be gone: they are not touched.
  for (int index = 0; index < kSessionSlotCount; ++index) {
    parked_[index].clear();
    woken_[index] = nullptr;
  }
  sites_.clear();
  all_ = Held{};
  ended_ = false;
}

int WaitingRequests::parkedOf(const std::string& site) const {
  const auto held = sites_.find(site);
  return held != sites_.end() ? held->second.requests : 0;
}

WaitingRequests& waitingRequests() {
  // A function-local static, built on first use and shared by every caller.
  static WaitingRequests requests;
  return requests;
}

}  // namespace brix::service
