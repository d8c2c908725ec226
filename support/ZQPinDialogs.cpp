// The PIN request: dispatch to the callback or a built-in dialog, and the
// steps around every built-in PIN dialog.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/codepage/CodePage.h"
#include "platform/core/Random.h"
#include "platform/core/Wipe.h"
#include "platform/ui/DialogTurn.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogState.h"
#include "support/ZQLog.h"
#include "support/ZQPinState.h"

namespace brix::support {

// One PinState is shared by every PIN dialog of the process and is built on the first call.
// UI_PasswdDlgEnd wipes each request's values.
PinState& pinState() {
  static PinState state;
  return state;
}

bool shuffleDigits(char digits[10]) {
  char order[10];
  for (int i = 0; i < 10; ++i) order[i] = static_cast<char>('0' + i);
  // Fisher-Yates from the top: position i swaps with a uniformly drawn position in 0..i, so every
  // order of the ten digits is equally likely.
  for (int i = 9; i > 0; --i) {
    // A uniform index in 0..i: draws at or above the largest multiple of
    // i + 1 that fits a byte are drawn again.
    const unsigned bound = 256u - 256u % static_cast<unsigned>(i + 1);
    unsigned char r = 0;
    do {
      if (!randomBytes(&r, 1)) return false;
    } while (r >= bound);
    // For i = 9 the bound is 256 - 6 = 250, so draws 0..249 are kept and r % 10 reaches each index
    // from exactly 25 values.
    std::swap(order[i], order[r % (i + 1)]);
  }
  // The digits are written only after every draw has succeeded, so a failed draw leaves the
  // caller's digits as they were.
  std::memcpy(digits, order, sizeof(order));
  return true;
}

void readPinField(ui::Dialog& dialog) {
  PinState& p = pinState();
  char16_t wide[kPinTextSize];
  const std::size_t n = dialog.copyText(kIdPinEdit, wide, kPinTextSize);
  std::size_t out = 0;
  // ASCII units are copied as they are, and any other character goes through the ANSI code page
  // one at a time. out stays at most 259, so the terminator always fits.
  for (std::size_t i = 0; i < n && out < kPinTextSize - 1;) {
    const char16_t c = wide[i];
    if (c < 0x80) {
      p.pin[out++] = static_cast<char>(c);
      ++i;
      continue;
    }
    // A high surrogate followed by another unit is converted together with it as one character. A
    // high surrogate in the last unit is converted alone.
    const std::size_t units = (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) ? 2 : 1;
    std::optional<std::string> bytes = codepage::fromUtf16(codepage::kAcp, std::u16string_view(wide + i, units));
    i += units;
    if (!bytes) continue;
    if (out + bytes->size() <= kPinTextSize - 1) {
      std::memcpy(p.pin + out, bytes->data(), bytes->size());
      out += bytes->size();
    } else {
      // A character whose bytes do not fit ends the read, because out now fails the loop test.
      // None of its bytes are written.
      out = kPinTextSize - 1;
    }
    // The converted bytes and, below, the wide buffer are both wiped, so the PIN text remains only
    // in PinState.
    secureZero(bytes->data(), bytes->size());
  }
  p.pin[out] = 0;
  secureZero(wide, sizeof(wide));
}

namespace {

// Holds the dialog turn for the whole Begin, run and End sequence; without the turn nothing starts
// and kUiNotCreated is returned. The dialog runs only when Begin leaves the status OK, but End
// always runs to check, hand out and wipe the PIN.
int runPinDialog(int flags, char** pin, int templateId, ui::Proc proc) {
  const SiteDialogTurn turn;
  if (!dialogTurnHeld(turn)) return kUiNotCreated;
  UI_PasswdDlgBegin(flags);
  if (uiState().status == kUiOk) runDialog(templateId, proc, nullptr);
  return UI_PasswdDlgEnd(flags, pin);
}

}  // namespace

}  // namespace brix::support

using namespace brix::support;

