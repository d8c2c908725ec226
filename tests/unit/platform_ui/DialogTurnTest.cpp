// One dialog at a time: a second thread's dialog waits for the one shown,
// holding nothing meanwhile, and is shown after it ended. The line is fair
// and bounded: one dialog per site shown or waiting, the order asked, kept
// sites first.
#include "platform/ui/DialogTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/CallingPage.h"
#include "platform/core/GateAnswerLimit.h"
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

// A thread that asks for the turn for a page of `site` and holds it until
// told to give it back. Its outcome is read once it has one.
class Asker {
 public:
  Asker(std::string site, Record& record, std::string session = "")
      : site_(std::move(site)), session_(std::move(session)), record_(record) {
    thread_ = std::thread([this] {
      const brix::CallingPage page(site_.empty() ? nullptr : site_.c_str(), nullptr, session_.c_str());
      const ui::DialogTurn turn;
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        held_ = turn.held();
        busy_ = turn.siteBusy();
        answered_ = true;
      }
      changed_.notify_all();
      if (!turn.held()) return;
      record_.add(site_ + " shown");
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return release_; });
    });
  }
  ~Asker() {
    release();
    thread_.join();
  }
  // Whether the thread has its answer: the turn, or a refusal.
  bool answered() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return answered_;
  }
  bool held() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return held_;
  }
  bool siteBusy() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return busy_;
  }
  void release() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      release_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::string site_;
  std::string session_;
  Record& record_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool held_ = false;
  bool busy_ = false;
  bool release_ = false;
  std::thread thread_;
};

constexpr char kEvil[] = "https://evil.example";
constexpr char kBank[] = "https://bank.example";

// A site's second dialog answers at once while its first is shown or
// waits; another site's waits its turn; a thread outside of a page's call
// is not counted as a site.
TEST(DialogTurn, ASiteHasOneDialogShownOrWaiting) {
  Record record;
  Asker shown("", record);
  ASSERT_TRUE(brix::testkit::waitFor([&] { return shown.answered(); }));
  ASSERT_TRUE(shown.held());
  Asker noSite("", record);
  ASSERT_TRUE(brix::testkit::waitFor([&] { return ui::dialogTurnLine().size() == 1; }));
  Asker evil(kEvil, record);
  ASSERT_TRUE(brix::testkit::waitFor([&] { return ui::dialogTurnLine().size() == 2; }));
  EXPECT_FALSE(noSite.answered());
  EXPECT_FALSE(evil.answered());

  Asker evilAgain(kEvil, record);
  // Answered at once (the old line let it wait, one more waiter).
  ASSERT_TRUE(brix::testkit::waitFor([&] { return evilAgain.answered() || ui::dialogTurnWaiters() == 3; }));
  EXPECT_TRUE(evilAgain.answered()) << "the site's second dialog waits for its turn";
  EXPECT_FALSE(evilAgain.held());
  EXPECT_TRUE(evilAgain.siteBusy());
  EXPECT_EQ(ui::dialogTurnLine(), (std::vector<std::string>{"", kEvil}));

  shown.release();
  ASSERT_TRUE(brix::testkit::waitFor([&] { return noSite.answered(); }));
  EXPECT_TRUE(noSite.held());
  // Shown now: the site's other dialog is refused as well.
  noSite.release();
  ASSERT_TRUE(brix::testkit::waitFor([&] { return evil.answered(); }));
  EXPECT_EQ(ui::dialogTurnSite(), kEvil);
  Asker whileShown(kEvil, record);
  ASSERT_TRUE(brix::testkit::waitFor([&] { return whileShown.answered() || ui::dialogTurnWaiters() == 1; }));
  EXPECT_TRUE(whileShown.siteBusy());
  evil.release();
}

// Three sites ask while a dialog is shown, then the user's bank, which is
// kept: the bank's goes first, then the others in the order asked, each to
// the one waiter whose turn it is.
TEST(DialogTurn, DialogsGoInTheOrderAskedKeptSitesFirst) {
  brix::gateAnswerLimit().record(brix::GateComponent::Gpki, kBank, brix::GateAnswer::Right, 0);
  Record record;
  std::vector<std::unique_ptr<Asker>> askers;
  askers.push_back(std::make_unique<Asker>("https://first.example", record));
  ASSERT_TRUE(brix::testkit::waitFor([&] { return askers.back()->answered(); }));
  const std::vector<std::string> others{"https://a.example", "https://b.example", "https://c.example"};
  std::vector<std::string> line;
  for (const std::string& site : std::vector<std::string>{others[0], others[1], others[2], kBank}) {
    askers.push_back(std::make_unique<Asker>(site, record));
    ASSERT_TRUE(brix::testkit::waitFor([&] { return ui::dialogTurnLine().size() == askers.size() - 1; }));
  }
  EXPECT_EQ(ui::dialogTurnLine(), (std::vector<std::string>{kBank, others[0], others[1], others[2]}));
  // Each shown dialog is answered as soon as the next is known, one at a
  // time: the next may be shown before this loop has looked at every asker.
  std::vector<bool> released(askers.size(), false);
  for (std::size_t shown = 0; shown < askers.size(); ++shown) {
    const std::size_t before = record.events().size();
    for (std::size_t i = 0; i < askers.size(); ++i) {
      if (released[i] || !askers[i]->answered() || !askers[i]->held()) continue;
      askers[i]->release();
      released[i] = true;
      break;
    }
    if (shown + 1 < askers.size()) {
      ASSERT_TRUE(brix::testkit::waitFor([&] { return record.events().size() > before; }));
    }
  }
  askers.clear();
  const std::vector<std::string> want{"https://first.example shown", std::string(kBank) + " shown",
                                      others[0] + " shown", others[1] + " shown", others[2] + " shown"};
  EXPECT_EQ(record.events(), want);
}

// A session's own window that is still closing (shown by a thread of its
// own) is waited for by the session's next dialog; another session of the
// site is refused meanwhile, as ever.
TEST(DialogTurn, ASessionsNextDialogWaitsForItsOwnWindow) {
  Record record;
  Asker closing(kEvil, record, "3:7");
  ASSERT_TRUE(brix::testkit::waitFor([&] { return closing.answered(); }));
  ASSERT_TRUE(closing.held());
  Asker next(kEvil, record, "3:7");
  ASSERT_TRUE(brix::testkit::waitFor([&] { return ui::dialogTurnLine().size() == 1 || next.answered(); }));
  EXPECT_FALSE(next.answered());
  Asker other(kEvil, record, "4:2");
  ASSERT_TRUE(brix::testkit::waitFor([&] { return other.answered(); }));
  EXPECT_TRUE(other.siteBusy());
  closing.release();
  ASSERT_TRUE(brix::testkit::waitFor([&] { return next.answered(); }));
  EXPECT_TRUE(next.held());
  next.release();
}

}  // namespace
