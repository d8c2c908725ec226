// The WebATM component's prompt and confirmation window against the card in
// vpcd's reader: the card is pulled and put back (or another one put in)
// while the window is open; the scripts see what a person would see. Time
// runs on the headless host's virtual clock; waits for the card bound only
// a hang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/CallingPage.h"
#include "platform/ui/HeadlessHost.h"
#include "support/ZQDialogs.h"
#include "token/ZQDetectUiHost.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/testkit/WaitFor.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "webatm_component/ReplugPrompt.h"
#include "webatm_component/TransactionDialogs.h"
#include "webatm_component/WebAtmResources.h"

namespace brix::webatm {
namespace {

using brix::test::VirtualCard;
using brix::testkit::waitFor;
using brix::ui::headlessHost;
using brix::ui::test::Session;

constexpr char kReader[] = "Virtual PCD 00 00";
const std::u16string kRemove = u"Please draw out your ATM Card first and insert again.";  // 30186
const std::u16string kInsert = u"Please insert your ATM Card.";                           // 30190

// The texts the prompt draws: its message, then its countdown if any.
std::vector<std::u16string> drawn(Session& s) {
  std::vector<std::u16string> out;
  for (const brix::ui::DrawOp& op : s.paint())
    if (op.kind == brix::ui::DrawOp::Kind::Text) out.push_back(op.text);
  return out;
}

// Delivers what the reader monitor posts until the prompt shows `text` (or ended).
bool showsText(Session& s, const std::u16string& text) {
  return waitFor([&] {
    s.advance(0);
    if (s.ended()) return true;
    const auto texts = drawn(s);
    return !texts.empty() && texts.front() == text;
  }, pcscrun::kBound) && !s.ended();
}

bool endsAlone(Session& s) {
  return waitFor([&] {
    s.advance(0);
    return s.ended();
  }, pcscrun::kBound);
}

class ReplugDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    installReplugPrompt();
    UI_SetResourceModule(&webAtmResources());
    UI_SetLanguage("english", 0);
    headlessHost().clearScripts();
    headlessHost().takeFailures();
    ASSERT_TRUE(card_.insert());
    ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
  }
  void TearDown() override { EXPECT_TRUE(headlessHost().takeFailures().empty()); }

  VirtualCard card_;
};

// The prompt ends with success whichever card comes back: a caller that
// needs the same card compares its serial afterwards.
TEST_F(ReplugDialogs, PromptEndsWhenACardIsPulledAndPutBack) {
  for (const char* serial : {"0000000000000001", "0000000000000002"}) {
    SCOPED_TRACE(serial);
    std::vector<std::u16string> seen;
    headlessHost().queue(30010, [&](Session& s) {
      ASSERT_TRUE(showsText(s, kRemove));
      seen.push_back(drawn(s).front());
      EXPECT_TRUE(s.topmost());
      card_.remove();
      ASSERT_TRUE(showsText(s, kInsert));
      seen.push_back(drawn(s).front());
      ASSERT_TRUE(card_.reinsertAs(serial));
      EXPECT_TRUE(endsAlone(s));
    });
    EXPECT_EQ(ZQCrypto_DetectRemoveAndInsert("", kReader, 60, 0x20000), 0);
    EXPECT_EQ(seen, (std::vector<std::u16string>{kRemove, kInsert}));
    EXPECT_EQ(card_.serial(), serial);
    ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
  }
}

TEST_F(ReplugDialogs, JapanesePromptOpensItsOwnTemplate) {
  UI_SetLanguage("jp", 0);
  std::u16string remove, insert;
  headlessHost().queue(30010, [&](Session& s) {
    ASSERT_TRUE(waitFor([&] { return !drawn(s).empty(); }));
    remove = drawn(s).front();
    card_.remove();
    ASSERT_TRUE(waitFor([&] {
      s.advance(0);
      return drawn(s).front() != remove;
    }, pcscrun::kBound));
    insert = drawn(s).front();
    EXPECT_TRUE(s.click(2));
  });
  EXPECT_EQ(ZQCrypto_DetectRemoveAndInsert("", kReader, 0, 0x20000), 5070);
  EXPECT_EQ(remove, u"あなたが挿入し直し、ATMカードの後に引き出すために必要がある。");  // 30187
  EXPECT_EQ(insert, u"ATMカードを挿入してください");                                        // 30191
  EXPECT_EQ(UI_GetLanguage(), 4);  // no fall-back to English
}

