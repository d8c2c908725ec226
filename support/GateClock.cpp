#include "support/GateClock.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/core/GateAnswerLimit.h"
#include "platform/core/TextFile.h"

namespace brix::support {
namespace {

// The milliseconds written in the test's clock file; 0 when it holds no
// whole number (blanks around it allowed).
std::int64_t fileClockMs(const std::string& path) {
  std::string text;
  if (!textfile::readAll(path, text)) return 0;
  const std::size_t from = text.find_first_not_of(" \t\r\n");
  const std::size_t to = text.find_last_not_of(" \t\r\n");
  if (from == std::string::npos) return 0;
  std::int64_t ms = 0;
  const char* end = text.data() + to + 1;
  const auto [at, error] = std::from_chars(text.data() + from, end, ms);
  return error == std::errc() && at == end && ms >= 0 ? ms : 0;
}

}  // namespace

std::int64_t gateClockMs() {
  static const char* const testClock = std::getenv("BRIX_TEST_GATE_CLOCK");
  if (testClock == nullptr || *testClock == '\0') return monotonicMs();
  return fileClockMs(testClock);
}

}  // namespace brix::support
