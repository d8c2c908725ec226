#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/HeadlessHost.h"
#include "tests/testkit/WaitFor.h"

namespace {

namespace ui = brix::ui;
using ui::test::Session;

constexpr ui::ControlTemplate kOuterControls[] = {
    {1, ui::ControlKind::Button, 10, 10, 40, 14, ui::kStyleDefault, u"OK"},
    {7, ui::ControlKind::Button, 60, 10, 40, 14, 0, u"Details"},
    {9, ui::ControlKind::Edit, 10, 30, 90, 12, ui::kStyleHidden, u"start"},
};
constexpr ui::ControlTemplate kInnerControls[] = {
    {2, ui::ControlKind::Button, 10, 10, 40, 14, 0, u"Close"},
};
constexpr ui::DialogTemplate kTemplates[] = {
    {100, 120, 60, u"Outer", u"Sans", 10, kOuterControls},
    {101, 80, 40, u"Inner", u"Sans", 10, kInnerControls},
};
constexpr ui::ResourceModule kModule{kTemplates, {}, {}, "1.0"};

// Records what the dialog procedures saw.
std::vector<std::string> g_seen;

std::intptr_t innerProc(ui::Dialog& d, const ui::Message& m) {
  if (m.code == ui::MsgCode::Init) g_seen.push_back("inner init");
  if (m.code == ui::MsgCode::Command && m.w == 2) d.end(22);
  return 0;
}

std::intptr_t outerProc(ui::Dialog& d, const ui::Message& m) {
  switch (m.code) {
    case ui::MsgCode::Init:
      d.setTimer(5, 100);
      d.setTimer(6, 250);
      return 0;
    case ui::MsgCode::Timer:
      g_seen.push_back("timer " + std::to_string(m.w));
      return 0;
    case ui::MsgCode::Command:
      if (m.w == 7) {
        const std::intptr_t inner = ui::headlessHost().runModal(d.resources(), 101, innerProc, d.window(), nullptr);
        g_seen.push_back("inner ended " + std::to_string(inner));
      } else if (m.w == 1) {
        d.end(11);
      }
      return 0;
    case ui::MsgCode::User:
      g_seen.push_back("user " + std::to_string(m.w));
      return static_cast<std::intptr_t>(m.w) * 2;
    case ui::MsgCode::Destroy:
      g_seen.push_back("destroy");
      return 0;
    default:
      return 0;
  }
}

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    host.clearScripts();
    host.takeFailures();
  }
  void TearDown() override {
    EXPECT_TRUE(host.takeFailures().empty());
    EXPECT_EQ(0u, host.pending());
  }
  ui::HeadlessHost& host = ui::headlessHost();
};

TEST_F(Headless, TimersFireInOrderOfVirtualTime) {
  host.queue(100, [](Session& s) {
    s.advance(99);
    EXPECT_TRUE(g_seen.empty());
    s.advance(451);  // to 550: 100, 200, 250, 300, 400, 500 (5) and 500 (6)
    s.click(1);
  });
  EXPECT_EQ(11, host.runModal(kModule, 100, outerProc, 0, nullptr));
  const std::vector<std::string> want{"timer 5", "timer 5", "timer 6", "timer 5", "timer 5",
                                      "timer 5", "timer 6", "destroy"};
  EXPECT_EQ(want, g_seen);
}

TEST_F(Headless, NestedDialogsTakeTheirOwnScripts) {
  host.queue(100, [&](Session& s) {
    EXPECT_EQ(1u, host.toplevels().size());
    s.click(7);
    s.click(1);
  });
  host.queue(101, [&](Session& s) {
    EXPECT_EQ(2u, host.toplevels().size());
    EXPECT_EQ(s.window(), host.focusWindow());
    s.click(2);
  });
  EXPECT_EQ(11, host.runModal(kModule, 100, outerProc, 0, nullptr));
  const std::vector<std::string> want{"inner init", "inner ended 22", "destroy"};
  EXPECT_EQ(want, g_seen);
  EXPECT_TRUE(host.toplevels().empty());
}

TEST_F(Headless, SendAndPostFromAnotherThread) {
  host.queue(100, [&](Session& s) {
    const ui::WinId id = s.window();
    std::atomic<std::intptr_t> answer{0};
    std::atomic<bool> sent{false};
    std::thread other([&] {
      answer = host.send(id, ui::Message{ui::MsgCode::User, 21});
      sent = true;
    });
    // A message sent from another thread is delivered on the dialog's own,
    // as the script goes on.
    EXPECT_TRUE(brix::testkit::waitFor([&] {
      s.advance(0);
      return sent.load();
    }));
    other.join();
    EXPECT_EQ(42, answer.load());
    std::thread([&] { EXPECT_TRUE(host.post(id, ui::MsgCode::User, 4, 0)); }).join();
    // Posted messages wait for the dialog's next turn.
    EXPECT_EQ(1u, g_seen.size());
    s.advance(1);
    EXPECT_EQ(2u, g_seen.size());
    s.click(1);
  });
  EXPECT_EQ(11, host.runModal(kModule, 100, outerProc, 0, nullptr));
  EXPECT_EQ(0, host.send(12345, ui::Message{ui::MsgCode::User, 1}));
  EXPECT_FALSE(host.post(12345, ui::MsgCode::User, 1, 0));
}

