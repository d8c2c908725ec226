/*
 * Watches smart-card readers for card insertion and removal, with one thread per reader blocked in
 * the card service's status-change wait. StartDetectCard picks the readers: the one set by
 * setSingleReader, or else every attached reader that is not virtual. It then launches the threads
 * and waits until each has read its first state. The threads keep present_ current and, when a
 * sink is set, post to it on each insert or remove. Each reader's Slot is the handshake with
 * StopDetectCard: the thread publishes its context there so Stop can cancel the wait, and marks
 * ready and done under the slot mutex.
 */
#include "token/ZQDetectMonitor.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "token/SCardCall.h"
#include "token/ZQSCUtil.h"

namespace brix::token {
namespace pcsc = brix::pcsc;
namespace {

// Fragments matched by substring anywhere in a reader name; a reader whose name contains any of
// them is never monitored.
constexpr const char* kVirtualReaders[] = {"AKS VR", "AKS ifdh", "Rainbow Technologies iKeyVirtualReader"};
// Matched the same way, but only when isVirtualReader is called with atStart true.
constexpr const char* kHelloReader = "Windows Hello for Business";

// A thread that has not read its reader's first state by then is left to
// come up on its own; only a hung service takes that long.
constexpr auto kFirstStateBound = std::chrono::seconds(20);
// A cancel sent before the thread entered its wait is lost; it is sent again
// after this long until the thread is gone.
constexpr auto kCancelRepeat = std::chrono::milliseconds(200);

// The attached readers, or an empty list when they cannot be read.
std::vector<std::string> attachedReaders() {
  char* list = nullptr;
  std::uint32_t length = 0;
  std::vector<std::string> names;
  if (ZQSCListReaders(nullptr, &list, &length) != ZQSC_OK) return names;
  // The list is one block of NUL-terminated names; the walk stops at an empty name or after
  // `length` bytes, whichever comes first, and the block is freed once every name is copied.
  for (const char* p = list; p < list + length && *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  std::free(list);
  return names;
}

// Zero-fills first, so the name stays terminated even when `from` is cut to 99 characters; a null
// `from` leaves an empty name.
void copyName(char (&to)[ReaderMonitor::kNameSize], const char* from) {
  std::memset(to, 0, sizeof to);
  if (from != nullptr) std::strncpy(to, from, sizeof to - 1);
}

// Logs one debug line per set bit, in table order; bits not in the table are not logged.
void logStateBits(const char* reader, std::uint32_t state) {
  static constexpr struct {
    std::uint32_t bit;
    const char* name;
  } kBits[] = {
      {pcsc::kStateIgnore, "SCARD_STATE_IGNORE"},       {pcsc::kStateChanged, "SCARD_STATE_CHANGED"},
      {pcsc::kStateUnknown, "SCARD_STATE_UNKNOWN"},     {pcsc::kStateUnavailable, "SCARD_STATE_UNAVAILABLE"},
      {pcsc::kStateEmpty, "SCARD_STATE_EMPTY"},         {pcsc::kStatePresent, "SCARD_STATE_PRESENT"},
      {pcsc::kStateAtrMatch, "SCARD_STATE_ATRMATCH"},   {pcsc::kStateExclusive, "SCARD_STATE_EXCLUSIVE"},
      {pcsc::kStateInUse, "SCARD_STATE_INUSE"},         {pcsc::kStateMute, "SCARD_STATE_MUTE"},
      {pcsc::kStateUnpowered, "SCARD_STATE_UNPOWERED"},
  };
  for (const auto& b : kBits)
    if (state & b.bit) ZQLOG(ZQLOG_DEBUG, "%s %s", reader, b.name);
}

}  // namespace

// The kHelloReader test applies only with atStart true, as StartDetectCard calls it; CheckCard
// passes false, so there that reader counts as a real one.
bool ReaderMonitor::isVirtualReader(const char* name, bool atStart) {
  for (const char* v : kVirtualReaders)
    if (std::strstr(name, v) != nullptr) return true;
  return atStart && std::strstr(name, kHelloReader) != nullptr;
}

// The threads are stopped before the arrays are wiped, since a running thread reads its names_
// entry and writes present_ and results_.
void ReaderMonitor::clear() {
  StopDetectCard();
  for (int i = 0; i < kMaxReaders; ++i) {
    std::memset(names_[i], 0, kNameSize);
    present_[i].store(0);
    results_[i].store(0);
  }
  count_ = 0;
  sink_.store(nullptr);
}

// Clearing first ends any old threads. A null or empty reader leaves names_[0] empty, so the next
// StartDetectCard enumerates the attached readers instead.
void ReaderMonitor::setSingleReader(const char* reader) {
  clear();
  copyName(names_[0], reader);
  count_ = 1;
}

// Semicolon-separated list read by CheckAdvReader, cut to 255 characters and always terminated;
// null leaves it empty.
void ReaderMonitor::setAdvancedReaders(const char* list) {
  std::memset(advancedReaders_, 0, sizeof advancedReaders_);
  if (list != nullptr) std::strncpy(advancedReaders_, list, sizeof advancedReaders_ - 1);
}

int ReaderMonitor::StartDetectCard() {
  // Stopping first leaves every threads_ entry non-joinable, because assigning a new std::thread
  // over a joinable one terminates the process.
  StopDetectCard();
  // Unless exactly one named reader was set, the list is rebuilt on every start: virtual readers,
  // readers past kMaxReaders and overlong names are dropped.
  if (!(count_ == 1 && names_[0][0] != '\0')) {
    count_ = 0;
    for (int i = 0; i < kMaxReaders; ++i) {
      std::memset(names_[i], 0, kNameSize);
      present_[i].store(0);
    }
    for (const std::string& name : attachedReaders()) {
      if (isVirtualReader(name.c_str(), true)) continue;
      if (count_ == kMaxReaders) {
        ZQLOG(ZQLOG_WARN, "more than %d readers; '%s' not monitored", kMaxReaders, name.c_str());
        continue;
      }
      // kNameSize 100 holds 99 characters, so a name of 100 or more characters is skipped.
      if (name.size() >= kNameSize) {
        // A shortened name would name no reader.
        ZQLOG(ZQLOG_WARN, "reader name too long to monitor: '%s'", name.c_str());
        continue;
      }
      copyName(names_[count_], name.c_str());
      ++count_;
    }
  }
  for (int i = 0; i < count_; ++i) startThread(i);
  // One deadline is shared by all readers. If the first reader takes 5 seconds to answer, the
  // others get the remaining 15 before the start returns anyway.
  const auto deadline = std::chrono::steady_clock::now() + kFirstStateBound;
  for (int i = 0; i < count_; ++i) {
    std::unique_lock lock(slots_[i].mutex);
    // markReady sets ready on the first state and on every failure, so a reader that fails early
    // does not hold up the start.
    slots_[i].changed.wait_until(lock, deadline, [&] { return slots_[i].ready; });
  }
  // The result is 0 in every case; a failed reader shows only through threadResult.
  return 0;
}

// The slot is reset under its mutex before the thread exists, so neither the thread nor
// StopDetectCard sees a previous run's flags or context.
void ReaderMonitor::startThread(int i) {
  Slot& slot = slots_[i];
  {
    std::lock_guard lock(slot.mutex);
    slot.context = 0;
    slot.stopping = false;
    slot.ready = false;
    slot.done = false;
  }
  results_[i].store(0);
  threads_[i] = std::thread([this, i] { DetectCard(i); });
}

// With done set, the published context is zeroed, so StopDetectCard stops cancelling a context the
// thread is about to release; notify_all wakes both the start wait and the stop wait.
void ReaderMonitor::markReady(int i, bool done) {
  Slot& slot = slots_[i];
  std::lock_guard lock(slot.mutex);
  slot.ready = true;
  if (done) {
    slot.done = true;
    slot.context = 0;
  }
  slot.changed.notify_all();
}

void ReaderMonitor::DetectCard(int i) {
  // Read without a lock: clear and StartDetectCard stop every thread before rewriting names_.
  const char* reader = names_[i];
  ZQLOG(ZQLOG_DEBUG, "doMonitorReader called, %s,%d", reader, static_cast<int>(std::strlen(reader)));
  Slot& slot = slots_[i];
  pcsc::ContextHandle context = 0;
  std::uint32_t rv = SCARD_CALL(establishContext, &context);
  if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_ERROR, "SCardEstablishContext fail: %X", rv);
    results_[i].store(ZQSC_NO_CONTEXT);
    markReady(i, true);
    return;
  }
  {
    // StopDetectCard can cancel only a context it finds in the slot. If it set stopping before
    // this context was published, the thread ends here instead of entering a wait that nothing
    // would cancel.
    std::lock_guard lock(slot.mutex);
    if (slot.stopping) {
      slot.ready = slot.done = true;
      slot.changed.notify_all();
      SCARD_CALL(releaseContext, context);
      return;
    }
    slot.context = context;
  }

