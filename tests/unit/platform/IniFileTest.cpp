/*
 * Checks the ini reader's lookup rules and the text file helpers against files written into the
 * run folder named by BRIX_TEST_RUN_DIR. Each lookup case starts from a stale output string and
 * compares both the return code and the output, so the table also fixes what readValue leaves
 * behind on a miss. The last test plants a FIFO and uses /dev/null to show that append, readAll
 * and LineReader each refuse anything but a regular file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/core/IniFile.h"
#include "platform/core/TextFile.h"

using brix::ini::readValue;

namespace {

// Binary mode keeps the CRLF endings exactly as given. The unnamed stream is flushed and closed at
// the end of its statement, so the file is complete when the path is returned. BRIX_TEST_RUN_DIR
// must be set.
std::string writeIni(const std::string& name, const std::string& text) {
  const std::string path = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace

TEST(IniFile, LookupRules) {
  const std::string path = writeIni("a.ini",
                                    "; settings\r\n"
                                    "[Other]\r\n"
                                    "Log Level=9\r\n"
                                    "  [ BrixWebATM ]  \r\n"
                                    "; Log Level=1\r\n"
                                    "log file=/var/x.log\r\n"
                                    "Quoted= \"a b\" \r\n"
                                    "Single='x'y'\r\n"
                                    "Half=\"abc\r\n"
                                    "Spaced =1\r\n"
                                    "Empty=\r\n"
                                    "Long=0123456789abcdef\r\n"
                                    "[]\r\n"
                                    "After=1\r\n");
  // capacity is the room readValue may use, and one place of it goes to a terminator: Long's 16
  // characters fit in 17 and give 0, while 16 keeps 15 of them and gives 104.
  struct Case {
    const char* section;
    const char* key;
    std::size_t capacity;
    int rc;
    const char* value;
  } cases[] = {
      {"brixwebatm", "Log File", 256, 0, "/var/x.log"},  // case-insensitive, CRLF dropped
      {"BrixWebATM", "Log Level", 16, 103, ""},          // comment and other section ignored
      {"BrixWebATM", "Quoted", 16, 0, "a b"},
      {"BrixWebATM", "Single", 16, 0, "x'y"},             // up to the last quote
      {"BrixWebATM", "Half", 16, 0, "\"abc"},             // no closing quote: unchanged
      {"BrixWebATM", "Spaced", 16, 103, ""},              // no blank before '='
      {"BrixWebATM", "Empty", 16, 0, ""},
      {"BrixWebATM", "Long", 17, 0, "0123456789abcdef"},
      {"BrixWebATM", "Long", 16, 104, "0123456789abcde"},
      {"BrixWebATM", "After", 16, 103, ""},               // an empty header ends the section
      {"Missing", "Log File", 16, 102, ""},
  };
  for (const auto& c : cases) {
    // Starting from "stale" shows that each miss and each cut value overwrites the output rather
    // than leaving it as it was.
    std::string out = "stale";
    EXPECT_EQ(readValue(path, c.section, c.key, c.capacity, out), c.rc) << c.section << "/" << c.key;
    EXPECT_EQ(out, c.value) << c.section << "/" << c.key;
  }
  std::string out;
  // A path with no file behind it gives its own code, 101.
  EXPECT_EQ(readValue(path + ".none", "Other", "Log Level", 16, out), 101);
}

TEST(IniFile, LongLinesAreReadWhole) {
  const std::string path = writeIni("long.ini", "[S]\nK=" + std::string(300, 'v') + "\nX=1\n");
  std::string out;
  // The 300-character value is cut to 255 in a buffer of 256. The next key is still found, so the
  // rest of the long line is skipped rather than read as a line of its own.
  EXPECT_EQ(readValue(path, "S", "K", 256, out), 104);
  EXPECT_EQ(out, std::string(255, 'v'));
  EXPECT_EQ(readValue(path, "S", "X", 16, out), 0);
  EXPECT_EQ(out, "1");
}

// Log, ini and settings files are regular files only: a FIFO (or a device)
// planted at their name is refused at once, never waited on.
TEST(TextFile, NonRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/planted.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    EXPECT_FALSE(brix::textfile::append(path, "line\n")) << path;
    std::string out;
    EXPECT_FALSE(brix::textfile::readAll(path, out)) << path;
    brix::textfile::LineReader reader;
    EXPECT_FALSE(reader.open(path)) << path;
  }
  const std::string file = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/regular.log";
  EXPECT_TRUE(brix::textfile::append(file, "line\n"));
  std::string out;
  ASSERT_TRUE(brix::textfile::readAll(file, out));
  EXPECT_EQ(out, "line\n");
}
