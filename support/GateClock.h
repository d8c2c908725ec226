#pragma once
// The clock by which the limit on wrong challenge answers counts its waits
// (GateAnswerCheck): the monotonic clock; or, for tests, a clock that stands
// still until the test moves it, so that no step of a test races a wait of
// the limit. When BRIX_TEST_GATE_CLOCK names a file, the clock reads the
// milliseconds written in it (a whole number; a file that is missing or
// holds anything else reads as 0). Only the process's own environment names
// the file, never a page.
#include <cstdint>

namespace brix::support {

std::int64_t gateClockMs();

}  // namespace brix::support
