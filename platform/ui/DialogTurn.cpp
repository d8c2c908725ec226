#include "platform/ui/DialogTurn.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/core/CallingPage.h"
#include "platform/core/GateAnswerLimit.h"
#include "platform/core/ThreadWait.h"
#include "platform/ui/Host.h"

namespace brix::ui {
namespace {

using Clock = std::chrono::steady_clock;

struct Waiter {
  std::uint64_t asked;  // the order asked in
  bool kept;
  std::string site;
  std::string session;
};

// Kept sites first, then the order asked.
bool before(const Waiter* a, const Waiter* b) { return a->kept != b->kept ? a->kept : a->asked < b->asked; }

// Guards everything below; held only to read or change it, never while a
// thread waits for a person or calls out.
struct Turn {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id owner;
  int depth = 0;  // the owner's turns, nested
  std::string ownerSite;
  std::string ownerSession;
  std::vector<Waiter*> waiting;
  std::uint64_t asked = 0;
  Clock::time_point handedOver = Clock::now();
  bool ending = false;

  // The waiter the turn goes to next.
  Waiter* next() const {
    const auto it = std::min_element(waiting.begin(), waiting.end(), before);
    return it == waiting.end() ? nullptr : *it;
  }
  // Whether the site has a dialog waiting, or one shown for another of its
  // sessions: the page's own window that is still closing (a window on a
  // thread of its own ends at its next second) is waited for.
  bool siteHasOne(const Waiter& w) const {
    if (w.site.empty()) return false;
    if (depth > 0 && ownerSite == w.site && (w.session.empty() || ownerSession != w.session)) return true;
    return std::any_of(waiting.begin(), waiting.end(), [&](const Waiter* o) { return o->site == w.site; });
  }
  void take(const Waiter& w) {
    owner = std::this_thread::get_id();
    depth = 1;
    ownerSite = w.site;
    ownerSession = w.session;
    handedOver = Clock::now();
  }
};

Turn& turn() {
  static Turn t;
  return t;
}

thread_local bool t_dialogThread = false;

// A waiter gives up when the turn did not change hands for a dialog's life
// and a little more: the dialog shown ends by then at the latest.
constexpr std::chrono::milliseconds kWaitMargin{1000};

}  // namespace

void markDialogThread() { t_dialogThread = true; }

DialogTurn::DialogTurn(void (*waits)()) {
  if (t_dialogThread) {
    held_ = dialogThread_ = true;
    return;
  }
  Turn& t = turn();
  const std::thread::id self = std::this_thread::get_id();
  // Worked out before the turn's lock: the limit has a lock of its own.
  const std::string site = callingPageSite();
  const bool kept = !site.empty() && gateAnswerLimit().answeredRightAnywhere(site);
  Waiter me{0, kept, site, callingPageSession()};
  {
    const std::lock_guard<std::mutex> hold(t.mutex);
    if (t.ending) return;
    if (t.depth > 0 && t.owner == self) {
      ++t.depth;
      held_ = true;
      return;
    }
    if (t.siteHasOne(me)) {
      siteBusy_ = true;
      return;
    }
    if (t.depth == 0 && t.waiting.empty()) {
      t.take(me);
      held_ = true;
      return;
    }
    me.asked = t.asked++;
    t.waiting.push_back(&me);
  }
  if (waits != nullptr) waits();
  // Another dialog is shown or asked for first. Declared before the lock,
  // so the lock is left before the passed holds are taken back.
  const ThreadWait waiting(WaitKind::Person);
  std::unique_lock<std::mutex> hold(t.mutex);
  const auto life = std::chrono::milliseconds(dialogLifeMs()) + kWaitMargin;
  const auto mine = [&] { return t.ending || (t.depth == 0 && t.next() == &me); };
  bool ours = mine();
  while (!ours) {
    ours = t.changed.wait_until(hold, t.handedOver + life, mine);
    if (!ours && Clock::now() >= t.handedOver + life) break;  // nothing moved for a life
  }
  std::erase(t.waiting, &me);
  if (!ours || t.ending) {
    // Given up: the waiter after this one may be the next now.
    hold.unlock();
    t.changed.notify_all();
    return;
  }
  t.take(me);
  held_ = true;
}

DialogTurn::~DialogTurn() {
  if (!held_ || dialogThread_) return;
  Turn& t = turn();
  {
    const std::lock_guard<std::mutex> hold(t.mutex);
    if (--t.depth > 0) return;
    t.owner = std::thread::id();
    t.ownerSite.clear();
    t.ownerSession.clear();
    t.handedOver = Clock::now();
  }
  t.changed.notify_all();
}

void endDialogTurns() {
  Turn& t = turn();
  {
    const std::lock_guard<std::mutex> hold(t.mutex);
    t.ending = true;
  }
  t.changed.notify_all();
}

int dialogTurnWaiters() {
  Turn& t = turn();
  const std::lock_guard<std::mutex> hold(t.mutex);
  return static_cast<int>(t.waiting.size());
}

std::vector<std::string> dialogTurnLine() {
  Turn& t = turn();
  const std::lock_guard<std::mutex> hold(t.mutex);
  std::vector<Waiter*> order = t.waiting;
  std::sort(order.begin(), order.end(), before);
  std::vector<std::string> sites;
  for (const Waiter* w : order) sites.push_back(w->site);
  return sites;
}

bool storeUnlessAnotherThreadsDialog(std::atomic<int>& status, int value) {
  Turn& t = turn();
  const std::lock_guard<std::mutex> hold(t.mutex);
  if (t.depth > 0 && t.owner != std::this_thread::get_id()) return false;
  status.store(value);
  return true;
}

std::string dialogTurnSite() {
  Turn& t = turn();
  const std::lock_guard<std::mutex> hold(t.mutex);
  return t.depth > 0 ? t.ownerSite : std::string();
}

}  // namespace brix::ui
