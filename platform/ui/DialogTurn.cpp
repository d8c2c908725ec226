#include "platform/ui/DialogTurn.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/ThreadWait.h"
#include "platform/ui/Host.h"

namespace brix::ui {
namespace {

struct Turn {
  std::mutex mutex;
  std::condition_variable freed;
  std::thread::id owner;
  int depth = 0;  // the owner's turns, nested
  int waiters = 0;
  bool ending = false;
};

Turn& turn() {
  static Turn t;
  return t;
}

// A waiter gives up after a dialog's life and a little more: the dialog
// shown before it ends by then at the latest.
constexpr std::chrono::milliseconds kWaitMargin{1000};

}  // namespace

DialogTurn::DialogTurn() {
  Turn& t = turn();
  const std::thread::id self = std::this_thread::get_id();
  {
    const std::lock_guard<std::mutex> hold(t.mutex);
    if (t.ending) return;
    if (t.depth > 0 && t.owner == self) {
      ++t.depth;
      held_ = true;
      return;
    }
    if (t.depth == 0) {
      t.owner = self;
      t.depth = 1;
      held_ = true;
      return;
    }
  }
  // Another thread's dialog is shown. Declared before the lock, so the
  // lock is left before the passed holds are taken back.
  const ThreadWait waiting(WaitKind::Person);
  std::unique_lock<std::mutex> hold(t.mutex);
  ++t.waiters;
  const auto bound = std::chrono::milliseconds(dialogLifeMs()) + kWaitMargin;
  const bool free = t.freed.wait_for(hold, bound, [&] { return t.ending || t.depth == 0; });
  --t.waiters;
  if (!free || t.ending) return;
  t.owner = self;
  t.depth = 1;
  held_ = true;
}

DialogTurn::~DialogTurn() {
  if (!held_) return;
  Turn& t = turn();
  {
    const std::lock_guard<std::mutex> hold(t.mutex);
    if (--t.depth > 0) return;
    t.owner = std::thread::id();
  }
  t.freed.notify_all();
}

void endDialogTurns() {
  Turn& t = turn();
  {
    const std::lock_guard<std::mutex> hold(t.mutex);
    t.ending = true;
  }
  t.freed.notify_all();
}

int dialogTurnWaiters() {
  Turn& t = turn();
  const std::lock_guard<std::mutex> hold(t.mutex);
  return t.waiters;
}

}  // namespace brix::ui
