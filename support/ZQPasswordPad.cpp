// The PIN pad (template 28000): shuffled digit keys, letter keys in
// typewriter rows, new layout, Caps Lock and backspace keys, all drawn by
// the dialog.
#include <cstring>

#include "platform/core/Wipe.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogState.h"
#include "support/ZQLog.h"
#include "support/ZQPinState.h"

namespace brix::support {

namespace {

namespace ui = brix::ui;

// Text ids of the pad's title and the Caps Lock notice, in the field order traditional,
// simplified, japanese, english.
constexpr TextIds kPadTitle{51000, 51010, 51030, 51020};
constexpr TextIds kCapsNotice{51001, 51011, 51031, 51021};

// The Caps Lock watcher polls on this timer of the pad.
constexpr std::uint32_t kCapsTimer = 1;
constexpr std::uint32_t kCapsPollMs = 200;

constexpr std::u16string_view kKeyFace = u"新細明體";
constexpr int kBig5Charset = 136;
constexpr std::uint32_t kWhite = ui::rgbColour(255, 255, 255);
constexpr std::uint32_t kBlack = ui::rgbColour(0, 0, 0);
constexpr std::uint32_t kHoverRed = ui::rgbColour(250, 0, 0);
constexpr std::uint32_t kNoticeColour = ui::rgbColour(250, 250, 250);
constexpr ui::Rect kNoticeBox{12, 20, 160, 20};
constexpr std::uint32_t kLabelFormat = ui::kTextCenter | ui::kTextVCenter | ui::kTextSingleLine;

// Digit keys run from kIdFirstDigit up to kIdFirstLetter, then letter keys through kIdLastKey, so
// a key's offset from its first id indexes digits or letters.
bool isDigitKey(int id) { return id >= kIdFirstDigit && id < kIdFirstLetter; }
bool isLetterKey(int id) { return id >= kIdFirstLetter && id <= kIdLastKey; }

void assignLetters(PinState& p) {
  for (int i = 0; i < 26; ++i) p.letters[i] = static_cast<char>((p.upper ? 'A' : 'a') + i);
}

void setUpper(PinState& p, bool upper) {
  p.upper = upper;
  assignLetters(p);
}

// Inserts the key's character at the caret, or in place of the selection.
void insertKey(ui::Dialog& d, char key) {
  PinState& p = pinState();
  ui::Selection sel = d.selection(kIdPinEdit);
  if (sel.start > sel.end) std::swap(sel.start, sel.end);
  // With a length limit, a caret or selection that starts at or past it takes no character: for
  // maxLength 6 and the caret at 6, the key is ignored.
  if (p.maxLength > 0 && sel.start >= static_cast<std::size_t>(p.maxLength)) return;
  const char16_t ch = static_cast<unsigned char>(key);
  if (sel.start != sel.end) {
    d.replaceSelection(kIdPinEdit, std::u16string_view(&ch, 1));
    return;
  }
  // The buffer has one slot beyond the kPinTextSize that copyText is given, for the new character:
  // with caret 2, the tail from slot 2 moves one to the right and the text grows to n + 1.
  char16_t text[kPinTextSize + 1];
  const std::size_t n = d.copyText(kIdPinEdit, text, kPinTextSize);
  const std::size_t caret = sel.start < n ? sel.start : n;
  std::memmove(text + caret + 1, text + caret, (n - caret) * sizeof(char16_t));
  text[caret] = ch;
  d.setText(kIdPinEdit, std::u16string_view(text, n + 1));
  d.setSelection(kIdPinEdit, ui::Selection{caret + 1, caret + 1});
  secureZero(text, sizeof(text));
}

// Removes the character before the caret, or the selection.
void backspace(ui::Dialog& d) {
  ui::Selection sel = d.selection(kIdPinEdit);
  if (sel.start > sel.end) std::swap(sel.start, sel.end);
  if (sel.start != sel.end) {
    d.replaceSelection(kIdPinEdit, u"");
    return;
  }
  char16_t text[kPinTextSize];
  const std::size_t n = d.copyText(kIdPinEdit, text, kPinTextSize);
  const std::size_t caret = sel.start < n ? sel.start : n;
  // At caret 0 nothing lies before the caret, so the field is left as it is; with caret 3 the tail
  // shifts left onto slot 2 and the caret moves to 2.
  if (caret > 0) {
    std::memmove(text + caret - 1, text + caret, (n - caret) * sizeof(char16_t));
    d.setText(kIdPinEdit, std::u16string_view(text, n - 1));
    d.setSelection(kIdPinEdit, ui::Selection{caret - 1, caret - 1});
  }
  secureZero(text, sizeof(text));
}

bool newLayout() {
  PinState& p = pinState();
  // shuffleDigits fails when it gets no random bytes; the letters are then not reassigned and
  // false is returned.
  if (!shuffleDigits(p.digits)) {
    ZQLOG(ZQLOG_ERROR, "no random bytes for the digit keys");
    return false;
  }
  assignLetters(p);
  return true;
}

// One poll of the Caps Lock watcher: while the key is held every poll
// flips the letters; otherwise the letters follow the Caps Lock state.
void ZQCapsLockWatcher(ui::Dialog& d) {
  PinState& p = pinState();
  // Once OK, Cancel, Close or Destroy has set closing, the next tick stops the timer instead of
  // changing a pad that is ending.
  if (p.closing.load()) {
    d.killTimer(kCapsTimer);
    return;
  }
  ui::KeyState& keys = ui::host().keyState();
  if (keys.capsLockDown()) {
    setUpper(p, !p.upper);
    d.invalidate(0);
  } else if (keys.capsLockOn() != p.upper) {
    setUpper(p, keys.capsLockOn());
    d.invalidate(0);
  }
}

// The hovered key is drawn in red.
void ZQKeypadButtonProc(ui::Dialog& d, const ui::Message& m) {
  PinState& p = pinState();
  const int id = static_cast<int>(m.w);
  if (id < kIdFirstDigit || id > kIdLastKey) return;
  if (m.code == ui::MsgCode::MouseMove) {
    // Moving within the same key repaints nothing; moving onto a new key also repaints the old
    // one, so its red label turns back.
    if (p.hovered == id) return;
    const int before = p.hovered;
    p.hovered = id;
    if (before != -1) d.invalidate(before);
  } else if (p.hovered == id) {
    p.hovered = -1;
  }
  d.invalidate(id);
}

// Owner-draw of one key: its bitmap from the dialog's resources, then a centred label for OK,
// Cancel, digits and letters. In mode 1, digit and letter keys are not drawn; a missing bitmap
// skips only the face.
void ZQDrawPasswdDlgItem(ui::Dialog& d, const ui::Message& m) {
  PinState& p = pinState();
  const int id = static_cast<int>(m.w);
  ui::Canvas& canvas = *m.canvas;
  const ui::ResourceModule& res = d.resources();
  const ui::Font font{kKeyFace, 15, 400, 0, kBig5Charset};
  auto face = [&](int bitmapId) {
    if (const ui::Bitmap* b = res.findBitmap(bitmapId)) canvas.drawBitmap(*b, m.rect);
  };
  auto label = [&](std::u16string_view text, std::uint32_t colour) {
    canvas.drawText(m.rect, text, font, colour, kLabelFormat);
  };
  if (id == kIdOk) {
    face(kBmpOkKey);
    label(p.ok, kWhite);
  } else if (id == kIdCancel) {
    face(kBmpCancelKey);
    label(p.cancel, kWhite);
  } else if (id == kIdNewLayout) {
    face(kBmpNewLayoutKey);
  } else if (id == kIdCapsLock) {
    face(kBmpCapsLockKey);
  } else if (id == kIdBackspace) {
    face(kBmpBackspaceKey);
  } else if (p.padMode != 1 && isDigitKey(id)) {
    face(kBmpDigitKey);
    const char16_t c = static_cast<unsigned char>(p.digits[id - kIdFirstDigit]);
    label(std::u16string_view(&c, 1), id == p.hovered ? kHoverRed : kWhite);
  } else if (p.padMode != 1 && isLetterKey(id)) {
    face(kBmpLetterKey);
    const char16_t c = static_cast<unsigned char>(p.letters[id - kIdFirstLetter]);
    label(std::u16string_view(&c, 1), id == p.hovered ? kHoverRed : kBlack);
  }
}

void paintPad(ui::Dialog& d, const ui::Message& m) {
  PinState& p = pinState();
  // Mode 1 paints the compact background and any other mode the full one. The notice appears only
  // while Caps Lock is on, so the whole pad must repaint when it changes.
  if (const ui::Bitmap* b = d.resources().findBitmap(p.padMode == 1 ? kBmpCompactPad : kBmpFullPad)) {
    m.canvas->drawBitmap(*b, m.rect);
  }
  if (ui::host().keyState().capsLockOn()) {
    const ui::Font font{kKeyFace, 15, 400, 0, kBig5Charset};
    m.canvas->drawText(kNoticeBox, p.notice, font, kNoticeColour, ui::kTextVCenter | ui::kTextSingleLine);
  }
}

std::intptr_t initPad(ui::Dialog& d) {
  PinState& p = pinState();
  loadText(kPadTitle, p.title, std::size(p.title));
  loadText(kCapsNotice, p.notice, std::size(p.notice));
  loadText(kOkText, p.ok, std::size(p.ok));
  loadText(kCancelText, p.cancel, std::size(p.cancel));
  d.setTitle(p.title);
  // The letters show the Caps Lock state from the start.
  p.upper = ui::host().keyState().capsLockOn();
  // The layout is shuffled before any window setup; on failure the dialog ends with -1 and never
  // shows.
  if (!newLayout()) {
    d.end(-1);  // no shuffled pad, no pad
    return 0;
  }
  // Mode 1 halves the client height and hides the digit keys; mode 2 makes the field read-only, so
  // only the on-screen keys enter the PIN.
  if (p.padMode == 1) {
    const ui::Rect client = d.clientRect();
    d.resizeClient(client.w, client.h / 2);
    for (int id = kIdFirstDigit; id < kIdFirstLetter; ++id) d.setVisible(id, false);
  } else if (p.padMode == 2) {
    d.setReadOnly(kIdPinEdit, true);
  }
  if (p.maxLength > 0) d.setLimit(kIdPinEdit, static_cast<std::size_t>(p.maxLength));
  UI_CenterWindow(&d);
  d.setTopmost(true);
  d.setFocus(kIdPinEdit);
  d.setPasswordChar(kIdPinEdit, u'*');
  p.hovered = -1;
  // Hover and closing are reset for this pad; a closing flag left true by an earlier pad would
  // kill the new timer on its first tick.
  p.closing = false;
  // Mode 2 runs no Caps Lock watcher, so its letters keep the case read at init.
  if (p.padMode != 2) d.setTimer(kCapsTimer, kCapsPollMs);
  return 0;
}

}  // namespace

}  // namespace brix::support