TEST_F(ReplugDialogs, PromptCountsDownAndTimesOut) {
  std::vector<std::u16string> at0, at1;
  std::u16string title, line;
  headlessHost().queue(30010, [&](Session& s) {
    title = s.title();
    line = s.siteLine();
    at0 = drawn(s);
    s.advance(1000);
    at1 = drawn(s);
    s.advance(58000);
    EXPECT_FALSE(s.ended());
    s.advance(1000);
  });
  {
    // The prompt names the page that asks.
    const brix::CallingPage page("https://bank.example", "https://www.bank.example");
    EXPECT_EQ(ZQCrypto_DetectRemoveAndInsert("", kReader, 60, 0x20000), 5073);
  }
  EXPECT_EQ(title, u"bank.example (https://www.bank.example)");
  EXPECT_EQ(line, u"Site asking: bank.example (https://www.bank.example)");
  EXPECT_EQ(at0, (std::vector<std::u16string>{kRemove, u"60"}));
  EXPECT_EQ(at1, (std::vector<std::u16string>{kRemove, u"59"}));
}

TEST_F(ReplugDialogs, PromptFollowedByTheMessageAndAWaitWindowWithoutText) {
  std::vector<std::u16string> wait;
  headlessHost().queue(30010, [&](Session& s) {
    card_.remove();
    ASSERT_TRUE(showsText(s, kInsert));
    ASSERT_TRUE(card_.insert());
    EXPECT_TRUE(endsAlone(s));
  });
  std::u16string message;
  headlessHost().queue(brix::token::kDetectMessageBoxTemplate, [&](Session& s) {
    message = s.text(brix::token::kDetectMessageText);
    EXPECT_TRUE(s.topmost());
    EXPECT_TRUE(s.click(1));
  });
  headlessHost().queue(30010, [&](Session& s) {
    wait = drawn(s);
    s.advance(10000);
  });
  // 60 s to re-insert, the message after success, then 10 s of the wait window.
  EXPECT_EQ(ZQCrypto_DetectRemoveAndInsert("", kReader, 60 | 10 << 8, 0x20000 | 0x4000000), 0);
  EXPECT_EQ(message, u"Virtual PCD 00 00");  // an empty prefix: this component has no such text
  EXPECT_EQ(wait, (std::vector<std::u16string>{u"", u"10"}));
}

// Nothing can show the prompt (no display, nothing scripted): the entry
// answers 5001, as every dialog without a display does, and the user's
// language stays for the next prompt, which opens in it.
TEST_F(ReplugDialogs, WithoutADisplayItAnswers5001InTheUsersLanguage) {
  UI_SetLanguage("big5", 0);
  EXPECT_EQ(ZQCrypto_DetectRemoveAndInsert("", kReader, 60, 0x20000), 5001);
  EXPECT_EQ(UI_GetLanguage(), ZQDETECT_TRADITIONAL_CHINESE);

  std::vector<std::u16string> texts;
  headlessHost().queue(30010, [&](Session& s) {
    texts = drawn(s);
    EXPECT_TRUE(s.click(2));
  });
  EXPECT_EQ(ZQCrypto_DetectRemoveAndInsert("", kReader, 60, 0x20000), 5070);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), u"請先將ATM卡片拔出後，重新插入。");  // 30185
}

