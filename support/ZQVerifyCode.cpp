// The image verification code (template 29000).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string_view>

#include "platform/core/Random.h"
#include "platform/core/Wipe.h"
#include "platform/ui/DialogTurn.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogState.h"
#include "support/ZQVerifyCode.h"

using namespace brix::support;
namespace ui = brix::ui;

namespace {

// Text ids handed to loadText in Init: kTitle fills the window title and kRenew the new-code
// button.
constexpr TextIds kTitle{52000, 52002, 52004, 52006};
constexpr TextIds kRenew{52001, 52003, 52005, 52007};
// Bit of UI_CaptchaDlg's flags that asks for a fresh random placement of the four slotted
// controls; without it the placement left in CodeState::slots is reused.
constexpr std::uint32_t kShuffleLayout = 0x100000;

// No 0, 1, c, i, j, l, o, I, J, N, O, T: nothing a person could misread.
constexpr std::u16string_view kDigits = u"23456789";
// Each letter set holds 21 characters and the digits 8, so all three sets give a 50-character
// alphabet.
constexpr std::u16string_view kSmall = u"abdefghkmnpqrstuvwxyz";
constexpr std::u16string_view kCapitals = u"ABCDEFGHKLMPQRSUVWXYZ";

// Paint picks a face with looks() % 5, so this array has to keep exactly five entries.
constexpr std::u16string_view kFaces[] = {u"Arial", u"Monotype Corsiva", u"Arial Narrow", u"Comic Sans MS",
                                         u"Impact"};

// Controls in slot order of the layout: code edit, OK, Cancel, new code.
constexpr int kSlotted[4] = {kIdCodeEdit, kIdOk, kIdCancel, kIdNewLayout};

// Shared by UI_CaptchaDlg and the dialog procedure: UI_CaptchaDlg sets charsets before the run and
// clears charsets and code after it, while the procedure makes, draws and checks the code.
struct CodeState {
  char16_t code[kVerifyCodeLength + 1] = {};
  int charsets = 0;
  int slots[4] = {0, 1, 2, 3};  // kept from one dialog to the next
  // Read at each UI_CaptchaDlg call; when set, the built-in dialog and its dialog turn are skipped
  // entirely.
  std::atomic<UI_CaptchaDlgProc> replacement{nullptr};
  std::minstd_rand looks{std::random_device{}()};  // fonts, angles and colours only
};

CodeState& codeState() {
  static CodeState state;
  return state;
}

// A uniform draw below n from the kernel's source; false when none comes.
bool drawBelow(std::uint32_t n, std::uint32_t& out) {
  // Rejection sampling: limit is the largest multiple of n not above UINT32_MAX, so every
  // remainder is equally likely. For n = 4, UINT32_MAX % 4 is 3, limit is 4294967292, and draws
  // from there up are redrawn.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    std::uint32_t v = 0;
    if (!brix::randomBytes(&v, sizeof v)) return false;
    if (v < limit) {
      out = v % n;
      return true;
    }
  }
}

// Three distinct slots are drawn by redrawing repeats, and the fourth is the one left over, since
// 0+1+2+3 is 6: draws 2, 0, 3 give slots[3] = 6 - 5 = 1. slots is written only after every draw
// succeeded, so a failure keeps the old placement.
bool shuffleLayout(int (&slots)[4]) {
  std::uint32_t v[3] = {};
  if (!drawBelow(4, v[0])) return false;
  do {
    if (!drawBelow(4, v[1])) return false;
  } while (v[1] == v[0]);
  do {
    if (!drawBelow(4, v[2])) return false;
  } while (v[2] == v[0] || v[2] == v[1]);
  for (int i = 0; i < 3; ++i) slots[i] = static_cast<int>(v[i]);
  slots[3] = 6 - slots[0] - slots[1] - slots[2];
  return true;
}

// Only ASCII capitals move, down by 32 ('K' 75 to 'k' 107), so OK compares the typed code without
// regard to case.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

namespace brix::support {

// Only the three low bits count; a value with none of them, such as 0 or 8, falls back to all
// three sets, so the alphabet is never empty.
std::u16string verifyCodeAlphabet(int charsets) {
  if ((charsets & 7) == 0) charsets = 7;
  std::u16string set;
  if (charsets & 1) set += kDigits;
  if (charsets & 2) set += kSmall;
  if (charsets & 4) set += kCapitals;
  return set;
}

// Each character takes its own uniform draw over the alphabet; on the first failed draw the whole
// buffer is zeroed, so no partial code is left behind.
bool makeVerifyCode(int charsets, char16_t (&code)[kVerifyCodeLength + 1]) {
  const std::u16string set = verifyCodeAlphabet(charsets);
  for (std::size_t i = 0; i < kVerifyCodeLength; ++i) {
    std::uint32_t k = 0;
    if (!drawBelow(static_cast<std::uint32_t>(set.size()), k)) {
      brix::secureZero(code, sizeof code);
      return false;
    }
    code[i] = set[k];
  }
  code[kVerifyCodeLength] = 0;
  return true;
}

void verifyCodeSlots(int (&out)[4]) { std::copy(std::begin(codeState().slots), std::end(codeState().slots), out); }

// Read up to the terminating zero, so it is empty once UI_CaptchaDlg has wiped the code after a
// run.
std::u16string shownVerifyCode() { return codeState().code; }

}  // namespace brix::support

extern "C" void UI_SetCaptchaDlgProc(UI_CaptchaDlgProc replacement) { codeState().replacement = replacement; }

