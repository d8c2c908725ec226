// The top-most watcher over the fake window system, alone and around an
// adapter call.
#include <unistd.h>

#include <thread>

#include "ServiceFixture.h"
#include "platform/window/FakeWindowSystem.h"
#include "service/TopUI.h"

namespace brix::service::testing {
namespace {

using window::FakeWindowSystem;

class TopUITest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    setWindowSystem(&windows_);
    test::setTopUIInterval(20);
  }
  void TearDown() override {
    stopTopUI();
    setWindowSystem(nullptr);
    test::setTopUIInterval(0);
    ServiceTest::TearDown();
  }
  FakeWindowSystem windows_;
  const std::int32_t self_ = static_cast<std::int32_t>(::getpid());
};

TEST_F(TopUITest, OnlyNewWindowsOfTheWatchedProcessGoOnTop) {
  const auto before = windows_.open(self_, "existing");
  startTopUI(self_, false);
  const auto dialog = windows_.open(self_, "PIN");
  const auto ime = windows_.open(self_, "Default IME");
  const auto ime2 = windows_.open(self_, "MSCTFIME UI");
  const auto foreign = windows_.open(self_ + 1, "other program");
  EXPECT_TRUE(windows_.waitTopmost(dialog, 2000));
  // Let one more round pass: the dialog is not raised again, the rest never.
  const int rounds = windows_.enumerations();
  ASSERT_TRUE(windows_.waitEnumerations(rounds + 1, 2000));
  stopTopUI();
  EXPECT_EQ(windows_.topmostCalls(dialog), 1);
  EXPECT_FALSE(windows_.isTopmost(before));
  EXPECT_FALSE(windows_.isTopmost(ime));
  EXPECT_FALSE(windows_.isTopmost(ime2));
  EXPECT_FALSE(windows_.isTopmost(foreign));
  EXPECT_FALSE(isTopUIRunning());
}

TEST_F(TopUITest, AllProcessesWhenAsked) {
  startTopUI(self_, true);
  const auto foreign = windows_.open(self_ + 1, "other program");
  EXPECT_TRUE(windows_.waitTopmost(foreign, 2000));
}

TEST_F(TopUITest, TheListGrowsPastItsFirstSize) {
  for (int i = 0; i < 600; ++i) windows_.open(self_, "w" + std::to_string(i));
  startTopUI(self_, false);
  const auto late = windows_.open(self_, "late");
  EXPECT_TRUE(windows_.waitTopmost(late, 5000));
  stopTopUI();
}

TEST_F(TopUITest, StopDoesNotWaitForTheRound) {
  // One round an hour: a stop that waited for the round in progress would
  // take the hour (and the test would be stopped at its time limit), far
  // beyond any slowness of a loaded machine.
  test::setTopUIInterval(3'600'000);
  startTopUI(self_, false);
  stopTopUI();
  EXPECT_FALSE(isTopUIRunning());
}

TEST_F(TopUITest, WatcherRunsOnlyDuringTheCall) {
  const std::string id = newSession();
  const std::string gate = runDir() + "/gate";
  const auto before = windows_.open(self_, "before the call");
  std::thread page([&] {
    call(id, "Wait", {{"gate", gate}, {"topuidetect", "true"}});
  });
  // The call is running once the watcher enumerates in its own thread.
  ASSERT_TRUE(windows_.waitEnumerations(2, 3000));
  EXPECT_TRUE(isTopUIRunning());
  const auto dialog = windows_.open(self_, "component dialog");
  EXPECT_TRUE(windows_.waitTopmost(dialog, 2000));
  std::ofstream(gate) << "go";
  page.join();
  EXPECT_FALSE(isTopUIRunning());
  EXPECT_FALSE(windows_.isTopmost(before));
  // Without the switch no watcher starts.
  fs::remove(gate);
  std::ofstream(gate) << "go";
  const int rounds = windows_.enumerations();
  call(id, "Wait", {{"gate", gate}});
  EXPECT_EQ(windows_.enumerations(), rounds);
}

}  // namespace
}  // namespace brix::service::testing
