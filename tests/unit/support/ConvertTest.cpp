/*
 * Checks the code-page conversion functions against the system iconv command, which turns each
 * UTF-8 sample into the expected code-page bytes. Each sample is taken to UTF-16, then to the
 * narrow page and back, and into a BSTR, with lengths and terminators compared at each step. The
 * other tests pin down the null returns for bad input, the replacement and strict modes of the
 * codepage layer, how code page 0 follows the BRIX_ACP setting, and two small utility functions.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "support/ZQConvert.h"
#include "support/ZQUtil.h"

namespace cp = brix::codepage;

namespace {

// The iconv command as the independent oracle: UTF-8 text -> code page bytes.
std::string iconvCommand(const std::string& toCharset, const std::string& utf8) {
  // The text goes through a file in the run folder, so the shell command carries only the quoted
  // file name. iconv's output is then read from the pipe.
  const std::string in = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/iconv.in";
  std::ofstream(in, std::ios::binary) << utf8;
  const std::string cmd = "iconv -f UTF-8 -t " + toCharset + " '" + in + "'";
  // pclose is the deleter, so the pipe is closed and the child reaped when the pointer leaves
  // scope.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Deleter for the buffers the conversion functions return, which are released with free.
struct Free {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

TEST(Convert, AgreesWithIconvForEachCodePage) {
  struct {
    int codePage;
    const char* charset;
    const char* utf8;
  } cases[] = {
      {950, "CP950", "中文測試：臺灣銀行 ABC 123"},
      {936, "CP936", "中文测试：中国银行 ABC 123"},
      {932, "CP932", "日本語テスト：ｶﾀｶﾅ ABC 123"},
  };
  for (const auto& c : cases) {
    const std::string expected = iconvCommand(c.charset, c.utf8);
    ASSERT_FALSE(expected.empty()) << c.charset;
    const std::u16string wide = brix::utf8ToUtf16(c.utf8);

    // -7 is a sentinel that a passing conversion must overwrite with the byte count. The count
    // leaves out the terminator.
    int outLength = -7;
    std::unique_ptr<char, Free> narrow(ZQWideToMultiByte(c.codePage, wide.c_str(), -1, &outLength));
    ASSERT_NE(narrow, nullptr) << c.charset;
    EXPECT_EQ(std::string(narrow.get()), expected) << c.charset;
    EXPECT_EQ(outLength, static_cast<int>(expected.size())) << c.charset;

    // An explicit count converts just those characters, without a terminator.
    std::unique_ptr<char, Free> counted(
        ZQWideToMultiByte(c.codePage, wide.c_str(), static_cast<int>(wide.size()), &outLength));
    // Only the length of the counted result is checked. The buffer is not compared as a string.
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(outLength, static_cast<int>(expected.size())) << c.charset;

    int wideLength = -7;
    std::unique_ptr<char16_t, Free> back(
        ZQMultiByteToWide(c.codePage, expected.data(), static_cast<int>(expected.size()), &wideLength));
    ASSERT_NE(back, nullptr) << c.charset;
    // wideLength counts the characters without a terminator, yet the buffer still holds one at
    // that index, as the next check reads.
    EXPECT_EQ(std::u16string(back.get(), static_cast<std::size_t>(wideLength)), wide) << c.charset;
    EXPECT_EQ(back.get()[wideLength], u'\0');

    // Bstr owns the returned string, and bstrView exposes its characters for the comparison.
    brix::ole::Bstr bstr(ZQMultiByteToBSTR(c.codePage, expected.data(), static_cast<int>(expected.size())));
    ASSERT_NE(bstr.get(), nullptr) << c.charset;
    EXPECT_EQ(brix::ole::bstrView(bstr.get()), wide) << c.charset;
  }
}

TEST(Convert, LengthsTerminatorsAndFailures) {
  int n = -7;
  // -1 counts the terminator on the way to wide text.
  std::unique_ptr<char16_t, Free> w(ZQMultiByteToWide(65001, "ab", -1, &n));
  ASSERT_NE(w, nullptr);
  // 'ab' with -1 reports 3: two characters plus the counted terminator.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::u16string(w.get()), u"ab");

  // ...and not on the way back.
  std::unique_ptr<char, Free> empty(ZQWideToMultiByte(65001, u"", -1, &n));
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty.get(), "");
  EXPECT_EQ(n, 0);

  n = -7;
  // A zero count, a null text and code page 1252 each give null. resolve returns 0 for 1252, as
  // checked below.
  EXPECT_EQ(ZQWideToMultiByte(65001, u"", 0, &n), nullptr);
  EXPECT_EQ(ZQWideToMultiByte(65001, nullptr, -1, &n), nullptr);
  EXPECT_EQ(ZQMultiByteToWide(65001, nullptr, -1, &n), nullptr);
  EXPECT_EQ(ZQMultiByteToWide(65001, "x", 0, &n), nullptr);
  EXPECT_EQ(ZQMultiByteToWide(1252, "x", 1, &n), nullptr);
  EXPECT_EQ(ZQWideToMultiByte(1252, u"x", 1, &n), nullptr);
  EXPECT_EQ(n, -7);  // untouched by failures

  // A BSTR holds exactly the converted characters; an empty text gives an
  // empty BSTR, a null text or a bad page none.
  brix::ole::Bstr empty16(ZQMultiByteToBSTR(950, "", 0));
  ASSERT_NE(empty16.get(), nullptr);
  EXPECT_EQ(brix::ole::SysStringLen(empty16.get()), 0u);
  EXPECT_EQ(ZQMultiByteToBSTR(950, nullptr, 3), nullptr);
  EXPECT_EQ(ZQMultiByteToBSTR(1252, "abc", 3), nullptr);
  // With a count of 3, only the first three of the six bytes are converted.
  brix::ole::Bstr part(ZQMultiByteToBSTR(65001, "abcdef", 3));
  EXPECT_EQ(brix::ole::bstrView(part.get()), u"abc");
}

TEST(CodePage, ReplacementAndStrictMode) {
  // A character the page lacks becomes '?' (Hangul in Big5), a broken byte
  // pair too; the strict mode fails instead.
  EXPECT_EQ(cp::fromUtf16(950, u"a\uD55Cb"), "a?b");
  EXPECT_EQ(cp::fromUtf16(950, u"a\U0001F600b"), "a?b");  // one '?' for a surrogate pair
  EXPECT_EQ(cp::fromUtf16(950, std::u16string{u'a', char16_t(0xD800), u'b'}), "a?b");
  EXPECT_EQ(cp::fromUtf16(950, u"a\uD55Cb", cp::Mode::Strict), std::nullopt);
  // A byte cut off at the end becomes '?' in code page 950. UTF-8 (65001) turns a bad byte into
  // U+FFFD instead.
  EXPECT_EQ(cp::toUtf16(950, "a\x81"), u"a?");
  EXPECT_EQ(cp::toUtf16(950, "a\x81", cp::Mode::Strict), std::nullopt);
  EXPECT_EQ(cp::toUtf16(65001, "a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(cp::toUtf16(65001, "a\xFF", cp::Mode::Strict), std::nullopt);
  // A lone low surrogate fails in strict mode.
  EXPECT_EQ(cp::fromUtf16(65001, std::u16string{u'a', char16_t(0xDC00)}, cp::Mode::Strict), std::nullopt);
  EXPECT_EQ(cp::resolve(1252), 0);
}

// CP_ACP follows BRIX_ACP (unset here, 936 in a second run), else 950.
TEST(CodePage, AnsiCodePageFromSetting) {
  const char* setting = std::getenv("BRIX_ACP");
  // When BRIX_ACP is unset, code page 0 resolves to 950. Otherwise atoi reads the setting.
  const int expected = setting != nullptr ? std::atoi(setting) : 950;
  const char* charset = expected == 936 ? "CP936" : "CP950";
  EXPECT_EQ(cp::resolve(0), expected);
  int n = 0;
  std::unique_ptr<char, Free> acp(ZQWideToMultiByte(0, u"中文", -1, &n));
  ASSERT_NE(acp, nullptr);
  EXPECT_EQ(std::string(acp.get()), iconvCommand(charset, "中文"));
}

TEST(ZQUtil, PathSeparatorAndPlatform) {
  // A slash, a backslash or a null text each give 5005, while a dot is allowed.
  EXPECT_EQ(ZQCheckNoPathSeparator("a/b"), 5005);
  EXPECT_EQ(ZQCheckNoPathSeparator("a\\b"), 5005);
  EXPECT_EQ(ZQCheckNoPathSeparator("a.b"), 0);
  EXPECT_EQ(ZQCheckNoPathSeparator(nullptr), 5005);
  int platform = 0;
  EXPECT_EQ(ZQGetOSPlatform(&platform), 0);
  EXPECT_EQ(platform, 2);
}
