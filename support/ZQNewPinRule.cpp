// The rule a new PIN must pass.
#include <cstring>

#include "support/ZQDialogState.h"

namespace {

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Six equal characters, six each one code above the one before, or
// "567890" (the digit row of a keyboard).
bool isForbiddenRun(const char* w) {
  bool equal = true;
  bool ascending = true;
  for (int k = 1; k < 6; ++k) {
    equal = equal && w[k] == w[0];
    ascending = ascending && w[k] == w[k - 1] + 1;
  }
  return equal || ascending || std::memcmp(w, "567890", 6) == 0;
}

}  // namespace

extern "C" int ZQCheckNewPIN(const char* pin) {
  using brix::support::kUiBadPin;
  if (pin == nullptr) return kUiBadPin;
  const std::size_t length = std::strlen(pin);
  if (length < 6 || length > 20) return kUiBadPin;
  for (std::size_t i = 0; i < length; ++i) {
    if (!isAsciiAlnum(pin[i])) return kUiBadPin;
  }
  for (std::size_t i = 0; i + 6 <= length; ++i) {
    if (isForbiddenRun(pin + i)) return kUiBadPin;
  }
  return 0;
}
