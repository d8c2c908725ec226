// The WebATM component's windows that need no card: the keypad window 206
// on its own thread, the keypad prompt 229, the countdown PIN pad 28000, the
// prompt's texts and the browser window the keypad window is shown over.
// Time runs on the headless host's virtual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/CallingPage.h"
#include "platform/pcsc/Pcsc.h"
#include "platform/ui/HeadlessHost.h"
#include "platform/window/FakeWindowSystem.h"
#include "support/ZQDialogs.h"
#include "tests/testkit/FakeDetectHost.h"
#include "tests/testkit/FakeSysfs.h"
#include "tests/testkit/WaitFor.h"
#include "webatm_component/ReplugPrompt.h"
#include "webatm_component/TransactionDialogs.h"
#include "webatm_component/WebAtmResources.h"

namespace brix::webatm {
namespace {

using brix::ui::headlessHost;
using brix::ui::test::Session;

class WebAtmDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    UI_SetResourceModule(&webAtmResources());
    UI_SetLanguage("big5", 0);
    headlessHost().clearScripts();
    headlessHost().takeFailures();
  }
  void TearDown() override { EXPECT_TRUE(headlessHost().takeFailures().empty()); }
};

// The method may return while its window is still opening: the end is kept
// whichever comes first, and the window closes at its first second.
TEST_F(WebAtmDialogs, KeypadWindowClosesOnAnEndThatCameWhileItOpened) {
  std::u16string title;
  std::atomic<bool> ended{false};
  headlessHost().queue(kKeypadTemplate, [&](Session& s) {
    title = s.title();
    ASSERT_TRUE(brix::testkit::waitFor([&] { return ended.load(); }));
    s.advance(1000);
  });
  ReaderPinPadWindow window;
  window.start(u"轉帳確認 Transfer Verification", 0);
  window.operationEnd();
  ended = true;
  EXPECT_EQ(window.join(), 0);
  EXPECT_EQ(title, u"轉帳確認 Transfer Verification");
}

TEST_F(WebAtmDialogs, KeypadWindowCountsDownTwoCharactersWideAndTimesOut) {
  std::u16string at9;
  bool openAt59 = false;
  headlessHost().queue(kKeypadTemplate, [&](Session& s) {
    s.advance(51000);
    at9 = s.text(kIdKeypadCountdown);
    s.advance(8000);
    openAt59 = !s.ended();
    s.advance(1000);
  });
  ReaderPinPadWindow window;
  window.start(u"", 0);
  EXPECT_EQ(window.join(), kDialogTimeout);
  EXPECT_TRUE(openAt59);
  EXPECT_EQ(at9, u"您需要在 9秒的時間內完成交易確認，否則交易將取消。");
}

TEST_F(WebAtmDialogs, KeypadWindowEndsAtTheSecondAfterTheOperationEnded) {
  ReaderPinPadWindow window;
  bool openBeforeEnd = false;
  headlessHost().queue(kKeypadTemplate, [&](Session& s) {
    s.advance(5000);
    openBeforeEnd = !s.ended();
    window.operationEnd();
    s.advance(1000);
  });
  window.start(u"", 0);
  EXPECT_EQ(window.join(), 0);
  EXPECT_TRUE(openBeforeEnd);
}

TEST_F(WebAtmDialogs, KeypadPromptHasOnlyOk) {
  std::u16string title;
  bool closedByCloseBox = true;
  headlessHost().queue(kKeypadPromptTemplate, [&](Session& s) {
    title = s.title();
    s.close();
    closedByCloseBox = s.ended();
    EXPECT_FALSE(s.click(2));
    EXPECT_TRUE(s.click(1));
  });
  EXPECT_EQ(ZQReaderPinPadPrompt(u"Title"), 0);
  EXPECT_EQ(title, u"Title");
  EXPECT_FALSE(closedByCloseBox);
}

