/*
 * Tests the verification-code dialog behind UI_CaptchaDlg. Most tests queue a script on the
 * fixture's host for the dialog's template; the script reads the painted code, types or clicks,
 * and the test checks the code the call returns. The codes seen are 0 for a matching code, 5038
 * for a wrong or short one, 5070 for Cancel and 5001 when no dialog can be shown. Other tests call
 * the code generator directly, check where the controls are placed, check the paint operations,
 * and try a replacement dialog procedure.
 */
#include <algorithm>
#include <set>

#include "platform/core/Random.h"
#include "platform/ui/ScriptFile.h"
#include "support/ZQVerifyCode.h"
#include "tests/unit/support/ChoiceDialogFixture.h"

namespace brix::test {

namespace {

constexpr int kEdit = sp::kIdCodeEdit;
// Passed as UI_CaptchaDlg's first argument, this flag shuffles the four controls over the layout
// slots; a later call without it keeps that layout.
constexpr int kShuffle = 0x100000;

// The code as the dialog paints it, one character per box.
std::u16string shownCode(Session& s) {
  // Joins the text of every Text draw operation, so the background bitmap adds nothing and six
  // character boxes give a six-character string.
  std::u16string code;
  for (const ui::DrawOp& op : s.paint()) {
    if (op.kind == ui::DrawOp::Kind::Text) code += op.text;
  }
  return code;
}

std::u16string swapCase(std::u16string s) {
  for (char16_t& c : s) {
    // ASCII letters only: 32 separates the two cases, so 'k' (107) becomes 'K' (75); digits and
    // other characters are left as they are.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return s;
}

using VerifyCode = ChoiceDialogs;

TEST_F(VerifyCode, TypedCodeAnswers) {
  struct Case {
    const char* name;
    std::u16string (*typed)(const std::u16string& code);
    int rc;
  };
  // The check ignores case, and a five-character prefix and a wrong sixth character both fail with
  // 5038.
  const Case cases[] = {
      {"as shown", [](const std::u16string& c) { return c; }, 0},
      {"every letter's case changed", [](const std::u16string& c) { return swapCase(c); }, 0},
      {"first five only", [](const std::u16string& c) { return c.substr(0, 5); }, 5038},
      {"one wrong", [](const std::u16string& c) { return c.substr(0, 5) + u"!"; }, 5038},
  };
  for (const Case& k : cases) {
    host.queue(sp::kVerifyCodeTemplate, [&](Session& s) {
      EXPECT_EQ(u"Confirm the verification code", s.title());
      EXPECT_EQ(kEdit, s.focus());
      EXPECT_EQ(6u, s.limit(kEdit));
      const std::u16string code = shownCode(s);
      ASSERT_EQ(6u, code.size());
      s.type(kEdit, k.typed(code));
      s.click(sp::kIdOk);
    });
    // One queued script is used by each call, so every case gets a freshly drawn code.
    EXPECT_EQ(k.rc, UI_CaptchaDlg(0, 0)) << k.name;
  }
}

// OK with an empty box leaves the dialog open, and the renew button draws a new six-character
// code.
TEST_F(VerifyCode, EmptyOkKeepsTheDialogAndRenewDrawsAgain) {
  host.queue(sp::kVerifyCodeTemplate, [](Session& s) {
    s.click(sp::kIdOk);
    EXPECT_FALSE(s.ended());
    const int before = s.repaints();
    s.click(sp::kIdNewLayout);
    EXPECT_GT(s.repaints(), before);
    EXPECT_EQ(6u, shownCode(s).size());
    s.click(sp::kIdCancel);
  });
  EXPECT_EQ(5070, UI_CaptchaDlg(0, 0));
}

TEST_F(VerifyCode, CharacterSets) {
  struct Case {
    int charsets;
    std::u16string alphabet;
  };
  // The bits select sets: 1 for digits, 2 for lowercase, 4 for uppercase, joined in that order.
  // Both 0 and 8 give all three sets. Each set leaves out some characters, such as 0 and 1.
  const Case cases[] = {
      {1, u"23456789"},
      {2, u"abdefghkmnpqrstuvwxyz"},
      {4, u"ABCDEFGHKLMPQRSUVWXYZ"},
      {6, u"abdefghkmnpqrstuvwxyzABCDEFGHKLMPQRSUVWXYZ"},
      {0, u"23456789abdefghkmnpqrstuvwxyzABCDEFGHKLMPQRSUVWXYZ"},
      {8, u"23456789abdefghkmnpqrstuvwxyzABCDEFGHKLMPQRSUVWXYZ"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.alphabet, sp::verifyCodeAlphabet(k.charsets)) << k.charsets;
    std::set<char16_t> seen;
    // 400 codes of 6 characters are 2400 draws, about 48 per character even for the 50-character
    // set, so a missing character points to a real gap in the generator.
    for (int i = 0; i < 400; ++i) {
      char16_t code[sp::kVerifyCodeLength + 1];
      ASSERT_TRUE(sp::makeVerifyCode(k.charsets, code));
      for (std::size_t j = 0; j < sp::kVerifyCodeLength; ++j) {
        ASSERT_NE(std::u16string::npos, k.alphabet.find(code[j])) << k.charsets;
        seen.insert(code[j]);
      }
    }
    EXPECT_EQ(k.alphabet.size(), seen.size()) << "every character of the set turns up";
  }
  EXPECT_EQ(50u, sp::verifyCodeAlphabet(0).size());
}

TEST_F(VerifyCode, NoRandomSourceNoCode) {
  brix::test::forceRandomFailure(true);
  const int rc = UI_CaptchaDlg(0, 0);  // no script needed: no dialog appears
  // The failure switch is reset before the check, so a failed expectation cannot leave later tests
  // without randomness.
  brix::test::forceRandomFailure(false);
  EXPECT_EQ(5001, rc);
}

TEST_F(VerifyCode, ShuffledLayoutUsesFourSlotsAndIsKept) {
  const int controls[4] = {kEdit, sp::kIdOk, sp::kIdCancel, sp::kIdNewLayout};
  std::vector<ui::Rect> first;
  for (int round = 0; round < 2; ++round) {
    host.queue(sp::kVerifyCodeTemplate, [&](Session& s) {
      int slots[4];
      sp::verifyCodeSlots(slots);
      EXPECT_EQ((std::set<int>{0, 1, 2, 3}), std::set<int>(std::begin(slots), std::end(slots)));
      const ui::Rect c = s.clientRect();
      // These are percentages of the client size: with a width of 200, slot 1 gets x = 200 * 53 /
      // 100 = 106.
      const int points[4][2] = {{7, 51}, {53, 51}, {7, 73}, {53, 73}};
      std::vector<ui::Rect> now;
      for (int i = 0; i < 4; ++i) {
        const ui::Rect r = s.itemRect(controls[i]);
        EXPECT_EQ(c.w * points[slots[i]][0] / 100, r.x);
        EXPECT_EQ(c.h * points[slots[i]][1] / 100, r.y);
        now.push_back(r);
      }
      if (round == 0) first = now;
      else EXPECT_EQ(first, now) << "a call without the flag keeps the layout";
      s.click(sp::kIdCancel);
    });
    EXPECT_EQ(5070, UI_CaptchaDlg(round == 0 ? kShuffle : 0, 1));
  }
}

TEST_F(VerifyCode, PaintsTheBackgroundAndEachCharacterInItsBox) {
  host.queue(sp::kVerifyCodeTemplate, [](Session& s) {
    const std::vector<ui::DrawOp> ops = s.paint();
    // The first operation is the background bitmap and the next six are one per character.
    ASSERT_EQ(7u, ops.size());
    const ui::Rect c = s.clientRect();
    EXPECT_EQ(sp::kBmpVerifyCode, ops[0].bitmapId);
    EXPECT_EQ((ui::Rect{0, 0, c.w, c.h * 40 / 100}), ops[0].rect);
    for (int i = 1; i < 7; ++i) {
      const ui::DrawOp& op = ops[static_cast<std::size_t>(i)];
      // Boxes are 60 wide but start 30 apart, so each overlaps half of the next.
      EXPECT_EQ((ui::Rect{30 * (i - 1), 0, 60, 60}), op.rect);
      EXPECT_GE(op.height, 24);
      EXPECT_LE(op.height, 39);
      EXPECT_GE(op.escapement, -200);
      EXPECT_LE(op.escapement, 190);
      EXPECT_EQ(700, op.weight);
    }
    s.click(sp::kIdCancel);
  });
  EXPECT_EQ(5070, UI_CaptchaDlg(0, 0));
}

// Answers 0 only for the exact arguments the test passes, so a passed test shows that both
// arguments reached the replacement.
int captchaReplacement(int flags, int charsets) { return flags == kShuffle && charsets == 3 ? 0 : 5038; }

TEST_F(VerifyCode, ReplacementAndMissingDialog) {
  EXPECT_EQ(5001, UI_CaptchaDlg(0, 0));  // no script: cannot be shown
  UI_SetCaptchaDlgProc(captchaReplacement);
  EXPECT_EQ(0, UI_CaptchaDlg(kShuffle, 3));
  UI_SetCaptchaDlgProc(nullptr);
}

// A script file reads the code off the dialog as a person does; a dialog
// that paints no text leaves that action undone.
TEST_F(VerifyCode, ScriptTypesThePaintedCode) {
  std::string error;
  // The two lines are used in order: the first call types the painted code, the second types a
  // fixed wrong one.
  ASSERT_TRUE(ui::loadScriptText(host, "29000 type_painted click=1\n29000 type=2345!x click=1\n", error)) << error;
  EXPECT_EQ(0, UI_CaptchaDlg(0, 0));
  EXPECT_EQ(5038, UI_CaptchaDlg(0, 0));
  EXPECT_FALSE(ui::loadScriptText(host, "29000 type_painted=abc\n", error));
  ASSERT_TRUE(ui::loadScriptText(host, "29500 type_painted\n", error)) << error;
  char* reader = nullptr;
  EXPECT_EQ(5001, UI_SelectReaderDlg("Reader 00\0", nullptr, 0, &reader));
  EXPECT_FALSE(host.takeFailures().empty());
}

}  // namespace

}  // namespace brix::test
