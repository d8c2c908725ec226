#include "service/SessionCalls.h"

#include "platform/core/AsciiCase.h"
#include "platform/ui/Host.h"

namespace brix::service {
namespace {

// The components whose calls take turns. Both keep state per process that
// two calls at once would share: WebATM its reader, card and transaction
// windows; GPKI its dialog library's settings (a PIN dialog of one page must
// never be set up by another's) and its default CryptoAPI context.
struct TurnRow {
  const char* adapterName;
};
constexpr TurnRow kTurns[] = {
    {"BrixZQWebATMLMQAdapter"},
    {"BrixZQGPKICryptATLLMQAdapter"},
};
constexpr std::size_t kTurnCount = sizeof kTurns / sizeof kTurns[0];

std::mutex g_turns[kTurnCount];
// The turn the thread's call holds, if any.
thread_local std::mutex* t_turn = nullptr;

// A call that waits for the user in a dialog passes its component's turn
// on meanwhile: the component's dialogs run on the dialog thread, and other
// sessions' calls that need no dialog are served.
void passTurnDuringDialog(bool waiting) {
  if (t_turn == nullptr) return;
  if (waiting) {
    t_turn->unlock();
  } else {
    t_turn->lock();
  }
}

bool validIndex(int index) { return index >= 0 && index < kCallSlotCount; }

}  // namespace

SessionCalls::SessionCalls() {
  for (std::uint64_t& stamp : busy_) stamp = kNoStamp;
}

void SessionCalls::queue(int index, std::uint64_t stamp) {
  if (validIndex(index)) busy_[index] = stamp;
}

void SessionCalls::begin(int index) {
  if (validIndex(index)) calls_[index] = true;
}

void SessionCalls::end(int index, std::uint64_t stamp, bool begun) {
  if (!validIndex(index)) return;
  if (begun) calls_[index] = false;
  if (busy_[index] == stamp) busy_[index] = kNoStamp;
  {
    std::lock_guard hold(mutex_);
    ++ends_;
  }
  ended_.notify_all();
}

bool SessionCalls::busy(int index, std::uint64_t stamp) const {
  return validIndex(index) && (calls_[index] || (busy_[index] != kNoStamp && busy_[index] == stamp));
}

bool SessionCalls::inCall(int index) const { return validIndex(index) && calls_[index]; }

bool SessionCalls::any() const {
  for (bool c : calls_) {
    if (c) return true;
  }
  return false;
}

void SessionCalls::waitForAnEnd(DispatchLock& lock) {
  // Read under the dispatcher's lock: an end, which takes that lock, counts
  // after this, so it wakes the wait below.
  std::unique_lock hold(mutex_);
  const std::uint64_t seen = ends_;
  hold.unlock();
  const DispatchLock::Outside outside(lock);
  hold.lock();
  ended_.wait(hold, [&] { return ends_ != seen; });
  hold.unlock();  // before the dispatcher's lock is taken back: ends take them the other way
}

bool SessionCalls::waitForNone(DispatchLock& lock, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (any()) {
    std::unique_lock hold(mutex_);
    const std::uint64_t seen = ends_;
    hold.unlock();
    const DispatchLock::Outside outside(lock);
    hold.lock();
    const bool ended = ended_.wait_until(hold, until, [&] { return ends_ != seen; });
    hold.unlock();  // as in waitForAnEnd
    if (!ended) break;
  }
  return !any();
}

SessionCalls& sessionCalls() {
  static SessionCalls calls;
  return calls;
}

CallTurn::CallTurn(std::string_view adapterName) {
  static const bool hooked = (ui::setDialogWaitHook(passTurnDuringDialog), true);
  (void)hooked;
  for (std::size_t i = 0; i < kTurnCount; ++i) {
    if (asciiCaseEqual(adapterName, kTurns[i].adapterName)) {
      turn_ = &g_turns[i];
      turn_->lock();
      t_turn = turn_;
      return;
    }
  }
}

CallTurn::~CallTurn() {
  if (turn_ == nullptr) return;
  t_turn = nullptr;
  turn_->unlock();
}

}  // namespace brix::service