// The component's windows name the page's site after their own titles and
// in a line of their text, in the dialogs' language; the keypad window, on
// its own thread, names the page of the call that opened it.
TEST_F(WebAtmDialogs, WindowsNameTheSiteThatAsks) {
  const std::u16string name = u"evil.example (https://atm.evil.example)";
  const std::u16string line = u"要求的網站：" + name;
  std::u16string keypad, keypadLine, prompt, promptLine, pad, padLine;
  headlessHost().queue(kKeypadTemplate, [&](Session& s) {
    keypad = s.title();
    keypadLine = s.siteLine();
    s.advance(60000);
  });
  headlessHost().queue(kKeypadPromptTemplate, [&](Session& s) {
    prompt = s.title();
    promptLine = s.siteLine();
    s.click(1);
  });
  headlessHost().queue(kPadTemplate, [&](Session& s) {
    pad = s.title();
    padLine = s.siteLine();
    s.click(2);
  });
  const brix::CallingPage page("https://evil.example", "https://atm.evil.example");
  ReaderPinPadWindow window;
  window.start(u"轉帳確認 Transfer Verification", 0);
  EXPECT_EQ(window.join(), kDialogTimeout);
  EXPECT_EQ(ZQReaderPinPadPrompt(u"Title"), 0);
  char* pin = nullptr;
  EXPECT_NE(PasswdDlg_Count(0, &pin), 0);
  std::free(pin);
  EXPECT_EQ(keypad, u"轉帳確認 Transfer Verification - " + name);
  EXPECT_EQ(keypadLine, line);
  EXPECT_EQ(prompt, u"Title - " + name);
  EXPECT_EQ(promptLine, line);
  EXPECT_TRUE(pad.ends_with(u" - " + name));
  EXPECT_EQ(padLine, line);
}

// The countdown pad: what the user does, and what the request answers.
struct PadCase {
  const char* name;
  std::function<void(Session&)> script;
  int result;
  const char* pin;
};

class CountdownPad : public WebAtmDialogs, public ::testing::WithParamInterface<PadCase> {};

TEST_P(CountdownPad, Answers) {
  headlessHost().queue(kPadTemplate, GetParam().script);
  ASSERT_EQ(UI_SetPasswdDlgProc(PasswdDlg_Count), 0);
  char* pin = nullptr;
  EXPECT_EQ(UI_PasswdDlg(0, 0, &pin), GetParam().result);
  if (GetParam().pin != nullptr) {
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, GetParam().pin);
  } else {
    EXPECT_EQ(pin, nullptr);
  }
  std::free(pin);
}

