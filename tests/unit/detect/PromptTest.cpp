// The remove/re-insert prompt over a fake sysfs tree and the scripted host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/core/Utf16.h"
#include "platform/device/DeviceWatcher.h"
#include "platform/pcsc/Pcsc.h"
#include "tests/testkit/FakeDetectHost.h"
#include "tests/testkit/FakeSysfs.h"
#include "token/ZQDetect.h"

using brix::testkit::FakeDetectHost;
using brix::testkit::FakeSysfs;
using brix::token::ZQDetectState;

namespace {

// These are the prompt texts the fake host must see, in order. kTokenInsert and kCardInsert have
// the same words, so tests tell the two prompts apart through tokenFlag.
const std::u16string kTokenRemove = u"Please draw out your token first and insert again.";  // 30154
const std::u16string kTokenInsert = u"Please insert your token.";                            // 30157
const std::u16string kTokenRemoveFirst = u"Please draw out your token first.";              // 30148
const std::u16string kCardInsert = u"Please insert your token.";                             // 30190

class Prompt : public ::testing::Test {
 protected:
  // Each test gets its own tree, named after the test, under BRIX_TEST_RUN_DIR. That variable must
  // be set, since building a std::string from null fails. state_ is declared before host_, so it
  // already exists when host_ takes it.
  Prompt()
      : sys_(std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/sysfs-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        state_(brix::token::gpkiDetectConfig()),
        host_(state_) {
    // The root is set before any prompt runs, so the detector reads the fake tree.
    state_.sysfsRoot = sys_.root();
    // The service answers "running"; run-test points the client at no pcscd,
    // so no reader is listed, whatever the machine's own service holds.
    brix::pcsc::setServiceStateForTest(brix::pcsc::ServiceState::Running);
  }
  // Both overrides are process-wide, so they are reset here so they cannot carry into the next
  // test.
  ~Prompt() override {
    brix::pcsc::setServiceStateForTest(std::nullopt);
    brix::device::DeviceWatcher::failRegistrationForTest(false);
  }

  // Script actions on the token at port 1-1 (an eToken 5110: HID interface).
  FakeDetectHost::Action unplug() {
    // Each action captures this, so it acts on the fixture's tree when the host reaches that step.
    // Plugging gives port 1-1 vendor 0529, product 0620 and one class-03 interface.
    return [this](FakeDetectHost::Dialog&, brix::token::DetectDialogProc&) { sys_.unplug("1-1"); };
  }
  FakeDetectHost::Action plug() {
    return [this](FakeDetectHost::Dialog&, brix::token::DetectDialogProc&) { sys_.plug("1-1", "0529", "0620", {"03"}); };
  }

  // Runs the prompt and reports any run in which the host ran out of script while waiting.
  int run(const char* name, std::uint32_t times, std::uint32_t flags, const char* provider = nullptr) {
    const int result = brix::token::detectRemoveAndInsert(state_, host_, provider, name, times, flags);
    EXPECT_FALSE(host_.failed) << "a prompt waited for an event that never came";
    return result;
  }

  FakeSysfs sys_;
  ZQDetectState state_;
  FakeDetectHost host_;
};

}  // namespace

// A token present at the start is first asked to be removed and then reinserted. One template
// serves both texts, and the dialog ends topmost.
TEST_F(Prompt, TokenPresentAtStartIsRemovedAndReinserted) {
  sys_.plug("1-1", "0529", "0620", {"03"});
  host_.script = {{kTokenRemove, unplug()}, {kTokenInsert, plug()}};
  EXPECT_EQ(run("", 0, ZQDETECT_SECOND_COLUMN), 0);
  EXPECT_EQ(host_.shown, (std::vector<std::u16string>{kTokenRemove, kTokenInsert}));
  EXPECT_EQ(host_.opened, std::vector<int>{30011});
  EXPECT_TRUE(host_.lastTopmost);
}

TEST_F(Prompt, NothingPresentEndsAtTheFirstInsertion) {
  host_.script = {{kTokenInsert, plug()}};
  EXPECT_EQ(run(nullptr, 0, ZQDETECT_SECOND_COLUMN), 0);
  EXPECT_EQ(host_.shown, std::vector<std::u16string>{kTokenInsert});
}

// When nothing is present at the start, this flag adds an insertion before the remove-and-insert
// pair, three texts in all. The run ends with tokenFlag set.
TEST_F(Prompt, FirstInsertionFlagAsksForInsertionRemovalAndInsertion) {
  const std::u16string insert = u"Please insert your token.";  // 30151
  host_.script = {{insert, plug()}, {kTokenRemoveFirst, unplug()}, {insert, plug()}};
  EXPECT_EQ(run("eToken", 0, ZQDETECT_FIRST_INSERTION), 0);
  EXPECT_EQ(host_.shown, (std::vector<std::u16string>{insert, kTokenRemoveFirst, insert}));
  EXPECT_TRUE(state_.tokenFlag);
}

TEST_F(Prompt, EndsWithoutSuccess) {
  const struct {
    const char* what;
    bool plugged, authorized, failRegistration;
    brix::pcsc::ServiceState service;
    std::vector<FakeDetectHost::Step> script;
    int result;
  } cases[] = {
      {"disabled token", true, false, false, brix::pcsc::ServiceState::Running, {}, ZQDETECT_UNUSABLE},
      {"service stopped, nothing present", false, true, false, brix::pcsc::ServiceState::Stopped, {}, ZQDETECT_UNUSABLE},
      {"notifications refused", true, true, true, brix::pcsc::ServiceState::Running, {}, ZQDETECT_UNUSABLE},
      {"cancel", true, true, false, brix::pcsc::ServiceState::Running, {{kTokenRemove, FakeDetectHost::cancel}}, ZQDETECT_CANCELLED},
      {"countdown of 2", true, true, false, brix::pcsc::ServiceState::Running,
       {{u"", FakeDetectHost::tick}, {u"", FakeDetectHost::tick}}, ZQDETECT_TIMEOUT},
  };
  // Each row starts from an empty port and a fresh host but reuses state_. times 2 gives two ticks
  // before the timeout. A refused registration shows an error box instead of waiting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys_.unplug("1-1");
    if (c.plugged) sys_.plug("1-1", "0529", "0620", {"03"}, c.authorized);
    brix::pcsc::setServiceStateForTest(c.service);
    brix::device::DeviceWatcher::failRegistrationForTest(c.failRegistration);
    FakeDetectHost host(state_);
    host.script = c.script;
    // The disabled-device check takes rows whose token name equals the wanted one.
    EXPECT_EQ(brix::token::detectRemoveAndInsert(state_, host, nullptr, "eToken", 2, 0), c.result);
    EXPECT_FALSE(host.failed);
    if (c.failRegistration) {
      EXPECT_EQ(host.dialogBoxes, std::vector<std::string>{"Error: Can't register device notification! 48"});
    }
  }
}