  pcsc::ReaderState state;
  state.reader = reader;
  // kStateUnaware makes the first call return at once with the current state, which sets the
  // initial present flag before ready is signalled.
  state.currentState = pcsc::kStateUnaware;
  rv = SCARD_CALL(getStatusChange, context, pcsc::kInfinite, &state, 1);
  if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_ERROR, "SCardGetStatusChange '%s' fail: %X", reader, rv);
    // markReady runs before the release, so StopDetectCard finds context 0 and sends no cancel to
    // a released context.
    markReady(i, true);
    SCARD_CALL(releaseContext, context);
    results_[i].store(ZQSC_WAIT_FAILED);
    return;
  }
  if (state.eventState & pcsc::kStatePresent) {
    present_[i].store(1);
    ZQLOG(ZQLOG_DEBUG, "== CardPresented in %s", reader);
  }
  markReady(i, false);

  for (;;) {
    // Feeding back the last reported state makes the next call block until the reader's state
    // differs from it.
    state.currentState = state.eventState;
    rv = SCARD_CALL(getStatusChange, context, pcsc::kInfinite, &state, 1);
    // Every failure ends the loop, the cancel from StopDetectCard included; that code becomes the
    // thread's result.
    if (rv != pcsc::kSuccess) break;
    if (!(state.eventState & pcsc::kStateChanged)) continue;
    logStateBits(reader, state.eventState);
    bool notify = false;
    if (state.eventState & pcsc::kStateEmpty) {
      present_[i].store(0);
      ZQLOG(ZQLOG_DEBUG, "Card Removed %s", reader);
      notify = true;
    } else if (present_[i].load() == 0 && !(state.eventState & pcsc::kStateUnavailable)) {
      present_[i].store(1);
      ZQLOG(ZQLOG_DEBUG, "Card Inserted %s", reader);
      notify = true;
    }
    // The sink is loaded at each event, so setSink and clear take effect on the next change;
    // without a sink the flags still update.
    if (DeviceChangeSink* sink = sink_.load(); notify && sink != nullptr) sink->postDeviceChange();
  }
  ZQLOG(ZQLOG_DEBUG, "monitor of %s ends: %X", reader, rv);
  markReady(i, true);
  SCARD_CALL(releaseContext, context);
  results_[i].store(static_cast<int>(rv));
}