// A null callback is refused. UI_PasswdDlgEnd clears the stored callback, so it serves until a PIN
// dialog ends.
extern "C" int UI_SetPasswdDlgProc(UI_PasswdDlgProc callback) {
  if (callback == nullptr) return storeStatus(kUiMissingArgument);
  uiState().pinCallback = callback;
  return storeStatus(kUiOk);
}

// Zero and negative lengths are stored as 0.
extern "C" void UI_SetPasswdMaxLength(int length) { pinState().maxLength = length > 0 ? length : 0; }

extern "C" int UI_PasswdDlgBegin(int flags) {
  beginDialog();
  PinState& p = pinState();
  // Without keys only, the mode is 1 when compact and 0 otherwise; keys only turns these into 3
  // and 2.
  p.padMode = (flags & ZQ_PIN_COMPACT) != 0 ? 1 : 0;
  if ((flags & ZQ_PIN_KEYS_ONLY) != 0) p.padMode = (flags & ZQ_PIN_COMPACT) != 0 ? 3 : 2;
  return uiState().status;
}

extern "C" int UI_PasswdDlgEnd(int flags, char** pin) {
  UiState& s = uiState();
  PinState& p = pinState();
  int status = s.status;
  if (status == kUiOk) {
    // An empty PIN is rejected first. Under the new-PIN rule, the result of ZQCheckNewPIN becomes
    // the status.
    if (p.pin[0] == 0) {
      status = kUiBadPin;
    } else if ((flags & ZQ_PIN_NEW_RULE) != 0) {
      status = ZQCheckNewPIN(p.pin);
    }
  }
  if (status == kUiOk) {
    if (pin == nullptr) {
      status = kUiMissingArgument;
    } else {
      // The caller receives a malloc'd copy that includes the terminator and must free it. On any
      // failure *pin is left untouched.
      const std::size_t size = std::strlen(p.pin) + 1;
      char* copy = static_cast<char*>(std::malloc(size));
      if (copy == nullptr) {
        status = kUiNoMemory;
      } else {
        std::memcpy(copy, p.pin, size);
        *pin = copy;
      }
    }
  }
  ZQLOG(ZQLOG_DEBUG, "PIN dialog ended with %d, PIN length %zu", status, std::strlen(p.pin));
  // Nothing of this request stays behind; only the pad's maximum length
  // is kept for later dialogs.
  brix::secureZero(p.pin, sizeof(p.pin));
  brix::secureZero(p.title, sizeof(p.title));
  brix::secureZero(p.notice, sizeof(p.notice));
  brix::secureZero(p.ok, sizeof(p.ok));
  brix::secureZero(p.cancel, sizeof(p.cancel));
  brix::secureZero(p.boxTitle, sizeof(p.boxTitle));
  brix::secureZero(p.boxLabel, sizeof(p.boxLabel));
  brix::secureZero(p.digits, sizeof(p.digits));
  p.padMode = 0;
  p.hovered = -1;
  s.pinCallback = nullptr;
  s.status = status;
  return status;
}

extern "C" int UI_PasswdPadDlg(int flags, char** pin) {
  return runPinDialog(flags, pin, kPadTemplate, &ZQPasswordPad);
}

extern "C" int UI_PasswdPlainDlg(int flags, char** pin) {
  return runPinDialog(flags, pin, kPasswordTemplate, &ZQPasswordDlg);
}

extern "C" int UI_PasswdDlg(int flags, int choice, char** pin) {
  UiState& s = uiState();
  // The callback installed for this request, read before any wait for
  // another dialog (whose end removes the one installed for it).
  const UI_PasswdDlgProc callback = s.pinCallback.load();
  const SiteDialogTurn turn;
  if (!dialogTurnHeld(turn)) return kUiNotCreated;
  s.status = kUiNotCreated;
  // An installed callback takes the whole request. Otherwise bit 2 of choice selects the plain
  // dialog, and any other choice selects the pad.
  if (callback != nullptr) return callback(flags, pin);
  if ((choice & 2) != 0) return UI_PasswdPlainDlg(flags, pin);
  return UI_PasswdPadDlg(flags, pin);
}
