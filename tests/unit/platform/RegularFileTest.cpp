// Files that must be regular files of their own: whatever else stands at
// the name is refused at once, never waited on (a FIFO with no writer would
// hold an open for ever), with a cause that names what it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/RegularFile.h"
#include "platform/core/TextFile.h"

namespace fs = std::filesystem;

namespace {

TEST(RegularFile, WhatIsNoRegularFileIsRefusedAtOnce) {
  const std::string dir = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/regular-file";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir + "/file") << "text\n";
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(dir + "/file", dir + "/link");
  fs::create_directory(dir + "/folder");
  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opened
    const char* words;
  } const cases[] = {
      {dir + "/file", O_RDONLY, 0, ""},
      {dir + "/file", O_WRONLY | O_APPEND, 0, ""},
      {dir + "/fifo", O_RDONLY, brix::kNotRegularFile, "not a regular file (a FIFO, a device or a socket)"},
      {dir + "/fifo", O_WRONLY, ENXIO, "No such device or address (ENXIO)"},  // no reader: refused by open
      {"/dev/null", O_RDONLY, brix::kNotRegularFile, "not a regular file (a FIFO, a device or a socket)"},
      {dir + "/link", O_RDONLY, ELOOP, "Too many levels of symbolic links (ELOOP)"},
      {dir + "/folder", O_RDONLY, EISDIR, "Is a directory (EISDIR)"},
      {dir + "/missing", O_RDONLY, ENOENT, "No such file or directory (ENOENT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const brix::UniqueFd fd = brix::openRegularFile(c.path, c.flags);
    EXPECT_EQ(fd.ok(), c.error == 0);
    if (c.error == 0) {
      // Reads and writes of the file block as usual.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
      continue;
    }
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(brix::regularFileErrorText(c.error), c.words);
  }
  // The text files' readers refuse the same way.
  std::string text;
  EXPECT_TRUE(brix::textfile::readAll(dir + "/file", text));
  EXPECT_EQ(text, "text\n");
  EXPECT_FALSE(brix::textfile::readAll(dir + "/fifo", text));
  EXPECT_FALSE(brix::textfile::append(dir + "/fifo", "line\n"));
  fs::remove_all(dir);
}

}  // namespace
