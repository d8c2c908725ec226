/*
 * Reads a test clock's milliseconds from a file named by an environment variable; anything but one
 * non-negative whole number between blanks counts as 0.
 */
#include "platform/core/TestClockFile.h"

#include <charconv>
#include <cstdlib>

#include "platform/core/TextFile.h"

namespace brix::testclock {

std::int64_t fileMs(const std::string& path) {
  std::string text;
  if (!textfile::readAll(path, text)) return 0;
  const std::size_t from = text.find_first_not_of(" \t\r\n");
  const std::size_t to = text.find_last_not_of(" \t\r\n");
  if (from == std::string::npos) return 0;
  std::int64_t ms = 0;
  // Parsing ends at the last non-blank, so trailing blanks pass while "12 34" fails the at == end
  // test.
  const char* end = text.data() + to + 1;
  const auto [at, error] = std::from_chars(text.data() + from, end, ms);
  return error == std::errc() && at == end && ms >= 0 ? ms : 0;
}

std::string fileNamedBy(const char* variable) {
  const char* path = std::getenv(variable);
  return path != nullptr ? path : "";
}

}  // namespace brix::testclock