// Each step paints before it ticks, so the 60 steps draw 60 down to 1, and the 60th tick ends the
// run in a timeout.
TEST_F(Prompt, CountdownIsDrawnAndRunsDown) {
  sys_.plug("1-1", "0529", "0620", {"03"});
  std::vector<std::string> drawn;
  auto paintThenTick = [&](FakeDetectHost::Dialog& d, brix::token::DetectDialogProc& p) {
    drawn.push_back(brix::token::PaintDetectDlg(state_, 399, 151).count);
    FakeDetectHost::tick(d, p);
  };
  host_.script.assign(60, {u"", paintThenTick});
  EXPECT_EQ(run("eToken", 60, 0), ZQDETECT_TIMEOUT);
  ASSERT_EQ(drawn.size(), 60u);
  EXPECT_EQ(drawn.front(), "60");
  EXPECT_EQ(drawn[1], "59");
  EXPECT_EQ(drawn.back(), "1");
}

// The Japanese template is missing, so the prompt switches to English once and opens that template
// instead. With no templates left at all, the call returns -1.
TEST_F(Prompt, MissingJapaneseTemplateFallsBackToEnglishForGood) {
  host_.setLanguageNow(ZQDETECT_JAPANESE);
  host_.script = {{u"", FakeDetectHost::cancel}};
  EXPECT_EQ(run("", 0, 0), ZQDETECT_CANCELLED);
  EXPECT_EQ(host_.opened, (std::vector<int>{30012, 30011}));
  EXPECT_EQ(host_.languageCalls, std::vector<std::string>{"english"});
  EXPECT_EQ(host_.language(), ZQDETECT_ENGLISH);

  host_.templates.clear();  // not even English
  EXPECT_EQ(brix::token::detectRemoveAndInsert(state_, host_, nullptr, "", 0, 0), -1);
}

// No display: the template is there but cannot be shown. The prompt fails
// without leaving the user's language, so the next prompt that can be shown
// speaks it.
TEST_F(Prompt, NoDisplayKeepsTheLanguageForTheNextPrompt) {
  // The template opens but cannot be shown, so the run returns -1 with no language call.
  // host_.opened collects entries across runs, which is why the template appears twice after the
  // second run.
  host_.setLanguageNow(ZQDETECT_TRADITIONAL_CHINESE);
  host_.display = false;
  EXPECT_EQ(run("", 0, 0), -1);
  EXPECT_TRUE(host_.languageCalls.empty());
  EXPECT_EQ(host_.language(), ZQDETECT_TRADITIONAL_CHINESE);

  host_.display = true;
  host_.script = {{u"", FakeDetectHost::cancel}};
  EXPECT_EQ(run("", 0, 0), ZQDETECT_CANCELLED);
  EXPECT_EQ(host_.opened, (std::vector<int>{30010, 30010}));
}