TEST_F(Headless, ControlsFollowTheirTemplate) {
  host.queue(100, [](Session& s) {
    EXPECT_EQ(u"Outer", s.title());
    EXPECT_FALSE(s.visible(9));  // hidden by its style
    EXPECT_FALSE(s.click(9));
    EXPECT_EQ(u"start", s.text(9));
    EXPECT_FALSE(s.click(404));
    // Closing without an answer from the dialog is Cancel (2), which this
    // dialog ignores; OK ends it.
    s.close();
    EXPECT_FALSE(s.ended());
    s.click(1);
  });
  EXPECT_EQ(11, host.runModal(kModule, 100, outerProc, 0, nullptr));
}

TEST_F(Headless, NothingWaitsWithoutAnAnswer) {
  EXPECT_EQ(-1, host.runModal(kModule, 100, outerProc, 0, nullptr));  // no script
  EXPECT_EQ(-1, host.runModal(kModule, 555, outerProc, 0, nullptr));  // no template
  host.queue(100, [](Session&) {});
  EXPECT_EQ(-1, host.runModal(kModule, 100, outerProc, 0, nullptr));
  EXPECT_EQ(1u, host.takeFailures().size());
  std::u16string path;
  EXPECT_EQ(ui::OpenFileOutcome::Failed, host.openFile(ui::OpenFileRequest{}, path));
  host.queueOpenFile(ui::OpenFileOutcome::Chosen, u"/tmp/a.pfx");
  EXPECT_EQ(ui::OpenFileOutcome::Chosen, host.openFile(ui::OpenFileRequest{}, path));
  EXPECT_EQ(u"/tmp/a.pfx", path);
  host.takeOpenFileRequests();
}

// A dialog whose Cancel stops a thread that posts to it, as the
// re-insertion prompt stops the reader monitor that reports card events to
// it. The procedure waits for that thread's end (bounded here only so that a
// host that blocks the post fails the test instead of hanging it).
struct Watcher {
  std::thread thread;
  std::atomic<bool> report{false};  // the card event happens (see reportNow)
  std::atomic<bool> reported{false};
  std::atomic<bool> ended{false};
  bool endedBeforeCancelReturned = false;
  std::vector<std::string> seen;
};
Watcher* g_watcher = nullptr;

void reportNow(Watcher& w) {
  w.report = true;
  w.report.notify_all();
}

std::intptr_t watchedProc(ui::Dialog& d, const ui::Message& m) {
  Watcher& w = *g_watcher;
  switch (m.code) {
    case ui::MsgCode::Init: {
      const ui::WinId id = d.window();
      w.thread = std::thread([&w, id] {
        w.report.wait(false);
        ui::headlessHost().post(id, ui::MsgCode::DeviceChange, 0, 0);
        w.reported = true;
        w.ended = true;
      });
      return 0;
    }
    case ui::MsgCode::DeviceChange:
      w.seen.push_back("card event");
      return 0;
    case ui::MsgCode::Command:
      if (m.w != 2) return 0;
      w.seen.push_back("cancel");
      reportNow(w);  // the card event comes as the watcher is stopped
      w.endedBeforeCancelReturned = brix::testkit::waitFor([&] { return w.ended.load(); });
      // A watcher still stuck is joined after the procedure returned.
      if (w.endedBeforeCancelReturned) w.thread.join();
      d.end(2);
      return 1;
    default:
      return 0;
  }
}

TEST_F(Headless, CancelAtTheMomentOfACardEventBothWays) {
  // The card event first: it is delivered, then Cancel stops the watcher.
  {
    Watcher w;
    g_watcher = &w;
    host.queue(100, [&](Session& s) {
      reportNow(w);
      ASSERT_TRUE(brix::testkit::waitFor([&] { return w.reported.load(); }));
      s.advance(0);
      s.close();
    });
    EXPECT_EQ(2, host.runModal(kModule, 100, watchedProc, 0, nullptr));
    reportNow(w);  // a watcher the dialog never stopped ends too
    if (w.thread.joinable()) w.thread.join();
    EXPECT_TRUE(w.endedBeforeCancelReturned);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"card event", "cancel"}));
  }
  // Cancel first: the event comes while the procedure waits for the
  // watcher, whose post must not wait for the procedure; the dialog has
  // ended by the time it would be delivered.
  {
    Watcher w;
    g_watcher = &w;
    host.queue(100, [&](Session& s) { s.close(); });
    EXPECT_EQ(2, host.runModal(kModule, 100, watchedProc, 0, nullptr));
    reportNow(w);  // a watcher the dialog never stopped ends too
    if (w.thread.joinable()) w.thread.join();
    EXPECT_TRUE(w.endedBeforeCancelReturned) << "the watcher's post waited for the dialog's procedure";
    EXPECT_EQ(w.seen, (std::vector<std::string>{"cancel"}));
  }
  g_watcher = nullptr;
}

}  // namespace
