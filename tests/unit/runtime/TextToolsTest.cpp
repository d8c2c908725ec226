/*
 * Tests the text and file helpers: copying into fixed buffers, owned Text and WideText
 * allocations, replacing, splitting, padding, lower-casing, JSON lookup, folder paths under the
 * run folder, reading files, and conversion between UTF-8 and Bstr. str and wstr turn an owned
 * result into a string and map null to "<null>", so a missing result shows up in the assertion
 * instead of being dereferenced.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/Tool.h"

namespace rt = brix::rt;

namespace {
std::string str(const rt::Text& t) { return t ? std::string(t.get()) : std::string("<null>"); }
std::u16string wstr(const rt::WideText& t) { return t ? std::u16string(t.get()) : std::u16string(u"<null>"); }
}  // namespace

// copyToBuffer writes at most size-1 characters plus a terminator, so four bytes keep "012". A
// null source leaves the buffer untouched.
TEST(TextTools, CopyToBufferCutsAndAlwaysTerminates) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  rt::copyToBuffer(buf, sizeof buf, "0123456789");
  EXPECT_STREQ(buf, "012");
  rt::copyToBuffer(buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "012");
  rt::copyToBuffer(buf, sizeof buf, "a");
  EXPECT_STREQ(buf, "a");

  // The wide form counts char16_t units: three hold two characters and the terminator.
  char16_t wbuf[3];
  rt::copyWideToBuffer(wbuf, 3, u"wide");
  EXPECT_EQ(std::u16string(wbuf), u"wi");
}

// Two 300-unit appends would pass kWideTextBuffer, so the text stops one unit short of it, leaving
// room for the terminator.
TEST(TextTools, AppendWideTextStopsAtTheBufferEnd) {
  std::vector<char16_t> buf(rt::kWideTextBuffer, u'\0');
  const std::u16string chunk(300, u'a');
  rt::appendWideText(buf.data(), chunk.c_str());
  rt::appendWideText(buf.data(), chunk.c_str());
  EXPECT_EQ(std::u16string(buf.data()).size(), rt::kWideTextBuffer - 1);
}

// The duplicated source is handed to takeToBuffer and not released by the test. It is cut to the
// buffer like copyToBuffer, and a null leaves the old content.
TEST(TextTools, TakeToBufferTakesTheSource) {
  char buf[4] = "old";
  rt::takeToBuffer(buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "old");
  rt::takeToBuffer(buf, sizeof buf, rt::duplicateString("123456"));
  EXPECT_STREQ(buf, "123");
  char16_t wbuf[8];
  rt::takeWideToBuffer(wbuf, 8, rt::duplicateWideString(u"pin"));
  EXPECT_EQ(std::u16string(wbuf), u"pin");
}

// Zero and 0x80000000 bytes are refused with null, and an accepted block comes back zero-filled.
TEST(TextTools, AllocationLimits) {
  EXPECT_EQ(rt::allocateBuffer(0), nullptr);
  EXPECT_EQ(rt::allocateBuffer(0x80000000u), nullptr);
  rt::Text block = rt::allocateBuffer(8);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block.get()[i], 0);
  EXPECT_EQ(rt::duplicateString(nullptr), nullptr);
  EXPECT_EQ(rt::duplicateWideString(nullptr), nullptr);
  EXPECT_EQ(wstr(rt::duplicateWideString(u"abc")), u"abc");
}

// Matches are replaced left to right without overlap: "aaaa" with "aa" gives "bb", and "aaa" gives
// "xyz" plus the leftover "a". A null replacement deletes the match, and an empty pattern returns
// a copy.
TEST(TextTools, ReplaceString) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } const cases[] = {
      {"a*b*c", "*", "\\", "a\\b\\c"},
      {"aaaa", "aa", "b", "bb"},          // non-overlapping, left to right
      {"aaa", "aa", "xyz", "xyza"},       // grows
      {"x==LumacrestSlash==y", "==LumacrestSlash==", "\\", "x\\y"},
      {"abc", "d", "e", "abc"},
      {"abc", "b", nullptr, "ac"},        // NULL replacement is empty
      {"abc", "", "x", "abc"},            // empty pattern: a copy
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(str(rt::replaceString(c.text, c.pattern, c.replacement)), c.expected);
  EXPECT_EQ(rt::replaceString(nullptr, "a", "b"), nullptr);
}

TEST(TextTools, RemoveExeExtension) {
  EXPECT_EQ(wstr(rt::removeExeExtension(u"C:/p/BrixLumacrest.exe")), u"C:/p/BrixLumacrest");
  // Every ".exe" is removed wherever it occurs, but the match is case sensitive, so ".EXE" stays.
  EXPECT_EQ(wstr(rt::removeExeExtension(u"a.exe b.EXE c.exe")), u"a b.EXE c");
}

TEST(TextTools, RightAlignText) {
  // The default width is 16 filled with spaces, so "abc" gets 13. Text longer than the width is
  // returned whole, not cut.
  EXPECT_EQ(str(rt::rightAlignText("abc")), std::string(13, ' ') + "abc");
  EXPECT_EQ(str(rt::rightAlignText("", 4, '0')), "0000");
  EXPECT_EQ(str(rt::rightAlignText("5f3", 6, '0')), "0005f3");
  EXPECT_EQ(str(rt::rightAlignText("0123456789abcdefXY")), "0123456789abcdefXY");  // longer: whole
  EXPECT_EQ(rt::rightAlignText(nullptr), nullptr);
}

TEST(TextTools, GenerateSessionId) {
  for (int i = 0; i < 20; ++i) {
    // An id is eight characters from 0-9 and A-Z followed by "_SID".
    const std::string id = str(rt::generateSessionId());
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.substr(8), "_SID");
    for (char c : id.substr(0, 8)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << id;
  }
  EXPECT_NE(str(rt::generateSessionId()), str(rt::generateSessionId()));
}

TEST(TextTools, PrefixSubstringAndLowerCase) {
  // hasPrefix takes the prefix first and compares with case: a null prefix matches, a null text
  // doesn't.
  EXPECT_TRUE(rt::hasPrefix(nullptr, "abc"));
  EXPECT_FALSE(rt::hasPrefix("a", nullptr));
  EXPECT_TRUE(rt::hasPrefix("localhost:", "localhost:56356"));
  EXPECT_FALSE(rt::hasPrefix("Localhost:", "localhost:56356"));
  EXPECT_FALSE(rt::hasPrefix("abcd", "abc"));

  // subString takes [start, end). Equal bounds give "", while reversed or past-the-end bounds give
  // null.
  EXPECT_EQ(str(rt::subString("0123456789", 3, 7)), "3456");
  EXPECT_EQ(str(rt::subString("0123", 2, 2)), "");
  EXPECT_EQ(rt::subString("0123", 3, 2), nullptr);
  EXPECT_EQ(rt::subString("0123", 2, 5), nullptr);  // past the end

  // Only ASCII letters are lowered; the bytes of a multibyte UTF-8 character are left as they are.
  EXPECT_EQ(str(rt::toLowerString("AbC-\xc3\x84Z")), "abc-\xc3\x84z");  // ASCII letters only
  EXPECT_EQ(rt::toLowerString(nullptr), nullptr);
}

// Every separator splits, so leading, trailing and doubled separators give empty parts. An empty
// text or empty separator gives no parts at all, not one empty part.
TEST(TextTools, SplitString) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> parts;
  } const cases[] = {
      {"abc", ",", {"abc"}},
      {",", ",", {"", ""}},
      {"a,b,", ",", {"a", "b", ""}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a\r\nb", "\r\n", {"a", "b"}},
      {"", ",", {}},
      {"abc", "", {}},
  };
  for (const Case& c : cases) {
    const auto parts = rt::splitString(c.text, c.sep);
    std::vector<std::string> got;
    for (const auto& p : parts) got.push_back(str(p));
    EXPECT_EQ(got, c.parts) << c.text;
  }
  EXPECT_TRUE(rt::splitString(nullptr, ",").empty());
  EXPECT_TRUE(rt::splitString("a", nullptr).empty());
}

TEST(TextTools, GetJsonValue) {
  const char* json =
      R"({"From":"BrixMonitor","to":"BrixLumacrest.exe","Message":"say \"hi\"","TimeValue":"  1f","N":12})";
  // Keys match regardless of case, escaped quotes come back unescaped, and a value's leading
  // spaces and a bare number come back as text.
  EXPECT_EQ(str(rt::getJsonValue(json, "from")), "BrixMonitor");
  EXPECT_EQ(str(rt::getJsonValue(json, "TO")), "BrixLumacrest.exe");
  EXPECT_EQ(str(rt::getJsonValue(json, "Message")), "say \"hi\"");
  EXPECT_EQ(str(rt::getJsonValue(json, "TimeValue")), "  1f");
  EXPECT_EQ(str(rt::getJsonValue(json, "n")), "12");
  EXPECT_EQ(rt::getJsonValue(json, "HashValue"), nullptr);
  EXPECT_EQ(rt::getJsonValue("{\"a\":", "a"), nullptr);  // malformed
  EXPECT_EQ(rt::getJsonValue(nullptr, "a"), nullptr);

  // Forty pairs make 81 tokens (the object, 40 keys, 40 values), over the 64-token limit, so even
  // the first key isn't found.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  big += "}";
  EXPECT_EQ(rt::getJsonValue(big.c_str(), "k0"), nullptr);  // more than 64 tokens
}

TEST(TextTools, FilesAndFolders) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::u16string urun(run.begin(), run.end());
  // The folders resolve under BRIX_TEST_RUN_DIR: temp with a trailing slash, windows without one.
  // The copy path lies under data and is remembered by getCopyPath, and a null name gives data
  // itself.
  EXPECT_EQ(wstr(rt::getUserTempPath()), urun + u"/temp/");
  EXPECT_EQ(wstr(rt::getWindowsPath()), urun + u"/windows");
  EXPECT_EQ(wstr(rt::getCopyPath("BrixLumacrest")), urun + u"/data/BrixLumacrest");
  EXPECT_EQ(rt::rememberedCopyPath(), urun + u"/data/BrixLumacrest");
  EXPECT_EQ(wstr(rt::getCopyPath(nullptr)), urun + u"/data");
  EXPECT_FALSE(wstr(rt::getExecutePath()).empty());
  EXPECT_FALSE(wstr(rt::getWindowsUserName()).empty());

  const std::string file = run + "/two-lines.txt";
  const std::string line(600, 'a');
  std::ofstream(file, std::ios::binary) << line << "\r\n" << line;
  const std::u16string ufile(file.begin(), file.end());
  // CR LF comes back as LF, and a 600-character line is read whole.
  EXPECT_EQ(str(rt::readTextFile(ufile.c_str())), line + "\n" + line);
  std::ofstream(run + "/empty.txt");
  // An empty file gives null, the same as a missing file.
  EXPECT_EQ(rt::readTextFile((urun + u"/empty.txt").c_str()), nullptr);
  EXPECT_EQ(rt::readTextFile((urun + u"/missing.txt").c_str()), nullptr);
  EXPECT_EQ(rt::readTextFile(nullptr), nullptr);

  struct Case {
    std::u16string path;
    bool exists;
  } const cases[] = {
      {ufile, true}, {urun, true}, {urun + u"/missing.txt", false}, {urun + u"/missing/x.txt", false},
      {ufile + u"/below-a-file", false},
  };
  // A path below a regular file counts as missing.
  for (const Case& c : cases) EXPECT_EQ(rt::isFileExist(c.path.c_str()), c.exists);
  EXPECT_FALSE(rt::isFileExist(nullptr));
  // Present but unreadable still counts as present.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  EXPECT_TRUE(rt::isFileExist(ufile.c_str()));
}

TEST(TextTools, BstrConversions) {
  namespace ole = brix::ole;
  const char* chinese = "\xe4\xb8\xad\xe6\x96\x87 ok";
  // utf8ToBstr converts exactly length bytes, which is why "abcdef" with 3 gives "abc". bstrToUtf8
  // uses the stored length, so an embedded NUL is kept and a terminator follows it.
  ole::Bstr b = rt::utf8ToBstr(chinese, std::strlen(chinese));
  ASSERT_FALSE(b.isNull());
  EXPECT_EQ(std::u16string(b.view()), u"\u4e2d\u6587 ok");
  EXPECT_EQ(str(rt::bstrToUtf8(b)), chinese);

  // The stored length counts, not the first NUL.
  ole::Bstr withNul = ole::Bstr::fromUtf16(std::u16string_view(u"a\0b", 3));
  rt::Text t = rt::bstrToUtf8(withNul);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::memcmp(t.get(), "a\0b\0", 4), 0);

  // Only `length` bytes are taken.
  EXPECT_EQ(std::u16string(rt::utf8ToBstr("abcdef", 3).view()), u"abc");
  EXPECT_TRUE(rt::utf8ToBstr(nullptr, 3).isNull());
  EXPECT_EQ(rt::bstrToUtf8(ole::Bstr()), nullptr);

  ole::Bstr filled;
  // A null text leaves the Bstr null, while "" gives a non-null empty Bstr.
  rt::makeBstr(filled, "pin");
  EXPECT_EQ(std::u16string(filled.view()), u"pin");
  rt::makeBstr(filled, nullptr);
  EXPECT_TRUE(filled.isNull());
  rt::makeBstr(filled, "");
  EXPECT_FALSE(filled.isNull());
  EXPECT_EQ(str(rt::bstrToUtf8(filled)), "");
}
