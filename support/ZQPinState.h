#pragma once
// The state of the PIN dialogs (one PIN dialog at a time per module).
#include <atomic>
#include <cstddef>

#include "platform/ui/Host.h"

namespace brix::support {

inline constexpr std::size_t kPinTextSize = 260;  // 259 characters and a terminator

struct PinState {
  int padMode = 0;  // 0 full pad, 1 compact, 2 on-screen keys only, 3 as 0
  char digits[10] = {};
  char letters[26] = {};
  bool upper = false;  // the letters show capitals
  std::atomic<bool> closing{false};
  int hovered = -1;
  char pin[kPinTextSize] = {};
  char16_t title[32] = {};
  char16_t notice[32] = {};
  char16_t ok[8] = {};
  char16_t cancel[8] = {};
  char16_t boxTitle[50] = {};
  char16_t boxLabel[50] = {};
  int maxLength = 0;  // kept from one dialog to the next
};

PinState& pinState();

// Draws the digits 0-9 into `digits` in a uniformly random order (getrandom,
// Fisher-Yates); false, with `digits` unchanged, when no random bytes come.
bool shuffleDigits(char digits[10]);

// Reads the PIN field as 8-bit text (at most 259 characters) into the PIN
// text; no copy is left anywhere else.
void readPinField(brix::ui::Dialog& dialog);

}  // namespace brix::support
