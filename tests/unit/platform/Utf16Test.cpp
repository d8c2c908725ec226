#include <gtest/gtest.h>

#include "platform/core/Utf16.h"

using brix::utf16ToUtf8;
using brix::utf8ToUtf16;

TEST(Utf16, RoundTripsBmpAndSupplementaryText) {
  const std::string samples[] = {"", "abc", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x94\x91 key", "caf\xC3\xA9"};
  for (const auto& s : samples) EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s) << s;
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x94\x91"), (std::u16string{0xD83D, 0xDD11}));
}

TEST(Utf16, InvalidInputBecomesReplacementCharacter) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"\xFF", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},              // truncated sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.want);
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

TEST(Utf16, IsUtf8AgreesWithTheRoundTrip) {
  const std::string samples[] = {"",          "abc",          "\xE4\xB8\xAD",     "\xF0\x9F\x94\x91",
                                 "\xEF\xBF\xBD", "\xFF",       "a\xC3",            "\xC0\xAF",
                                 "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "x\x80y"};
  for (const auto& s : samples) EXPECT_EQ(brix::isUtf8(s), utf16ToUtf8(utf8ToUtf16(s)) == s) << s;
}

// ASCII runs are copied a word at a time: characters of every width, and an
// invalid byte, at every position around a word's end convert as they do
// one by one.
TEST(Utf16, EveryWidthAtEveryOffsetOfAnAsciiRun) {
  struct Piece {
    std::string utf8;
    std::u16string utf16;
  };
  const Piece pieces[] = {{"\xC3\xA9", u"\u00E9"},
                          {"\xE4\xB8\xAD", u"\u4E2D"},
                          {"\xF0\x9F\x94\x91", std::u16string{0xD83D, 0xDD11}},
                          {"\xFF", u"\uFFFD"}};
  for (const Piece& p : pieces) {
    for (std::size_t run = 0; run <= 17; ++run) {
      const std::string ascii(run, 'a');
      const std::u16string wide(run, u'a');
      const std::string in = ascii + p.utf8 + ascii + "<tail>";
      const std::u16string want = wide + p.utf16 + wide + u"<tail>";
      EXPECT_EQ(utf8ToUtf16(in), want) << run;
      if (p.utf8 != "\xFF") {
        EXPECT_EQ(utf16ToUtf8(want), in) << run;
      }
    }
  }
  // A lone surrogate after an ASCII run, and one at the very end.
  EXPECT_EQ(utf16ToUtf8(std::u16string(9, u'a') + u'\xD800' + u'b'), std::string(9, 'a') + "\xEF\xBF\xBD" + "b");
  EXPECT_EQ(utf16ToUtf8(std::u16string(8, u'a') + u'\xDBFF'), std::string(8, 'a') + "\xEF\xBF\xBD");
}
