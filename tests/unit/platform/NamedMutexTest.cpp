/*
 * Exercises NamedMutex, a lock shared by every handle opened on one name. It covers repeated
 * acquisition by the owning thread, waits bounded in milliseconds or by kInfinite, release when a
 * handle is destroyed, probe without taking the lock, and the escaped, length-capped lock file
 * path. Competing owners run on other threads through std::async.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/core/NamedMutex.h"

using brix::NamedMutex;
using Clock = std::chrono::steady_clock;

namespace {
long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}
}  // namespace

TEST(NamedMutex, RecursiveForTheOwningThread) {
  auto a = NamedMutex::open("rec");
  auto b = NamedMutex::open("rec");
  ASSERT_TRUE(a && b);
  // Two handles in one thread both acquire, so acquisitions count per thread, not per handle.
  // Probe stays Held until the count falls to zero, and a release beyond that returns false.
  EXPECT_EQ(a->acquire(0), NamedMutex::Acquire::Owned);
  EXPECT_EQ(b->acquire(0), NamedMutex::Acquire::Owned);
  EXPECT_EQ(NamedMutex::probe("rec"), NamedMutex::Probe::Held);
  EXPECT_TRUE(b->release());
  EXPECT_EQ(NamedMutex::probe("rec"), NamedMutex::Probe::Held);  // still one acquisition
  EXPECT_TRUE(a->release());
  EXPECT_FALSE(a->release());
  EXPECT_EQ(NamedMutex::probe("rec"), NamedMutex::Probe::Free);
}

TEST(NamedMutex, AnotherThreadWaitsUpToItsTimeout) {
  auto mine = NamedMutex::open("wait");
  ASSERT_EQ(mine->acquire(0), NamedMutex::Acquire::Owned);

  // .get() waits on the spot, so the other thread's 120 ms try runs while this thread still owns
  // the lock; the 110 ms floor leaves slack under that limit.
  auto busy = std::async(std::launch::async, [] {
    auto other = NamedMutex::open("wait");
    const auto start = Clock::now();
    const auto r = other->acquire(120);
    EXPECT_FALSE(other->release());  // not the owner
    return std::make_pair(r, msSince(start));
  }).get();
  EXPECT_EQ(busy.first, NamedMutex::Acquire::Busy);
  EXPECT_GE(busy.second, 110);

  // A waiter is woken by the release (a wait without a limit: one that is
  // never woken shows as a hung test).
  std::promise<void> waiting;
  auto owned = std::async(std::launch::async, [&waiting] {
    auto other = NamedMutex::open("wait");
    // This is signalled just before the wait begins. The release may still come first, in which
    // case the acquire finds the lock free, so Owned is expected either way.
    waiting.set_value();
    const auto r = other->acquire(NamedMutex::kInfinite);
    EXPECT_TRUE(other->release());
    return r;
  });
  waiting.get_future().wait();
  EXPECT_TRUE(mine->release());
  EXPECT_EQ(owned.get(), NamedMutex::Acquire::Owned);
}

TEST(NamedMutex, ClosingTheHandleGivesTheLockBack) {
  {
    auto m = NamedMutex::open("closed");
    ASSERT_EQ(m->acquire(0), NamedMutex::Acquire::Owned);
    // After two acquisitions the handle goes out of scope and probe reads Free, so destruction
    // drops the whole count, not one.
    ASSERT_EQ(m->acquire(0), NamedMutex::Acquire::Owned);
  }
  EXPECT_EQ(NamedMutex::probe("closed"), NamedMutex::Probe::Free);
  auto other = std::async(std::launch::async, [] {
    auto m = NamedMutex::open("closed");
    return m->acquire(0);
  });
  EXPECT_EQ(other.get(), NamedMutex::Acquire::Owned);
}

TEST(NamedMutex, LockFilesArePrivateAndNamesAreEscaped) {
  const std::string path = NamedMutex::lockPath("Global\\ZQLog");
  // Backslash becomes %5C, slash %2F, percent %25 and newline %0A, and '..' gets a leading %. The
  // suffix is cut at the offset found in the first path, which holds while all names share one
  // folder.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "Global%5CZQLog");
  EXPECT_EQ(NamedMutex::lockPath("a/b%c\n").substr(path.rfind('/') + 1), "a%2Fb%25c%0A");
  EXPECT_EQ(NamedMutex::lockPath("..").substr(path.rfind('/') + 1), "%..");

  auto m = NamedMutex::open("Global\\ZQLog");
  ASSERT_NE(m, nullptr);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Over-long names keep a prefix and get the hash of the whole name.
  const std::string a = NamedMutex::lockPath(std::string(600, 'x') + "a");
  const std::string b = NamedMutex::lockPath(std::string(600, 'x') + "b");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size() - a.rfind('/') - 1, 255u);
  auto longOne = NamedMutex::open(std::string(600, 'x') + "a");
  ASSERT_NE(longOne, nullptr);
  EXPECT_EQ(longOne->acquire(0), NamedMutex::Acquire::Owned);
}

TEST(NamedMutex, ProbeOfANameNobodyCreatedIsFree) {
  EXPECT_EQ(NamedMutex::probe("never-created"), NamedMutex::Probe::Free);
}

TEST(NamedMutex, NoLockWhenTheIpcFolderFailsItsCheck) {
  // An IPC folder that is a link (someone else's folder could stand behind
  // it) keeps no lock files: their holders could be anyone.
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string real = run + "/ipc-real";
  const std::string link = run + "/ipc-link";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string saved = std::getenv("BRIX_IPC_DIR");
  ::setenv("BRIX_IPC_DIR", link.c_str(), 1);
  auto m = NamedMutex::open("behind-a-link");
  const NamedMutex::Probe probe = NamedMutex::probe("behind-a-link");
  const std::string path = NamedMutex::lockPath("behind-a-link");
  ::setenv("BRIX_IPC_DIR", saved.c_str(), 1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(probe, NamedMutex::Probe::Error);
  EXPECT_EQ(path, "");
  struct stat st{};
  EXPECT_NE(::lstat((real + "/locks").c_str(), &st), 0) << "nothing is made behind the link";
}

