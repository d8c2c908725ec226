#pragma once
// The dialog clock of a test (BRIX_TEST_DIALOG_CLOCK, platform/ui/Countdown.h):
// the countdowns and lives of the windows a person answers run on it and
// stand still until the test moves it, so no step of a test races them
// however slowly the machine runs. holdDialogClock() sets it at 0 and names
// it in this process's environment: call it before the first window, or
// before starting a program that shows them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace brix::testkit {

inline std::string dialogClockFile() {
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  return std::string(run != nullptr ? run : ".") + "/dialog-clock";
}

// Moves the clock to `ms`; the file is replaced whole, never read half
// written.
inline bool setDialogClock(std::int64_t ms) {
  const std::string file = dialogClockFile();
  {
    std::ofstream out(file + ".new", std::ios::trunc);
    out << ms << '\n';
    if (!out.flush()) return false;
  }
  return std::rename((file + ".new").c_str(), file.c_str()) == 0;
}

inline bool holdDialogClock() {
  return setDialogClock(0) && ::setenv("BRIX_TEST_DIALOG_CLOCK", dialogClockFile().c_str(), 1) == 0;
}

}  // namespace brix::testkit
