/*
 * Drives the on-screen PIN pad and password box through scripted sessions on the headless host.
 * Each script inspects the window, types or presses keys, and ends with OK, Cancel or close; the
 * fixture's request turns the result into a PinResult. Virtual time is advanced by hand, so the
 * Caps Lock poll can be stepped one unit at a time. Further tests cover the flag layouts,
 * outcomes, the callback that can stand in for the dialogs, two threads taking turns, and a
 * chi-square check on the digit shuffle.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/Random.h"
#include "platform/ui/DialogTurn.h"
#include "platform/ui/DialogUnits.h"
#include "support/ZQPinState.h"
#include "tests/testkit/WaitFor.h"
#include "tests/unit/support/PinDialogFixture.h"

namespace brix::test {

namespace {

using ui::test::Session;

constexpr int kEdit = sp::kIdPinEdit;

// Reads the ten digit keys' labels in key order. After a shuffle the row holds each digit once, in
// some order.
std::string digitRow(Session& s) {
  std::string row;
  for (int i = 0; i < 10; ++i) row += u8(s.keyLabel(sp::kIdFirstDigit + i));
  return row;
}

// The background is the first bitmap drawn, and 0 means none was drawn.
int bitmapOf(const std::vector<ui::DrawOp>& ops) {
  for (const ui::DrawOp& op : ops) {
    if (op.kind == ui::DrawOp::Kind::Bitmap) return op.bitmapId;
  }
  return 0;
}

}  // namespace

TEST_F(PinDialogs, ModesShowWhatEachLayoutHas) {
  struct Case {
    int flags;
    bool keys;
    bool readOnly;
    bool followsCaps;
    int background;
  };
  const Case cases[] = {
      {0x000, true, false, true, sp::kBmpFullPad},
      {0x400, false, false, true, sp::kBmpCompactPad},
      {0x800, true, true, false, sp::kBmpFullPad},
      {0xC00, true, false, true, sp::kBmpFullPad},
  };
  // Flag 0x400 gives the compact pad with no keys at half height. 0x800 keeps the keys but makes
  // the edit read-only on white, with letters that ignore Caps Lock. 0xC00 behaves like the full
  // pad.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    host.keys().on = false;
    const PinResult r = run(c.flags, 0, [&](Session& s) {
      const ui::Rect full = ui::templateClientRect(*sp::dialogResources().findTemplate(sp::kPadTemplate));
      EXPECT_EQ(full.w, s.clientRect().w);
      // The compact layout keeps the full width but halves the height.
      EXPECT_EQ(c.keys ? full.h : full.h / 2, s.clientRect().h);
      for (int id = sp::kIdFirstDigit; id <= sp::kIdLastKey; ++id) EXPECT_EQ(c.keys, s.visible(id)) << id;
      for (int id : {sp::kIdNewLayout, sp::kIdCapsLock, sp::kIdBackspace}) EXPECT_EQ(c.keys, s.visible(id));
      EXPECT_TRUE(s.visible(kEdit));
      EXPECT_TRUE(s.visible(sp::kIdOk));
      EXPECT_TRUE(s.visible(sp::kIdCancel));
      EXPECT_EQ(c.readOnly, s.readOnly(kEdit));
      EXPECT_EQ(c.readOnly ? std::optional<std::uint32_t>(0xFFFFFF) : std::nullopt, s.background(kEdit));
      EXPECT_EQ(c.background, bitmapOf(s.paint()));
      // Compact pads draw no key faces at all.
      EXPECT_EQ(c.keys, !s.drawItem(sp::kIdFirstDigit).empty());
      EXPECT_EQ(u'*', s.passwordChar(kEdit));
      EXPECT_EQ(kEdit, s.focus());
      EXPECT_TRUE(s.topmost());
      // The window is centred on a 1024 by 768 screen.
      EXPECT_EQ((ui::Rect{1024 / 2 - s.clientRect().w / 2, 768 / 2 - s.clientRect().h / 2,
                          s.clientRect().w, s.clientRect().h}),
                s.placement());
      // Typing on the keyboard works except where only the on-screen keys count.
      s.type(u"ab");
      EXPECT_EQ(c.readOnly ? "" : "ab", u8(s.text(kEdit)));
      // The letters follow Caps Lock, except in the keys-only pad.
      s.keys().on = true;
      // 200 units of virtual time let the Caps Lock poll run once, as the Caps Lock test shows
      // with steps of 199 and then 1.
      s.advance(200);
      EXPECT_EQ(!c.keys ? "" : (c.followsCaps ? "A" : "a"), u8(s.keyLabel(sp::kIdFirstLetter)));
      s.close();
    });
    // Closing the window counts as a cancel: 5070 and no buffer.
    EXPECT_EQ(5070, r.rc);
    EXPECT_FALSE(r.allocated);
  }
}

TEST_F(PinDialogs, KeysShowShuffledDigitsLettersInPlaceAndLanguageTexts) {
  const PinResult r = run(0, 0, [&](Session& s) {
    EXPECT_EQ("Please input password", u8(s.title()));
    std::string row = digitRow(s);
    std::sort(row.begin(), row.end());
    EXPECT_EQ("0123456789", row);
    for (int i = 0; i < 26; ++i) EXPECT_EQ(std::string(1, 'a' + i), u8(s.keyLabel(sp::kIdFirstLetter + i)));
    EXPECT_EQ("OK", u8(s.keyLabel(sp::kIdOk)));
    EXPECT_EQ("Cancel", u8(s.keyLabel(sp::kIdCancel)));
    // The Q key sits left of W on the top letter row, A below Q.
    const ui::Rect q = s.itemRect(sp::kIdFirstLetter + ('Q' - 'A'));
    EXPECT_LT(q.x, s.itemRect(sp::kIdFirstLetter + ('W' - 'A')).x);
    EXPECT_LT(q.y, s.itemRect(sp::kIdFirstLetter).y);
    // pressOnscreen finds each digit's key wherever the shuffle placed it.
    ASSERT_TRUE(s.pressOnscreen(u"135790"));
    EXPECT_EQ("135790", u8(s.text(kEdit)));
    s.click(sp::kIdOk);
  });
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("135790", r.pin);
}

TEST_F(PinDialogs, KeyInsertBackspaceSelectionAndMaximumLength) {
  struct Case {
    const char* name;
    int maxLength;
    const char16_t* start;  // typed first
    ui::Selection sel;      // then selected
    const char* keys;       // then on-screen keys; '<' is backspace
    const char* text;
    std::size_t caret;
  };
  const Case cases[] = {
      {"insert at the caret", 0, u"abcdef", {2, 2}, "x", "abxcdef", 3},
      {"replace the selection", 0, u"abcdef", {1, 4}, "z", "azef", 2},
      {"backspace at the start", 0, u"abcdef", {0, 0}, "<", "abcdef", 0},
      {"backspace after the third", 0, u"abcdef", {3, 3}, "<", "abdef", 2},
      {"backspace deletes the selection", 0, u"abcdef", {1, 5}, "<", "af", 1},
      {"thirteenth key at the end", 12, u"", {0, 0}, "1234567890123", "123456789012", 12},
      {"limit counts from the selection start", 3, u"ab", {1, 1}, "xy", "axyb", 3},
  };
  // Each case types start, selects a range, then presses on-screen keys, and the edit must keep
  // focus after each press. A maximum of 0 means no limit. In the last case the limit is 3, yet
  // 'x' and 'y' inserted at position 1 of 'ab' give axyb, four characters, so the limit is not
  // checked against the whole text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UI_SetPasswdMaxLength(c.maxLength);
    run(0, 0, [&](Session& s) {
      s.type(c.start);
      s.select(kEdit, c.sel);
      for (const char* k = c.keys; *k != 0; ++k) {
        if (*k == '<') {
          s.click(sp::kIdBackspace);
        } else if (*k >= '0' && *k <= '9') {
          // Digits are found by label because their keys are shuffled. Letters sit in fixed a to z
          // order.
          ASSERT_TRUE(s.pressOnscreen(std::u16string(1, static_cast<char16_t>(*k))));
        } else {
          s.click(sp::kIdFirstLetter + (*k - 'a'));
        }
        EXPECT_EQ(kEdit, s.focus());
      }
      EXPECT_EQ(c.text, u8(s.text(kEdit)));
      EXPECT_EQ((ui::Selection{c.caret, c.caret}), s.selection(kEdit));
      s.close();
    });
  }
  // The maximum length stays for later dialogs; keyboard typing keeps it too.
  UI_SetPasswdMaxLength(4);
  // This first dialog shows that the limit carries over into the next dialog.
  run(0, 0, [&](Session& s) { s.close(); });
  const PinResult r = run(0, 0, [&](Session& s) {
    // Typing six letters on the keyboard is cut to the four allowed, so the PIN is abcd.
    EXPECT_EQ(4u, s.limit(kEdit));
    s.type(u"abcdef");
    s.click(sp::kIdOk);
  });
  EXPECT_EQ("abcd", r.pin);
}

TEST_F(PinDialogs, NewLayoutShufflesAgainAndKeepsLetters) {
  run(0, 0, [&](Session& s) {
    std::set<std::string> layouts{digitRow(s)};
    // Repaints are counted to show that each new layout is drawn.
    const int repaints = s.repaints();
    // No virtual time passes between the presses: every layout is new.
    for (int i = 0; i < 5; ++i) {
      s.click(sp::kIdNewLayout);
      layouts.insert(digitRow(s));
    }
    EXPECT_EQ(6u, layouts.size());
    EXPECT_GT(s.repaints(), repaints);
    // The letter keys keep their labels through every reshuffle.
    for (int i = 0; i < 26; ++i) EXPECT_EQ(std::string(1, 'a' + i), u8(s.keyLabel(sp::kIdFirstLetter + i)));
    s.close();
  });
}

TEST_F(PinDialogs, CapsLockKeyWatcherAndNotice) {
  run(0, 0, [&](Session& s) {
    auto noticeShown = [&] {
      for (const ui::DrawOp& op : s.paint()) {
        // noticeShown repaints the pad and scans its text operations for the notice.
        if (op.kind == ui::DrawOp::Kind::Text && u8(op.text) == "\"Caps Lock\" key is on") {
          EXPECT_EQ(0xFAFAFAu, op.colour);
          return true;
        }
      }
      return false;
    };
    EXPECT_FALSE(noticeShown());
    // The pad's Caps Lock key toggles the keyboard; the next poll follows.
    s.click(sp::kIdCapsLock);
    // The pad's key toggles the fake keyboard once, but the labels change only at the next poll.
    EXPECT_EQ(1, s.keys().toggles.load());
    EXPECT_TRUE(s.keys().on.load());
    // 199 units is one short of the poll, so the label is still lowercase. One more unit brings
    // the poll and the capitals.
    s.advance(199);
    EXPECT_EQ("a", u8(s.keyLabel(sp::kIdFirstLetter)));
    s.advance(1);
    EXPECT_EQ("A", u8(s.keyLabel(sp::kIdFirstLetter)));
    EXPECT_TRUE(noticeShown());
    // Held down, every poll flips the letters.
    s.keys().down = true;
    std::string seen;
    for (int i = 0; i < 4; ++i) {
      s.advance(200);
      seen += u8(s.keyLabel(sp::kIdFirstLetter + 25));
    }
    // Starting from capitals, four polls alternate z, Z, z, Z.
    EXPECT_EQ("zZzZ", seen);
    s.keys().down = false;
    s.keys().on = false;
    s.advance(200);
    EXPECT_EQ("z", u8(s.keyLabel(sp::kIdFirstLetter + 25)));
    ASSERT_TRUE(s.click(sp::kIdFirstLetter + 2));
    s.click(sp::kIdOk);
  });
  // A pad opened while Caps Lock is on shows capitals at once.
  host.keys().on = true;
  // The label is read before any poll, so the capitals come from the state at opening.
  const PinResult r = run(0, 0, [&](Session& s) {
    EXPECT_EQ("Q", u8(s.keyLabel(sp::kIdFirstLetter + ('Q' - 'A'))));
    s.click(sp::kIdFirstLetter + ('Q' - 'A'));
    s.click(sp::kIdOk);
  });
  EXPECT_EQ("Q", r.pin);
}

TEST_F(PinDialogs, HoveredKeyIsRed) {
  run(0, 0, [&](Session& s) {
    const int key = sp::kIdFirstLetter + 4;
    auto colour = [&] {
      // The key's text colour is taken from its first text operation, and 0xFFFFFFFF means none
      // was found.
      for (const ui::DrawOp& op : s.drawItem(key)) {
        if (op.kind == ui::DrawOp::Kind::Text) return op.colour;
      }
      return 0xFFFFFFFFu;
    };
    EXPECT_EQ(0x000000u, colour());
    s.hover(key);
    // Hovering changes the colour to 0x0000FA, and leaving restores 0.
    EXPECT_EQ(0x0000FAu, colour());
    s.leave(key);
    EXPECT_EQ(0x000000u, colour());
    // The OK button's text uses a fixed face at height 15, in white.
    for (const ui::DrawOp& op : s.drawItem(sp::kIdOk)) {
      if (op.kind == ui::DrawOp::Kind::Text) {
        EXPECT_EQ(u"新細明體", op.face);
        EXPECT_EQ(15, op.height);
        EXPECT_EQ(0xFFFFFFu, op.colour);
      }
    }
    s.close();
  });
}

TEST_F(PinDialogs, OutcomesOfARequest) {
  struct Case {
    const char* name;
    int flags;
    const char16_t* typed;
    bool ok;
    int rc;
    const char* pin;
  };
  const Case cases[] = {
      {"OK gives the PIN", 0, u"135790", true, 0, "135790"},
      {"empty OK", 0, u"", true, 5909, ""},
      {"cancel", 0, u"135790", false, 5070, ""},
      {"new PIN passing the rule", 0x40, u"a1b2c3", true, 0, "a1b2c3"},
      {"new PIN breaking the rule", 0x40, u"123456", true, 5909, ""},
      {"keys-only pad takes on-screen keys", 0x800, u"", true, 5909, ""},
  };
  // An empty entry and a new PIN (flag 0x40) that breaks the rule both give 5909 with no buffer.
  // The keys-only case enters nothing, so it ends like the empty OK.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PinResult r = run(c.flags, 0, [&](Session& s) {
      s.type(c.typed);
      s.click(c.ok ? sp::kIdOk : sp::kIdCancel);
    });
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_EQ(c.pin, r.pin);
    // A buffer is returned only when the status is 0.
    EXPECT_EQ(c.rc == 0, r.allocated);
  }
}

TEST_F(PinDialogs, DialogsThatCannotBeShownAnswerAtOnce) {
  // No script: nobody can answer, so the dialog is not created.
  EXPECT_EQ(5001, request(0, 1).rc);
  EXPECT_EQ(5001, request(0, 2).rc);
  // A script that forgets to end its dialog.
  EXPECT_EQ(5001, run(0, 0, [](Session&) {}).rc);
  // The unfinished script is recorded as one host failure. Taking it here keeps TearDown's check
  // empty.
  EXPECT_EQ(1u, host.takeFailures().size());
  // No random bytes: no shuffled pad.
  brix::test::forceRandomFailure(true);
  host.queue(sp::kPadTemplate, [](Session& s) { s.close(); });
  EXPECT_EQ(5001, request(0, 1).rc);
  brix::test::forceRandomFailure(false);
  // Unused scripts are cleared so that TearDown's pending check passes.
  host.clearScripts();
  // A module without the template.
  static const ui::ResourceModule empty{};
  // The empty module has no templates, so the pad cannot be built.
  UI_SetResourceModule(&empty);
  host.queue(sp::kPadTemplate, [](Session& s) { s.close(); });
  EXPECT_EQ(5001, request(0, 1).rc);
  host.clearScripts();
  // A null module keeps the one in use.
  UI_SetResourceModule(nullptr);
  // The empty module is still in use, so this request also fails with 5001.
  EXPECT_EQ(5001, request(0, 1).rc);
  UI_SetResourceModule(&sp::dialogResources());
}

namespace {
int g_calls = 0;
// Stands in for an installed PIN callback. It counts its calls, returns a malloc'd copy of 4321,
// and answers 5070 for flags 0x40.
int fakeCallback(int flags, char** pin) {
  ++g_calls;
  *pin = static_cast<char*>(std::malloc(5));
  std::memcpy(*pin, "4321", 5);
  return flags == 0x40 ? 5070 : 0;
}
}  // namespace

TEST_F(PinDialogs, CallbackServesOneRequestAndBuiltInDialogsRemoveIt) {
  g_calls = 0;
  // A null callback is refused with 5005, both before and after one is installed.
  EXPECT_EQ(5005, UI_SetPasswdDlgProc(nullptr));
  ASSERT_EQ(0, UI_SetPasswdDlgProc(&fakeCallback));
  EXPECT_EQ(5005, UI_SetPasswdDlgProc(nullptr));  // keeps the installed one
  PinResult r = request(0, 1);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("4321", r.pin);
  // The dispatch itself does not remove the callback.
  r = request(0x40, 2);
  // Both requests so far went to the callback.
  EXPECT_EQ(2, g_calls);
  free(nullptr);
  // A built-in dialog does: the next request shows the chosen dialog.
  r = run(0, 0, [](Session& s) { s.close(); });
  EXPECT_EQ(5070, r.rc);
  r = run(0, 2, [](Session& s) {
    s.type(u"pw");
    s.click(sp::kIdOk);
  });
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("pw", r.pin);
  // The count is still 2: once the built-in pad has run, requests no longer reach the callback.
  EXPECT_EQ(2, g_calls);
}

TEST_F(PinDialogs, PasswordBoxTextsAndAnswers) {
  // big5 switches to the Chinese texts checked below.
  UI_SetLanguage("big5", 0);
  PinResult r = run(0, 2, [](Session& s) {
    EXPECT_EQ("請輸入您的卡片密碼 ( Please input your password )", u8(s.title()));
    EXPECT_EQ("卡片密碼 ( Password )", u8(s.text(sp::kIdLabel)));
    EXPECT_EQ("確定", u8(s.text(sp::kIdOk)));
    EXPECT_EQ("取消", u8(s.text(sp::kIdCancel)));
    EXPECT_EQ(kEdit, s.focus());
    EXPECT_TRUE(s.topmost());
    EXPECT_TRUE(s.shown());
    s.type(u"s3cr3t!");
    s.click(sp::kIdOk);
  });
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("s3cr3t!", r.pin);
  // Closing the box counts as a cancel.
  r = run(0, 2, [](Session& s) { s.close(); });
  EXPECT_EQ(5070, r.rc);
}

// Two calls ask for a PIN at once: the second one's dialog waits until the
// first is answered; its cancel then touches nothing of the first.
TEST_F(PinDialogs, ASecondPinDialogWaitsAndItsCancelLeavesTheFirstAlone) {
  std::atomic<bool> firstShown{false};
  std::atomic<bool> secondShown{false};
  std::atomic<bool> answerFirst{false};
  host.queue(sp::kPasswordTemplate, [&](Session& s) {
    firstShown.store(true);
    while (!answerFirst.load()) std::this_thread::yield();
    s.type(u"first-pin");
    s.click(sp::kIdOk);
  });
  host.queue(sp::kPasswordTemplate, [&](Session& s) {
    secondShown.store(true);
    s.click(sp::kIdCancel);
  });
  PinResult first{}, second{};
  std::thread firstCall([&] { first = request(0, 2); });
  ASSERT_TRUE(testkit::waitFor([&] { return firstShown.load(); }));
  std::thread secondCall([&] { second = request(0, 2); });
  // Waits until the second call is either waiting for its turn behind the first or has shown its
  // dialog, which the next check rejects.
  ASSERT_TRUE(testkit::waitFor([&] { return ui::dialogTurnWaiters() == 1 || secondShown.load(); }));
  EXPECT_FALSE(secondShown.load()) << "shown while the first waits for its PIN";
  // Releasing the first lets it answer. Only then does the second dialog show and cancel.
  answerFirst.store(true);
  firstCall.join();
  secondCall.join();
  EXPECT_EQ(0, first.rc);
  EXPECT_EQ("first-pin", first.pin);
  EXPECT_EQ(5070, second.rc);
  // The second call's cancel gives 5070 with no buffer, while the first still got its PIN.
  EXPECT_FALSE(second.allocated);
}

TEST_F(PinDialogs, DigitLayoutIsUniform) {
  // Chi-square over (key, digit) counts: 100 cells, 81 degrees of freedom
  // (mean 81, deviation 12.7); a fair shuffle stays under 160 except about
  // once in ten million runs.
  constexpr int kLayouts = 20000;
  int counts[10][10] = {};
  for (int n = 0; n < kLayouts; ++n) {
    char digits[10];
    // shuffleDigits fills ten characters with '0' to '9', and the counts are indexed by key, then
    // digit.
    ASSERT_TRUE(sp::shuffleDigits(digits));
    for (int key = 0; key < 10; ++key) ++counts[key][digits[key] - '0'];
  }
  // Each key should show each digit 20000 / 10 = 2000 times.
  const double expected = kLayouts / 10.0;
  double chi2 = 0;
  for (auto& row : counts) {
    // Adds (observed - expected)^2 / expected over all 100 cells.
    for (int c : row) chi2 += (c - expected) * (c - expected) / expected;
  }
  EXPECT_LT(chi2, 160.0);
  // Every layout is a permutation.
  char digits[10];
  ASSERT_TRUE(sp::shuffleDigits(digits));
  std::sort(digits, digits + 10);
  EXPECT_EQ("0123456789", std::string(digits, 10));
}

}  // namespace brix::test
