#include <gtest/gtest.h>

#include <string_view>

#include "platform/core/AsciiCase.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Zero-terminated texts order exactly as their views do: case ignored, a
// text that begins another comes first, bytes above 127 after ASCII.
TEST(AsciiCase, TextsOrderAsTheirViews) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"", "", 0},         {"", "a", -1},        {"abc", "ABC", 0},      {"Echo", "echo", 0},
      {"ab", "abc", -1},   {"abd", "ABC", 1},    {"a_b", "aB", -1},      {"Z", "a", 1},
      {"[", "a", -1},      {"\xe4", "z", 1},     {"key_", "KEY", 1},     {"result", "Result ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(sign(brix::asciiCaseCompare(c.a, c.b)), c.expected);
    EXPECT_EQ(sign(brix::asciiCaseCompare(c.b, c.a)), -c.expected);
    EXPECT_EQ(sign(brix::asciiCaseCompare(std::string_view(c.a), std::string_view(c.b))), c.expected);
    EXPECT_EQ(brix::asciiCaseEqual(c.a, c.b), c.expected == 0);
  }
}

}  // namespace
