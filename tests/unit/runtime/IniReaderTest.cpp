#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/ZQLog.h"

namespace rt = brix::rt;

namespace {

std::string runDir() { return std::getenv("BRIX_TEST_RUN_DIR"); }

std::string writeFile(const std::string& name, const std::string& content) {
  const std::string path = runDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

const char* const kIni =
    "; settings written on Windows\r\n"
    "[Other]\r\n"
    "Log File=/other.log\r\n"
    "  [  brixlumacrest  ]  \r\n"
    "Log File =/blank-before-equals\r\n"
    "  ; Log Level=9\r\n"
    "   Log File=/var/log/app.log\r\n"
    "Quoted=  \"a value \"  \r\n"
    "Single='x'\r\n"
    "OpenQuote= \"abc\r\n"
    "Blanks=  v  \r\n"
    "Empty=\r\n"
    "Exact=123456789\r\n"
    "Junk=" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "Hidden=/evil\r\n"
    "[]\r\n"
    "After=1\r\n";

struct IniCase {
  const char* section;
  const char* key;
  int size;
  int result;
  const char* value;
};

}  // namespace

TEST(IniReader, LooksUpKeysAsTheLogSettingsNeed) {
  const std::string ini = writeFile("reader.ini", kIni);
  const IniCase cases[] = {
      // Header with blanks inside the brackets and in another case.
      {"BrixLumacrest", "Log File", 128, 0, "/var/log/app.log"},
      {"Other", "log file", 128, 0, "/other.log"},
      // Comment lines are skipped, not read as keys.
      {"BrixLumacrest", "Log Level", 16, 103, ""},
      {"BrixLumacrest", "Quoted", 64, 0, "a value "},
      {"BrixLumacrest", "Single", 64, 0, "x"},
      {"BrixLumacrest", "OpenQuote", 64, 0, " \"abc"},
      {"BrixLumacrest", "Blanks", 64, 0, "  v  "},
      {"BrixLumacrest", "Empty", 64, 0, ""},
      // Exactly size - 1 characters fit; one more is cut and reported.
      {"BrixLumacrest", "Exact", 10, 0, "123456789"},
      {"BrixLumacrest", "Exact", 9, 104, "12345678"},
      // A long line is read whole: its tail is no key of its own.
      {"BrixLumacrest", "Hidden", 128, 103, ""},
      {"BrixLumacrest", "Junk", 128, 104, nullptr},
      // A key behind the next section header (an empty one included).
      {"BrixLumacrest", "After", 16, 103, ""},
      {"Missing", "Log File", 16, 102, ""},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    char buf[256];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(rt::readIniValue(c.section, c.key, buf, c.size, ini.c_str()), c.result);
    if (c.value != nullptr) {
      EXPECT_STREQ(buf, c.value);
    }
  }
}

TEST(IniReader, KeyWithBlankBeforeEqualsDoesNotMatch) {
  const std::string ini = writeFile("blank.ini", "[S]\nLog File =/a\n");
  char buf[64];
  EXPECT_EQ(rt::readIniValue("S", "Log File", buf, sizeof buf, ini.c_str()), 103);
}

TEST(IniReader, ALineEndsAtANulByte) {
  // Found by fuzzing: the bytes behind a NUL made a fitting value "too long".
  const std::string ini = writeFile("nul.ini", std::string("[S]\nK=ab\0cdef\nL=1\n", 18));
  char buf[3];
  EXPECT_EQ(rt::readIniValue("S", "K", buf, sizeof buf, ini.c_str()), 0);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(rt::readIniValue("S", "L", buf, sizeof buf, ini.c_str()), 0);
}

TEST(IniReader, MissingFileAndNullPath) {
  char buf[16] = "old";
  EXPECT_EQ(rt::readIniValue("S", "K", buf, sizeof buf, (runDir() + "/none.ini").c_str()), 101);
  EXPECT_EQ(rt::readIniValue("S", "K", buf, sizeof buf, nullptr), 101);
}

TEST(IniReader, RefusesSymlinkedIni) {
  const std::string target = writeFile("target.ini", "[S]\nK=v\n");
  const std::string link = runDir() + "/link.ini";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  char buf[16];
  EXPECT_EQ(rt::readIniValue("S", "K", buf, sizeof buf, link.c_str()), 101);
}