using namespace brix::support;
namespace ui = brix::ui;

// OK and Cancel set closing before ending, so that a timer tick still queued stops the watcher. OK
// reads the field before it records status 0 for the end step.
extern "C" std::intptr_t ZQPasswordPad(ui::Dialog& d, const ui::Message& m) {
  PinState& p = pinState();
  switch (m.code) {
    case ui::MsgCode::Init:
      return initPad(d);
    case ui::MsgCode::Command: {
      const int id = static_cast<int>(m.w);
      if (id == kIdOk) {
        p.closing = true;
        readPinField(d);
        uiState().status = kUiOk;
        d.end(0);
      } else if (id == kIdCancel) {
        p.closing = true;
        uiState().status = kUiCancelled;
        d.end(kUiCancelled);
      } else if (isDigitKey(id) || isLetterKey(id)) {
        insertKey(d, isDigitKey(id) ? p.digits[id - kIdFirstDigit] : p.letters[id - kIdFirstLetter]);
        d.setFocus(kIdPinEdit);
      } else if (id == kIdBackspace) {
        backspace(d);
        d.setFocus(kIdPinEdit);
      } else if (id == kIdNewLayout) {
        // A failed reshuffle here is only logged by newLayout; unlike at init, the pad stays open.
        newLayout();
        d.invalidate(0);
      } else if (id == kIdCapsLock) {
        // Only the host's Caps Lock state is toggled; the watcher's next tick brings the letters
        // into line.
        ui::host().keyState().toggleCapsLock();
      }
      return 1;
    }
    case ui::MsgCode::Close:
      p.closing = true;
      uiState().status = kUiCancelled;
      d.end(kUiCancelled);
      return 1;
    case ui::MsgCode::Timer:
      if (m.w == kCapsTimer) ZQCapsLockWatcher(d);
      return 1;
    case ui::MsgCode::Paint:
      paintPad(d, m);
      return 1;
    case ui::MsgCode::DrawItem:
      ZQDrawPasswdDlgItem(d, m);
      return 1;
    case ui::MsgCode::MouseMove:
    case ui::MsgCode::MouseLeave:
      ZQKeypadButtonProc(d, m);
      return 1;
    case ui::MsgCode::ActivateApp:
      d.invalidate(0);
      return 1;
    case ui::MsgCode::CtlColor:
      // In mode 2 the read-only PIN field is given white through the kColourSet flag; other
      // controls keep the host's colours.
      if (p.padMode == 2 && m.w == kIdPinEdit) return ui::kColourSet | kWhite;
      return 0;
    case ui::MsgCode::Destroy:
      p.closing = true;
      d.killTimer(kCapsTimer);
      return 0;
    default:
      return 0;
  }
}
