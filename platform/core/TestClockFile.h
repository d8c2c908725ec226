#pragma once
// A clock of a test's own: a file holding a whole number of milliseconds,
// which the test writes to move it. Only the process's own environment
// names the file (BRIX_TEST_GATE_CLOCK, BRIX_TEST_SESSION_CLOCK,
// BRIX_TEST_DIALOG_CLOCK, BRIX_TEST_CARD_CLOCK), never a page; without it the product's clocks
// run on the monotonic clock.
#include <cstdint>
#include <string>

#include "platform/core/Export.h"

namespace brix::testclock {

// The milliseconds written in the file; 0 when it is missing or holds
// anything but a whole number (blanks around it allowed).
BRIX_API std::int64_t fileMs(const std::string& path);

// The file the environment variable names; "" when it is unset or empty.
BRIX_API std::string fileNamedBy(const char* variable);

}  // namespace brix::testclock
