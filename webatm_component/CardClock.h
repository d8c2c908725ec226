#pragma once
// The clock by which a page's hold on the card counts the time since its
// last card step (CardHolders): the monotonic clock; or, for tests, a clock
// that stands still until the test moves it, so that no step of a test
// races the hold's end. When BRIX_TEST_CARD_CLOCK names a file, the clock
// reads the milliseconds written in it (platform/core/TestClockFile.h).
// Only the process's own environment names the file, never a page.
#include <cstdint>

namespace brix::webatm {

std::int64_t cardClockMs();

}  // namespace brix::webatm