INSTANTIATE_TEST_SUITE_P(
    WebAtmDialogs, CountdownPad,
    ::testing::Values(
        PadCase{"Entered", [](Session& s) {
                  EXPECT_EQ(s.text(kIdCountdown), u"60");
                  ASSERT_TRUE(s.pressOnscreen(u"135790"));
                  s.advance(50000);  // ten seconds left
                  EXPECT_EQ(s.text(kIdCountdown), u"10");
                  EXPECT_TRUE(s.click(1));
                }, 0, "135790"},
        PadCase{"TimedOutWithDigitsTyped", [](Session& s) {
                  ASSERT_TRUE(s.pressOnscreen(u"1357"));
                  s.advance(51000);
                  EXPECT_EQ(s.text(kIdCountdown), u" 9");
                  s.advance(9000);
                }, kDialogTimeout, nullptr},
        PadCase{"Cancelled", [](Session& s) { EXPECT_TRUE(s.click(2)); }, kDialogCancelled, nullptr},
        PadCase{"Empty", [](Session& s) { EXPECT_TRUE(s.click(1)); }, 5909, nullptr},
        PadCase{"NoLetterKeys", [](Session& s) {
                  EXPECT_FALSE(s.pressOnscreen(u"A"));
                  EXPECT_TRUE(s.click(2));
                }, kDialogCancelled, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebAtmDialogs, PadWithoutCountdownWaitsPastSixtySeconds) {
  headlessHost().queue(kPadTemplate, [](Session& s) {
    ASSERT_TRUE(s.pressOnscreen(u"246810"));
    s.advance(120000);
    EXPECT_FALSE(s.ended());
    EXPECT_TRUE(s.click(1));
  });
  ASSERT_EQ(UI_SetPasswdDlgProc(PasswdDlg_NoCount), 0);
  char* pin = nullptr;
  EXPECT_EQ(UI_PasswdDlg(0, 0, &pin), 0);
  ASSERT_NE(pin, nullptr);
  EXPECT_STREQ(pin, "246810");
  std::free(pin);
}

TEST(WebAtmBrowserWindow, FoundByBrowserName) {
  brix::window::FakeWindowSystem windows;
  const auto other = windows.open(10, "Terminal", "XTerm");
  const auto chromium = windows.open(11, "Bank - Chromium", "Chromium");
  const auto firefox = windows.open(12, "Bank - Mozilla Firefox", "firefox");
  (void)other;
  EXPECT_EQ(findBrowserWindow(windows, u"Chrome"), chromium);
  EXPECT_EQ(findBrowserWindow(windows, u"FireFox"), firefox);
  // The names are compared exactly: another case is no browser.
  EXPECT_EQ(findBrowserWindow(windows, u"chrome"), 0u);
  EXPECT_EQ(findBrowserWindow(windows, u"Firefox"), 0u);
  // No Edge window yet, then one, then it closed: the one found last time.
  EXPECT_EQ(findBrowserWindow(windows, u"Edge"), 0u);
  const auto edge = windows.open(13, "Bank - Microsoft Edge", "Microsoft-edge");
  EXPECT_EQ(findBrowserWindow(windows, u"Edge"), edge);
  windows.close(edge);
  EXPECT_EQ(findBrowserWindow(windows, u"Edge"), edge);
}

TEST(WebAtmBrowserWindow, ChromiumNeedsItsWindow) {
  brix::window::FakeWindowSystem windows;
  windows.open(10, "Bank - Mozilla Firefox", "firefox");
  EXPECT_EQ(findBrowserWindow(windows, u"Chrome"), 0u);
}

// The prompt's texts: which string each language and flag shows.
struct TextCase {
  int language;
  bool firstColumn;
  std::u16string cardRemove, cardInsert;
};

TEST(WebAtmPromptTexts, EveryLanguageUsesTemplate30010AndItsOwnStrings) {
  const ZQDetectTexts& t = webAtmDetectTexts();
  const TextCase cases[] = {
      {ZQDETECT_ENGLISH, false, u"Please draw out your ATM Card first and insert again.", u"Please insert your ATM Card."},
      {ZQDETECT_ENGLISH, true, u"Please draw out your ATM Card first.", u"Please insert your ATM Card."},
      {ZQDETECT_JAPANESE, false, u"あなたが挿入し直し、ATMカードの後に引き出すために必要がある。", u"ATMカードを挿入してください"},
      {ZQDETECT_JAPANESE, true, u"あなたが挿入し直し、ATMカードの後に引き出すために必要がある。", u"ATMカードを挿入してください"},
      {ZQDETECT_TRADITIONAL_CHINESE, false, u"請先將ATM卡片拔出後，重新插入。", u"請插入ATM卡片。"},
      {ZQDETECT_SIMPLIFIED_CHINESE, false, u"请先将放行之凭证拔出后，重新插入。", u"请插入放行之凭证。"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.language);
    const ZQDetectLanguageTexts* l = t.language(c.language);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->templateId, 30010);
    const int column = c.firstColumn ? 0 : 1;
    EXPECT_EQ(t.text(l->cardRemove[column]), c.cardRemove);
    EXPECT_EQ(t.text(l->cardInsert[column]), c.cardInsert);
    // No message after success and no wait text in this component.
    EXPECT_EQ(std::u16string(t.text(l->messagePrefix)), u"");
    EXPECT_EQ(std::u16string(t.text(l->waitText)), u"");
  }
  EXPECT_EQ(webAtmTokenDevices().size(), 45u);
  EXPECT_STREQ(webAtmTokenDevices()[42].tokenName, "ACS ACR38T-RKS");
  EXPECT_STREQ(webAtmTokenDevices()[44].cspName, "TWCA CSP V1");
}

// A reader model of this component's table is watched as a device: the
// prompt waits for the reader itself to be unplugged and plugged in again.
TEST(WebAtmPrompt, KnownReaderModelIsWatchedAsADevice) {
  brix::testkit::FakeSysfs sys(std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/sysfs-reader");
  brix::pcsc::setServiceStateForTest(brix::pcsc::ServiceState::Running);
  brix::token::ZQDetectState state(webAtmDetectConfig());
  state.sysfsRoot = sys.root();
  brix::testkit::FakeDetectHost host(state);
  host.templates = {30010};
  host.setLanguageNow(ZQDETECT_ENGLISH);
  const std::u16string remove = u"Please draw out your ATM Card first and insert again.";  // 30154
  const std::u16string insert = u"Please insert your ATM Card.";                           // 30157
  sys.plug("1-2", "072f", "90cc", {"0b"});
  host.script = {
      {remove, [&](auto&, auto&) { sys.unplug("1-2"); }},
      {insert, [&](auto&, auto&) { sys.plug("1-2", "072f", "90cc", {"0b"}); }},
  };
  EXPECT_EQ(brix::token::detectRemoveAndInsert(state, host, "", "ACS ACR38T-RKS 0", 60, 0x20000), 0);
  EXPECT_FALSE(host.failed);
  EXPECT_TRUE(state.tokenFlag);
  EXPECT_EQ(host.shown, (std::vector<std::u16string>{remove, insert}));
  EXPECT_EQ(host.opened, std::vector<int>{30010});
  brix::pcsc::setServiceStateForTest(std::nullopt);
}

}  // namespace
}  // namespace brix::webatm
