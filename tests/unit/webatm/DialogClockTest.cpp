// The countdowns of the windows a person answers, on a test's dialog clock
// (BRIX_TEST_DIALOG_CLOCK): however many of their timers' seconds pass, they
// stand still until the test moves the clock, and then end as they would.
// The timers run on the headless host's virtual clock, or are ticked by the
// scripted prompt host; the test's clock is held from before the first
// window of this program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/pcsc/Pcsc.h"
#include "platform/ui/HeadlessHost.h"
#include "support/ZQDialogs.h"
#include "tests/testkit/DialogClock.h"
#include "tests/testkit/FakeDetectHost.h"
#include "tests/testkit/FakeSysfs.h"
#include "token/ZQDetect.h"
#include "webatm_component/TransactionDialogs.h"
#include "webatm_component/WebAtmResources.h"

namespace brix::webatm {
namespace {

using brix::testkit::setDialogClock;
using brix::ui::headlessHost;
using brix::ui::test::Session;

const bool kClockHeld = brix::testkit::holdDialogClock();

constexpr std::int64_t kTenMinutesMs = 10 * 60 * 1000;

// A window with a countdown of 60 s: how it is asked for (its answer), and
// the text that shows its seconds.
struct CountdownWindow {
  const char* name;
  int templateId;
  std::function<int()> ask;
  int countdownText;
  std::u16string fullText;  // shown with 60 s left, as time stands
  std::u16string lastText;  // shown with 1 s left
};

class DialogClock : public ::testing::TestWithParam<CountdownWindow> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kClockHeld);
    ASSERT_TRUE(setDialogClock(0));
    UI_SetResourceModule(&webAtmResources());
    UI_SetLanguage("big5", 0);
    headlessHost().clearScripts();
    headlessHost().takeFailures();
  }
  void TearDown() override { EXPECT_TRUE(headlessHost().takeFailures().empty()); }
};

TEST_P(DialogClock, CountdownStandsStillUntilTheTestMovesItsClock) {
  const CountdownWindow& w = GetParam();
  std::u16string held;
  std::u16string last;
  bool openAfterTenMinutes = false;
  headlessHost().queue(w.templateId, [&](Session& s) {
    s.advance(kTenMinutesMs);
    openAfterTenMinutes = !s.ended();
    held = s.text(w.countdownText);
    ASSERT_TRUE(setDialogClock(59'000));
    s.advance(1000);
    last = s.text(w.countdownText);
    ASSERT_TRUE(setDialogClock(60'000));
    s.advance(1000);
  });
  EXPECT_EQ(w.ask(), kDialogTimeout);
  EXPECT_TRUE(openAfterTenMinutes);
  EXPECT_EQ(held, w.fullText);
  EXPECT_EQ(last, w.lastText);
}

const std::u16string kKeypadText = u"秒的時間內完成交易確認，否則交易將取消。";

INSTANTIATE_TEST_SUITE_P(
    WebAtm, DialogClock,
    ::testing::Values(
        CountdownWindow{"PinPad", kPadTemplate,
                        [] {
                          UI_SetPasswdDlgProc(PasswdDlg_Count);
                          char* pin = nullptr;
                          const int rc = UI_PasswdDlg(0, 0, &pin);
                          std::free(pin);
                          return rc;
                        },
                        kIdCountdown, u"60", u" 1"},
        CountdownWindow{"Confirmation", kConfirmTemplate,
                        [] { return ZQTACConfirm("Virtual PCD 00 00", u"轉出帳號:12345\n"); }, kIdCountdown, u"60",
                        u" 1"},
        CountdownWindow{"KeypadWindow", kKeypadTemplate,
                        [] {
                          ReaderPinPadWindow window;
                          window.start(u"", 0);
                          return window.join();
                        },
                        kIdKeypadCountdown, u"您需要在60" + kKeypadText, u"您需要在 1" + kKeypadText}),
    [](const auto& info) { return std::string(info.param.name); });

// The remove/re-insert prompt: its timer ticks a hundred times with the
// clock standing, then once after the clock moved past its 60 s.
TEST(DetectPromptClock, CountdownStandsStillUntilTheTestMovesItsClock) {
  ASSERT_TRUE(kClockHeld);
  ASSERT_TRUE(setDialogClock(0));
  brix::testkit::FakeSysfs sys(std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/sysfs");
  brix::token::ZQDetectState state(brix::token::gpkiDetectConfig());
  state.sysfsRoot = sys.root();
  brix::pcsc::setServiceStateForTest(brix::pcsc::ServiceState::Running);
  sys.plug("1-1", "0529", "0620", {"03"});
  brix::testkit::FakeDetectHost host(state);
  std::string held;
  host.script.assign(100, {u"", brix::testkit::FakeDetectHost::tick});
  host.script.push_back({u"", [&](brix::testkit::FakeDetectHost::Dialog& d, brix::token::DetectDialogProc& p) {
                           held = brix::token::PaintDetectDlg(state, 399, 151).count;
                           ASSERT_TRUE(setDialogClock(60'000));
                           brix::testkit::FakeDetectHost::tick(d, p);
                         }});
  EXPECT_EQ(brix::token::detectRemoveAndInsert(state, host, nullptr, "eToken", 60, 0), ZQDETECT_TIMEOUT);
  EXPECT_FALSE(host.failed);
  EXPECT_EQ(held, "60");
  brix::pcsc::setServiceStateForTest(std::nullopt);
}

}  // namespace
}  // namespace brix::webatm
