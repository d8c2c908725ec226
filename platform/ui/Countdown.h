#pragma once
// The clock of the windows a person answers: their countdowns and lives.
//
// A countdown is moved on by its window's one-second timer, a second a
// tick. When the environment's BRIX_TEST_DIALOG_CLOCK names a file (a
// test's clock: the whole milliseconds written in it, 0 while it is missing),
// countdowns and the GTK host's dialog lives run on that clock instead, so
// a test's windows wait for the person however slowly the machine runs,
// until the test moves its clock on. Only the process's own environment
// names the file, never a page.
#include <cstdint>
#include <optional>

#include "platform/core/Export.h"

namespace brix::ui {

// The test's dialog clock in milliseconds; nullopt without one.
BRIX_API std::optional<std::int64_t> testDialogClockMs();

class BRIX_API Countdown {
 public:
  // Starts at `seconds`.
  void start(int seconds);
  // One tick of the window's one-second timer: the seconds left now (over
  // at 0 or less).
  int tick();
  int left() const { return left_; }

 private:
  int seconds_ = 0;
  int left_ = 0;
  std::int64_t startMs_ = 0;  // the test's clock at the start
};

}  // namespace brix::ui
