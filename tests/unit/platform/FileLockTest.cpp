// Locks beside the data: two holders exclude each other (also within one
// process), the lock goes with its holder, and a link planted at the lock's
// name is not followed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/core/FileLock.h"

namespace fs = std::filesystem;

namespace {

TEST(FileLock, HoldersExcludeEachOtherAndALinkIsNotFollowed) {
  const std::string dir = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/file-lock";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/data.lock";
  brix::FileLock first;
  ASSERT_EQ(first.acquire(path), 0);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  brix::FileLock second;
  EXPECT_EQ(second.tryAcquire(path), EWOULDBLOCK);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_EQ(second.tryAcquire(path), 0);
  {
    brix::FileLock third;
    EXPECT_EQ(third.tryAcquire(path), EWOULDBLOCK);
  }
  second.release();

  fs::create_symlink(dir + "/elsewhere", dir + "/linked.lock");
  brix::FileLock linked;
  EXPECT_EQ(linked.acquire(dir + "/linked.lock"), ELOOP);
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
}

}  // namespace