// Every slot up to kMaxReaders is tested by joinable rather than by count_, so no running thread
// is missed whatever count_ now holds.
void ReaderMonitor::StopDetectCard() {
  for (int i = 0; i < kMaxReaders; ++i) {
    if (!threads_[i].joinable()) continue;
    Slot& slot = slots_[i];
    std::unique_lock lock(slot.mutex);
    slot.stopping = true;
    while (!slot.done) {
      // A zero context means the thread has not published one yet; it will see stopping under this
      // mutex and end by itself. Otherwise the cancel is sent again each time the wait times out,
      // until done.
      if (slot.context != 0) SCARD_CALL(cancel, slot.context);
      slot.changed.wait_for(lock, kCancelRepeat, [&] { return slot.done; });
    }
    // The lock is dropped before the join so the thread is never left waiting on it.
    lock.unlock();
    threads_[i].join();
  }
}

int ReaderMonitor::CheckCard() {
  // A monitored reader that is no longer attached loses its card flag, so an unplugged reader
  // still flagged present is not counted.
  const std::vector<std::string> attached = attachedReaders();
  // Pointers into `attached` stay valid because that vector is not changed after they are taken.
  std::vector<const std::string*> real;
  for (const std::string& name : attached)
    if (!isVirtualReader(name.c_str(), false)) real.push_back(&name);
  int cards = 0;
  for (int i = 0; i < count_; ++i) {
    bool found = false;
    // Whole-name match. Example: 3 monitored readers all flagged present, the second unplugged:
    // its flag is reset and the answer is 2.
    for (const std::string* name : real) found = found || *name == names_[i];
    if (!found) present_[i].store(0);
    if (present_[i].load() == 1) ++cards;
  }
  return cards;
}

// Pairs with GetChangedReader: copy the flags before waiting, then after a device-change wake ask
// which reader differs.
void ReaderMonitor::snapshot(std::uint32_t out[kMaxReaders]) const {
  for (int i = 0; i < kMaxReaders; ++i) out[i] = present_[i].load();
}

// Scans in index order and returns only the first reader that differs; if two changed, the lower
// index is reported.
const char* ReaderMonitor::GetChangedReader(const std::uint32_t saved[kMaxReaders]) const {
  for (int i = 0; i < kMaxReaders; ++i)
    if (saved[i] != present_[i].load()) return names_[i];
  return nullptr;
}

int ReaderMonitor::CheckAdvReader(const char* reader) const {
  // Returns 1 for a null reader, or when the kAdvancedReadersInUse bit is clear, without looking
  // at the list.
  if (reader == nullptr || !(stateFlags_.load() & kAdvancedReadersInUse)) return 1;
  const std::string_view list(advancedReaders_);
  std::size_t start = 0;
  // `<=` gives the text after the last ';' its own pass. Example: list "A;;B" and reader "xB1"
  // give entries "A", "" (skipped) and "B"; "B" occurs in the name, so the answer is 2. An empty
  // list yields one empty entry and 1.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry(list.substr(start, end - start));
    if (!entry.empty() && std::strstr(reader, entry.c_str()) != nullptr) return 2;
    start = end + 1;
  }
  return 1;
}

}  // namespace brix::token

// Running returns 0 without logging; the other two states log an error before returning their
// code.
int SCardServiceDetect() {
  switch (brix::pcsc::serviceState()) {
    case brix::pcsc::ServiceState::Running:
      return 0;
    case brix::pcsc::ServiceState::AccessDenied:
      ZQLOG(ZQLOG_ERROR, "QueryServiceStatusEx %X", 5u);  // access denied
      return 5906;
    case brix::pcsc::ServiceState::Stopped:
      break;
  }
  // pcscd is started on demand by its socket (or by the administrator);
  // there is no service manager to ask from here.
  ZQLOG(ZQLOG_ERROR, "SCardSvr is stopped; not started from here");
  return 5074;
}