// The same host runs the signing component's prompt, whose Japanese
// template is missing: it opens in English and stays English.
TEST_F(ReplugDialogs, SigningComponentsPromptFallsBackToEnglish) {
  brix::token::ZQDetectState state(brix::token::gpkiDetectConfig());
  brix::token::UiDetectHost host(state);
  UI_SetLanguage("jp", 0);
  std::vector<std::u16string> texts;
  std::vector<brix::ui::DrawOp> cancel;
  headlessHost().queue(30011, [&](Session& s) {
    texts = drawn(s);
    cancel = s.drawItem(2);
    EXPECT_TRUE(s.click(2));
  });
  EXPECT_EQ(brix::token::detectRemoveAndInsert(state, host, nullptr, kReader, 30, 0x20000), 5070);
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"Please draw out your token first and insert again.", u"30"}));
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].bitmapId, ZQDETECT_PICTURE_CANCEL_ENGLISH);
  EXPECT_EQ(UI_GetLanguage(), ZQDETECT_ENGLISH);
}

// The module a component gives when it loads supplies the prompt only when
// it holds the prompt's templates; otherwise the prompt keeps its own.
TEST_F(ReplugDialogs, ModuleGivenAtLoadSuppliesThePromptWhenItHoldsIt) {
  brix::token::ZQDetectState state(brix::token::gpkiDetectConfig());
  brix::token::UiDetectHost host(state);
  ZQCrypto_SetInstance(&webAtmResources());
  EXPECT_EQ(&host.resources(), &brix::token::detectResources());
  const brix::ui::ResourceModule withPrompt = brix::token::detectResources();
  ZQCrypto_SetInstance(&withPrompt);
  EXPECT_EQ(&host.resources(), &withPrompt);
  ZQCrypto_SetInstance(&webAtmResources());
}

// The confirmation's OK: enabled once the card was seen out and in again.
TEST_F(ReplugDialogs, ConfirmationOkOnlyAfterTheCardWasPulledAndPutBack) {
  headlessHost().queue(kConfirmTemplate, [&](Session& s) {
    EXPECT_EQ(s.text(kIdMessage), u"轉出帳號:12345\n金額:100\n");
    EXPECT_EQ(s.text(kIdCountdown), u"60");
    s.advance(1000);
    EXPECT_FALSE(s.enabled(1));
    card_.remove();
    ASSERT_TRUE(waitFor([] { return ZQGetReplugFlag("bEmpty"); }, pcscrun::kBound));
    s.advance(1000);
    EXPECT_FALSE(s.enabled(1));  // out but not back
    ASSERT_TRUE(card_.insert());
    ASSERT_TRUE(waitFor([] { return ZQGetReplugFlag("bPresent"); }, pcscrun::kBound));
    EXPECT_FALSE(s.click(1));  // not before the next second
    s.advance(1000);
    EXPECT_TRUE(s.enabled(1));
    EXPECT_EQ(s.text(kIdCountdown), u"57");
    EXPECT_TRUE(s.click(1));
  });
  EXPECT_EQ(ZQTACConfirm(kReader, u"轉出帳號:12345\n金額:100\n"), 0);
}

TEST_F(ReplugDialogs, ConfirmationCancelAndTimeOut) {
  headlessHost().queue(kConfirmTemplate, [](Session& s) {
    s.close();  // no close box
    EXPECT_FALSE(s.ended());
    EXPECT_TRUE(s.click(2));
  });
  EXPECT_EQ(ZQTACConfirm(kReader, u""), kDialogCancelled);

  headlessHost().queue(kConfirmTemplate, [&](Session& s) {
    card_.remove();
    ASSERT_TRUE(waitFor([] { return ZQGetReplugFlag("bEmpty"); }, pcscrun::kBound));
    s.advance(51000);
    EXPECT_EQ(s.text(kIdCountdown), u" 9");
    EXPECT_FALSE(s.enabled(1));
    s.advance(9000);
  });
  EXPECT_EQ(ZQTACConfirm(kReader, u""), kDialogTimeout);
}

}  // namespace
}  // namespace brix::webatm
