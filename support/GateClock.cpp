/*
 * Chooses the gate clock once: the test clock file name is read on the first call and kept for the
 * life of the process.
 */
#include "support/GateClock.h"

#include <string>

#include "platform/core/GateAnswerLimit.h"
#include "platform/core/TestClockFile.h"

namespace brix::support {

std::int64_t gateClockMs() {
  static const std::string testClock = testclock::fileNamedBy("BRIX_TEST_GATE_CLOCK");
  return testClock.empty() ? monotonicMs() : testclock::fileMs(testClock);
}

}  // namespace brix::support
