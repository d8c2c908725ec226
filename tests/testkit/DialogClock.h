#pragma once
// The dialog clock of a test (BRIX_TEST_DIALOG_CLOCK, platform/ui/Countdown.h):
// the countdowns and lives of the windows a person answers run on it and
// stand still until the test moves it, so no step of a test races them
// however slowly the machine runs. holdDialogClock() sets it at 0 and names
// it in this process's environment: call it before the first window, or
// before starting a program that shows them.
#include <cstdint>
#include <string>

#include "tests/testkit/HeldClock.h"

namespace brix::testkit {

inline std::string dialogClockFile() { return heldClockFile("dialog-clock"); }

// Moves the clock to `ms`.
inline bool setDialogClock(std::int64_t ms) { return setHeldClock(dialogClockFile(), ms); }

inline bool holdDialogClock() { return holdClock("BRIX_TEST_DIALOG_CLOCK", "dialog-clock"); }

}  // namespace brix::testkit
