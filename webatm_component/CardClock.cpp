/*
 * Gives the card clock in milliseconds; the test file's name is looked up once, on the first call,
 * and an empty name selects the monotonic clock.
 */
#include "webatm_component/CardClock.h"

#include <string>

#include "platform/core/GateAnswerLimit.h"
#include "platform/core/TestClockFile.h"

namespace brix::webatm {

std::int64_t cardClockMs() {
  static const std::string testClock = testclock::fileNamedBy("BRIX_TEST_CARD_CLOCK");
  return testClock.empty() ? monotonicMs() : testclock::fileMs(testClock);
}

}  // namespace brix::webatm