// The two ticks after the insertion belong to the wait dialog, which opens the template a second
// time. The confirmation box names the device. A host given no name gets the generic text after it
// unplugs the token left by the first run and plugs it in again.
TEST_F(Prompt, ConfirmationAndWaitDialogAfterSuccess) {
  host_.script = {{kTokenInsert, plug()},
                  {u"Detecting, wait please. ", FakeDetectHost::tick},
                  {u"", FakeDetectHost::tick}};
  // Main countdown 0, wait dialog 2 s; confirm with the device's name.
  EXPECT_EQ(run("eToken PRO", 0x0200, ZQDETECT_CONFIRM), 0);
  EXPECT_EQ(host_.boxes, std::vector<std::string>{"Please confirm your eToken PRO 262144"});
  EXPECT_EQ(host_.opened, (std::vector<int>{30011, 30011}));

  FakeDetectHost alone(state_);
  alone.script = {{u"", [this](auto&, auto&) { sys_.unplug("1-1"); }}, {kTokenInsert, plug()}};
  EXPECT_EQ(brix::token::detectRemoveAndInsert(state_, alone, nullptr, "", 0, ZQDETECT_CONFIRM), 0);
  EXPECT_EQ(alone.boxes, std::vector<std::string>{"Please confirm your device is inserted. 262144"});
}

// A wanted name that matches a reader turns the prompt into the card prompt. tokenFlag stays false
// and the monitor watches only that reader.
TEST_F(Prompt, ReaderNameStartsTheCardPromptForThatReaderOnly) {
  host_.script = {{kCardInsert, FakeDetectHost::cancel}};
  EXPECT_EQ(run("Some Reader 00 00", 0, 0), ZQDETECT_CANCELLED);
  EXPECT_FALSE(state_.tokenFlag);
  EXPECT_EQ(host_.shown, std::vector<std::u16string>{kCardInsert});
  EXPECT_EQ(state_.monitor.readerCount(), 1);
  EXPECT_STREQ(state_.monitor.readerName(0), "Some Reader 00 00");
}

// The token at 1-1 and the reader at 1-2 are matched against the configuration's rows. The
// lower-case provider still finds 3 rows, so provider names compare without regard to case.
TEST(DetectToken, RowsThatFitCountEachMatchingInterface) {
  FakeSysfs sys(std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/count");
  sys.plug("1-1", "0529", "0620", {"03"});  // eToken 5110, HID
  sys.plug("1-2", "072f", "90cc", {"0b"});  // ACS reader
  const struct {
    const char* provider;
    const char* device;
    int count;
  } cases[] = {
      // eToken U + eToken H + eToken5110 H rows; the ACS reader under the four 90cc rows.
      {"", "", 7},
      {"eToken Base Cryptographic Provider", "", 3},
      {"etoken base cryptographic provider", "eToken5110", 3},  // "eToken5110" contains "eToken"
      {"", "eToken", 2},
      {"SKB CSP V1", "", 1},
      {"TWCA CSP V1", "ACR38T-D1 reader", 1},
      {"K1100", "", 0},
  };
  for (const auto& c : cases) {
    ZQDetectState s(brix::token::gpkiDetectConfig());
    s.sysfsRoot = sys.root();
    // Every source is under 99 characters, so strncpy pads the rest with zeros and each buffer
    // ends terminated.
    std::strncpy(s.wantedProvider, c.provider, 99);
    std::strncpy(s.wantedDevice, c.device, 99);
    EXPECT_EQ(brix::token::DetectToken(s), c.count) << c.provider << " / " << c.device;
  }
}

// Simplified Chinese uses FixedSys at height 16 and weight 700, and draws no countdown when none
// remains. English with 7 left draws the count in its own rectangle. Each rectangle reaches the
// dialog's right edge at either size.
TEST(DetectPaint, LayoutFollowsSizeAndLanguage) {
  ZQDetectState s(brix::token::gpkiDetectConfig());
  s.promptText = u"text";
  s.remaining = 0;
  s.language = ZQDETECT_SIMPLIFIED_CHINESE;
  brix::token::DetectPaint p = brix::token::PaintDetectDlg(s, 400, 150);
  EXPECT_STREQ(p.font, "FixedSys");
  EXPECT_EQ(p.height, 16);
  EXPECT_EQ(p.weight, 700);
  EXPECT_EQ((std::vector<int>{p.textLeft, p.textTop, p.textRight, p.textBottom}), (std::vector<int>{160, 45, 400, 90}));
  EXPECT_FALSE(p.countdown);
  EXPECT_EQ(brix::token::PaintDetectBitmap(s), ZQDETECT_PICTURE_CANCEL_CHINESE);

  s.language = ZQDETECT_ENGLISH;
  s.remaining = 7;
  p = brix::token::PaintDetectDlg(s, 500, 200);
  EXPECT_STREQ(p.font, "Arial");
  EXPECT_EQ(p.height, 18);
  EXPECT_EQ(p.count, "7");
  EXPECT_EQ((std::vector<int>{p.countLeft, p.countTop, p.countRight, p.countBottom}), (std::vector<int>{325, 100, 500, 130}));
  EXPECT_EQ(brix::token::PaintDetectBitmap(s), ZQDETECT_PICTURE_CANCEL_ENGLISH);
}
