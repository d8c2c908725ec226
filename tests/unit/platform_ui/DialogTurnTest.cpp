// One dialog at a time: a second thread's dialog waits for the one shown,
// holding nothing meanwhile, and is shown after it ended.
#include "platform/ui/DialogTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/ThreadWait.h"
#include "platform/ui/HeadlessHost.h"
#include "tests/testkit/WaitFor.h"

namespace {

namespace ui = brix::ui;
using ui::test::Session;

constexpr ui::ControlTemplate kControls[] = {
    {1, ui::ControlKind::Button, 10, 10, 40, 14, ui::kStyleDefault, u"OK"},
};
constexpr ui::DialogTemplate kTemplates[] = {{200, 120, 60, u"Ask", u"Sans", 10, kControls}};
constexpr ui::ResourceModule kModule{kTemplates, {}, {}, "1.0"};

std::intptr_t proc(ui::Dialog& d, const ui::Message& m) {
  if (m.code == ui::MsgCode::Command && m.w == 1) d.end(1);
  return 0;
}

// What happened, in order, across the threads.
class Record {
 public:
  void add(const std::string& event) {
    const std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
  }
  bool has(const std::string& event) {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    return false;
  }
  std::vector<std::string> events() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A lock of the asking thread that it passes on while it waits for a person
// (as a call passes its component's turn).
struct CallLock {
  std::mutex mutex;
  Record* record;
};

void passCallLock(void* context, bool waiting) {
  auto* lock = static_cast<CallLock*>(context);
  if (waiting) {
    lock->record->add("second passes its lock");
    lock->mutex.unlock();
  } else {
    lock->mutex.lock();
    lock->record->add("second takes its lock back");
  }
}

TEST(DialogTurn, ASecondDialogWaitsForTheOneShownWithoutItsLock) {
  ui::HeadlessHost& host = ui::headlessHost();
  host.clearScripts();
  Record record;
  std::atomic<bool> answerFirst{false};
  host.queue(200, [&](Session& s) {
    record.add("first shown");
    while (!answerFirst.load()) std::this_thread::yield();
    record.add("first answered");
    s.click(1);
  });
  host.queue(200, [&](Session& s) {
    record.add("second shown");
    s.click(1);
  });
  std::intptr_t firstResult = 0;
  std::intptr_t secondResult = 0;
  std::thread first([&] { firstResult = host.runModal(kModule, 200, proc, 0, nullptr); });
  ASSERT_TRUE(brix::testkit::waitFor([&] { return record.has("first shown"); }));

  CallLock lock{{}, &record};
  std::thread second([&] {
    lock.mutex.lock();
    {
      const brix::HeldLock passed("the call lock", passCallLock, &lock);
      secondResult = host.runModal(kModule, 200, proc, 0, nullptr);
    }
    lock.mutex.unlock();
  });
  ASSERT_TRUE(brix::testkit::waitFor([&] { return ui::dialogTurnWaiters() == 1 || record.has("second shown"); }));
  EXPECT_FALSE(record.has("second shown")) << "shown over the first one";
  // The waiting thread holds nothing: another call takes its lock.
  EXPECT_TRUE(record.has("second passes its lock"));
  if (lock.mutex.try_lock()) {
    lock.mutex.unlock();
  } else {
    ADD_FAILURE() << "the lock is held while waiting for the first dialog";
  }
  answerFirst.store(true);
  first.join();
  second.join();
  EXPECT_EQ(1, firstResult);
  EXPECT_EQ(1, secondResult);
  EXPECT_EQ(0, ui::dialogTurnWaiters());
  const std::vector<std::string> want{"first shown",   "second passes its lock",     "first answered",
                                      "second takes its lock back", "second passes its lock",
                                      "second shown",  "second takes its lock back"};
  EXPECT_EQ(want, record.events());
  EXPECT_TRUE(host.takeFailures().empty());
}

TEST(DialogTurn, TheThreadThatHoldsItMayAskAgain) {
  const ui::DialogTurn outer;
  ASSERT_TRUE(outer.held());
  const ui::DialogTurn inner;
  EXPECT_TRUE(inner.held());
  EXPECT_EQ(0, ui::dialogTurnWaiters());
}

}  // namespace
