/*
 * Moves a countdown on by one second per tick, or, when a test's dialog clock exists, sets it from
 * the whole seconds that clock has moved since start.
 */
#include "platform/ui/Countdown.h"

#include <string>

#include "platform/core/TestClockFile.h"

namespace brix::ui {

std::optional<std::int64_t> testDialogClockMs() {
  static const std::string file = testclock::fileNamedBy("BRIX_TEST_DIALOG_CLOCK");
  if (file.empty()) return std::nullopt;
  return testclock::fileMs(file);
}

void Countdown::start(int seconds) {
  seconds_ = left_ = seconds;
  startMs_ = testDialogClockMs().value_or(0);
}

int Countdown::tick() {
  if (const std::optional<std::int64_t> now = testDialogClockMs()) {
    // A clock behind the start counts as 0 seconds; for example start 1000, now 3500, 30 seconds
    // gives passed 2 and left 28.
    const std::int64_t passed = *now > startMs_ ? (*now - startMs_) / 1000 : 0;
    left_ = passed < seconds_ ? seconds_ - static_cast<int>(passed) : 0;
  } else {
    --left_;
  }
  return left_;
}

}  // namespace brix::ui
