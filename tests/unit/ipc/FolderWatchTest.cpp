// The folder watch the Lock Mode receivers sleep on: what wakes it and what
// does not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/NamedMutex.h"
#include "platform/ipc/FolderWatch.h"
#include "tests/testkit/WaitFor.h"

using brix::ipc::FolderWatch;
namespace fs = std::filesystem;

namespace {

// A fresh folder of the run folder per test.
std::string folder(const char* name) {
  // BRIX_TEST_RUN_DIR must be set. The folder is emptied and made again, so each call, including
  // each loop pass, starts without files left over from earlier cases.
  const std::string dir = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/watch-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Creates the file if it is missing and otherwise just opens and closes it. Nothing is written, so
// an existing file gets only an open and a close.
void touch(const std::string& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

// Long enough for any loaded machine; a watch that misses an event fails
// here rather than hanging.
int longWait() { return static_cast<int>(30000 * brix::testkit::loadFactor()); }

}  // namespace

// Each use must come back as exactly one Change for the watched name. For a new file, the create,
// open and close that touch produces arrive in one wait, and they must still fold into a single
// entry marked replaced.
TEST(FolderWatch, EachUseOfAWatchedFileWakesTheWaitAndNamesIt) {
  struct Case {
    const char* what;
    bool exists;  // the file is there before the watch starts
    std::function<void(const std::string& path)> act;
    bool replaced;
  } cases[] = {
      {"made", false, [](const std::string& p) { touch(p); }, true},
      {"opened and closed", true, [](const std::string& p) { ::close(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); },
       false},
      {"removed", true, [](const std::string& p) { ::unlink(p.c_str()); }, true},
      {"moved onto", true,
       [](const std::string& p) {
         // A new file renamed onto the watched name swaps the file underneath, so the Change is
         // marked replaced, unlike a plain open.
         touch(p + ".new");
         std::rename((p + ".new").c_str(), p.c_str());
       },
       true},
      {"attributes changed", true, [](const std::string& p) { ::chmod(p.c_str(), 0600); }, false},
  };
  for (const Case& c : cases) {
    const std::string dir = folder("use");
    const std::string path = dir + "/lock";
    if (c.exists) touch(path);
    auto watch = FolderWatch::open(dir, {"lock"});
    ASSERT_TRUE(watch) << c.what;
    c.act(path);
    std::vector<FolderWatch::Change> changes;
    ASSERT_EQ(watch->wait(longWait(), changes), FolderWatch::Result::Changed) << c.what;
    ASSERT_EQ(changes.size(), 1u) << c.what;
    EXPECT_EQ(changes[0].name, "lock") << c.what;
    EXPECT_EQ(changes[0].replaced, c.replaced) << c.what;
  }
}

// The create, open, close and unlink of an unlisted name are already queued when the wait starts.
// The 50 ms wait must still time out, and the later wake must list only "mine".
TEST(FolderWatch, OtherFilesOfTheFolderWakeNobody) {
  const std::string dir = folder("others");
  touch(dir + "/mine");
  auto watch = FolderWatch::open(dir, {"mine"});
  ASSERT_TRUE(watch);
  // Queued before the wait: the wait would see them at once.
  touch(dir + "/other");
  ::close(::open((dir + "/other").c_str(), O_RDONLY | O_CLOEXEC));
  ::unlink((dir + "/other").c_str());
  std::vector<FolderWatch::Change> changes;
  EXPECT_EQ(watch->wait(50, changes), FolderWatch::Result::TimedOut);
  ::close(::open((dir + "/mine").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(watch->wait(longWait(), changes), FolderWatch::Result::Changed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "mine");
}

// The name is watched before the file exists. Once it appears, later uses of the new file are
// reported too.
TEST(FolderWatch, AFileMadeAfterTheStartIsWatchedFromThenOn) {
  const std::string dir = folder("later");
  auto watch = FolderWatch::open(dir, {"lock"});
  ASSERT_TRUE(watch);
  touch(dir + "/lock");
  std::vector<FolderWatch::Change> changes;
  ASSERT_EQ(watch->wait(longWait(), changes), FolderWatch::Result::Changed);
  // Drained: the open and close of the new file may come with the creation
  // or after it.
  while (watch->wait(0, changes) == FolderWatch::Result::Changed) {
  }
  // The descriptor is kept open until after the checks, so this wake can come from the open alone.
  // An open alone reports the file as not replaced.
  const int fd = ::open((dir + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(watch->wait(longWait(), changes), FolderWatch::Result::Changed);
  EXPECT_EQ(changes.at(0).name, "lock");
  EXPECT_FALSE(changes.at(0).replaced);
  ::close(fd);
}

// A named mutex taken or given back through a descriptor opened long
// before tells the watch: nothing is opened then.
TEST(FolderWatch, TakingAndGivingBackANamedMutexWakesTheWatchOfItsFile) {
  auto mutex = brix::NamedMutex::open("watched mutex");
  ASSERT_TRUE(mutex);
  const fs::path file = brix::NamedMutex::lockPath("watched mutex");
  auto watch = FolderWatch::open(file.parent_path(), {file.filename().string()});
  ASSERT_TRUE(watch);
  std::vector<FolderWatch::Change> changes;
  ASSERT_EQ(mutex->acquire(0), brix::NamedMutex::Acquire::Owned);
  ASSERT_EQ(watch->wait(longWait(), changes), FolderWatch::Result::Changed);
  EXPECT_EQ(changes.at(0).name, file.filename().string());
  ASSERT_TRUE(mutex->release());
  ASSERT_EQ(watch->wait(longWait(), changes), FolderWatch::Result::Changed);
  EXPECT_EQ(changes.at(0).name, file.filename().string());
}

// A wait of -1 has no limit and ends only on a change or a wake. A wake sent while nobody waits is
// kept for the next wait, but only once: the wait(0) after it times out.
TEST(FolderWatch, WakeEndsAWaitWithoutLimitAndOneCalledBeforeEndsTheNext) {
  const std::string dir = folder("wake");
  auto watch = FolderWatch::open(dir, {"lock"});
  ASSERT_TRUE(watch);
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<FolderWatch::Change> changes;
    return watch->wait(-1, changes);
  });
  watch->wake();
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(longWait())), std::future_status::ready);
  EXPECT_EQ(waiting.get(), FolderWatch::Result::Woken);
  watch->wake();
  std::vector<FolderWatch::Change> changes;
  EXPECT_EQ(watch->wait(-1, changes), FolderWatch::Result::Woken);
  EXPECT_EQ(watch->wait(0, changes), FolderWatch::Result::TimedOut) << "one wake ends one wait";
}

TEST(FolderWatch, TheFolderRemovedOrMovedAwayEndsTheWatch) {
  // The earlier ".moved" folder is removed first so the rename succeeds on every run. Gone is
  // lasting: a second wait with a zero limit reports it again at once.
  for (const bool moved : {false, true}) {
    const std::string dir = folder("gone");
    touch(dir + "/lock");
    auto watch = FolderWatch::open(dir, {"lock"});
    ASSERT_TRUE(watch);
    if (moved) {
      fs::remove_all(dir + ".moved");
      fs::rename(dir, dir + ".moved");
    } else {
      fs::remove_all(dir);
    }
    std::vector<FolderWatch::Change> changes;
    EXPECT_EQ(watch->wait(longWait(), changes), FolderWatch::Result::Gone) << moved;
    EXPECT_EQ(watch->wait(0, changes), FolderWatch::Result::Gone) << moved;
  }
}

// Both a path that does not exist and a path to a regular file make open return an empty result.
TEST(FolderWatch, AMissingFolderOrAFileIsRefused) {
  const std::string dir = folder("refused");
  EXPECT_FALSE(FolderWatch::open(dir + "/missing", {"lock"}));
  touch(dir + "/file");
  EXPECT_FALSE(FolderWatch::open(dir + "/file", {"lock"}));
}
