/*
 * Tests the number helpers: decimal and hex parsing to int, and version comparison. Each
 * conversion sets a per-thread code that lastConvertCode and isLastConvertError report, so every
 * check reads them right after its own call.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/Tool.h"

namespace rt = brix::rt;

TEST(Numbers, StringToLong) {
  // With digitsOnly the whole text must be an optional minus and digits. Otherwise leading spaces,
  // a plus sign and trailing text are accepted. Values outside int give 0 with code 61003 in both
  // modes; a null gives 61004. The minimum is written as -2147483647 - 1 because 2147483648
  // doesn't fit an int literal.
  struct Case {
    const char* text;
    bool digitsOnly;
    int value;
    int code;
  } const cases[] = {
      {"-12", true, -12, 0},
      {"2147483647", true, 2147483647, 0},
      {"-2147483648", true, -2147483647 - 1, 0},
      {"1-2", true, 0, 61003},
      {"12a", true, 0, 61003},
      {" 12", true, 0, 61003},
      {"", true, 0, 61003},
      {"-", true, 0, 61003},
      {" 12abc", false, 12, 0},
      {"+7", false, 7, 0},
      {"abc", false, 0, 61003},
      {"99999999999", false, 0, 61003},
      {"2147483648", true, 0, 61003},
      {nullptr, false, 0, 61004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "<null>");
    EXPECT_EQ(rt::stringToLong(c.text, c.digitsOnly), c.value);
    EXPECT_EQ(rt::lastConvertCode(), c.code);
    EXPECT_EQ(rt::isLastConvertError(), c.code != 0);
  }
}

// An optional 0x is allowed, parsing stops at the first non-hex character ("12g" gives 0x12 with
// no error), and values above 0x7fffffff are refused.
TEST(Numbers, HexToLong) {
  struct Case {
    const char* text;
    int value;
    int code;
  } const cases[] = {
      {"ff", 255, 0}, {"0x1F", 31, 0}, {"7fffffff", 0x7fffffff, 0}, {"zz", 0, 61003},
      {"80000000", 0, 61003}, {"12g", 0x12, 0}, {nullptr, 0, 61004},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt::hexToLong(c.text), c.value);
    EXPECT_EQ(rt::lastConvertCode(), c.code);
  }
}

TEST(Numbers, ConversionCodeBelongsToTheCallingThread) {
  rt::stringToLong("bad", false);
  // The worker's successful conversion leaves the main thread's error code in place.
  std::thread([] { rt::stringToLong("5", false); }).join();
  EXPECT_TRUE(rt::isLastConvertError());
}

// Fields compare as numbers, so 22 beats 3 and 2 loses to 10. Spaces are ignored and a comma
// counts as a dot. An extra field gives 3, differing non-numeric fields give 2, an empty field
// gives 61005 and a null gives 61001.
TEST(Numbers, CompareVersion) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } const cases[] = {
      {"1.0.22", "1.0.3", 1},
      {"1.0.3", "1.0.22", -1},
      {"1.0.22.0804", "1.0.22.0804", 0},
      {"1.2", "1.2.0", 3},
      {"1..2", "1.0.2", 61005},
      {"1.0.2", "1.0.", 61005},
      {"1.a", "1.a", 0},
      {"1.a", "1.b", 2},
      {"1.2", "1.b", 2},
      {"1, 2", "1.2", 0},
      {" 1 . 0 ", "1,0", 0},
      {"", "", 0},
      {"2", "10", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(rt::compareVersion(c.a, c.b), c.result) << c.a << " vs " << c.b;
  EXPECT_EQ(rt::compareVersion(nullptr, "1"), 61001);
  EXPECT_EQ(rt::compareVersion("1", nullptr), 61001);
}