extern "C" std::intptr_t ZQVerifyCodeDlg(ui::Dialog& d, const ui::Message& m) {
  CodeState& c = codeState();
  switch (m.code) {
    case ui::MsgCode::Init: {
      const ui::Rect client = d.clientRect();
      // Slot positions as percentages of the client size; control kSlotted[i] goes to
      // points[slots[i]]. With a 300-wide client, slot 1 gives x = 300 * 53 / 100 = 159.
      const int points[4][2] = {{7, 51}, {53, 51}, {7, 73}, {53, 73}};
      UI_CenterWindow(&d);
      char16_t text[60];
      loadText(kTitle, text, std::size(text));
      d.setTitle(text);
      loadText(kRenew, text, std::size(text));
      d.setText(kIdNewLayout, text);
      loadText(kOkText, text, std::size(text));
      d.setText(kIdOk, text);
      loadText(kCancelText, text, std::size(text));
      d.setText(kIdCancel, text);
      // If no random bytes come, the dialog ends at once with kUiNotCreated, before any control is
      // placed.
      if (!makeVerifyCode(c.charsets, c.code)) {
        uiState().status = kUiNotCreated;
        d.end(kUiNotCreated);
        return 0;
      }
      d.setLimit(kIdCodeEdit, kVerifyCodeLength);
      for (int i = 0; i < 4; ++i) {
        ui::Rect r = d.itemRect(kSlotted[i]);
        const int slot = c.slots[i];
        r.x = client.w * points[slot][0] / 100;
        r.y = client.h * points[slot][1] / 100;
        d.place(kSlotted[i], r);
      }
      d.setTopmost(true);
      d.setFocus(kIdCodeEdit);
      return 0;
    }
    case ui::MsgCode::Paint: {
      const ui::Rect client = m.rect;
      if (const ui::Bitmap* bg = d.resources().findBitmap(kBmpVerifyCode)) {
        // The background covers the top 40% of the client area.
        m.canvas->drawBitmap(*bg, ui::Rect{0, 0, client.w, client.h * 40 / 100});
      }
      // Stops at the first zero, so a wiped code draws nothing. Boxes are 60 wide but stepped 30
      // apart, so neighbours overlap; looks() gives heights 24 to 39, escapements -200 to 190 in
      // steps of 10, and dark colours.
      for (int i = 0; i < static_cast<int>(kVerifyCodeLength) && c.code[i] != 0; ++i) {
        ui::Font font;
        font.height = 24 + static_cast<int>(c.looks() % 16);
        font.escapement = static_cast<int>(c.looks() % 40) * 10 - 200;
        font.face = kFaces[c.looks() % 5];
        font.weight = 700;
        const int red = static_cast<int>(c.looks() % 150);
        const int green = static_cast<int>(c.looks() % 50);
        const int blue = static_cast<int>(c.looks() % 150);
        m.canvas->drawText(ui::Rect{30 * i, 0, 60, 60}, std::u16string_view(&c.code[i], 1), font,
                           ui::rgbColour(red, green, blue), ui::kTextCenter | ui::kTextVCenter | ui::kTextSingleLine);
      }
      return 1;
    }
    case ui::MsgCode::Command:
      if (m.w == kIdOk) {
        // Zero-filled, so a shorter entry compares zeros against code characters and fails.
        char16_t typed[256] = {};
        const std::size_t n = d.copyText(kIdCodeEdit, typed, std::size(typed));
        if (n == 0) return 1;  // nothing typed yet: the dialog stays
        bool same = true;
        // All positions are compared, and the typed text is wiped before the status is set.
        for (std::size_t i = 0; i < kVerifyCodeLength; ++i) same = same && fold(typed[i]) == fold(c.code[i]);
        brix::secureZero(typed, sizeof typed);
        const int status = same ? kUiOk : kUiWrongCode;
        uiState().status = status;
        d.end(status);
      } else if (m.w == kIdCancel) {
        uiState().status = kUiCancelled;
        d.end(kUiCancelled);
      } else if (m.w == kIdNewLayout) {
        // Only the characters change; the placement stays, and invalidate repaints the new code
        // with new looks.
        if (!makeVerifyCode(c.charsets, c.code)) {
          uiState().status = kUiNotCreated;
          d.end(kUiNotCreated);
          return 1;
        }
        d.invalidate(0);
      }
      return 1;
    default:
      return 0;
  }
}

extern "C" int UI_CaptchaDlg(int flags, int charsets) {
  CodeState& c = codeState();
  // The replacement gets flags and charsets unchanged, and its result is returned as it is.
  if (UI_CaptchaDlgProc replacement = c.replacement.load()) return replacement(flags, charsets);
  const SiteDialogTurn turn;
  if (!dialogTurnHeld(turn)) return kUiNotCreated;
  beginDialog();
  UiState& s = uiState();
  c.charsets = charsets;
  // A failed shuffle changes the status away from kUiOk, which skips runDialog below.
  if ((static_cast<std::uint32_t>(flags) & kShuffleLayout) != 0 && !shuffleLayout(c.slots)) {
    s.status = kUiNotCreated;
  }
  if (s.status == kUiOk) runDialog(kVerifyCodeTemplate, ZQVerifyCodeDlg, nullptr);
  // Cleared after every run, whatever the outcome, so the code never outlives the dialog and
  // shownVerifyCode then reads empty.
  c.charsets = 0;
  brix::secureZero(c.code, sizeof c.code);
  return s.status;
}
