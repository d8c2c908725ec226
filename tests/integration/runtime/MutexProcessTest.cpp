// Named mutexes between processes, and descriptors of spawned children.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "ChildProcess.h"
#include "platform/core/Folders.h"
#include "platform/core/NamedMutex.h"
#include "platform/core/Process.h"
#include "platform/core/Utf16.h"
#include "runtime/Tool.h"
#include "tests/testkit/LoopbackListener.h"

namespace rt = brix::rt;
using brix::NamedMutex;

namespace {
// Probes the mutex named by the current user's name, an underscore and `name`, so for user u and
// "LumacrestWorker" the probed name is "u_LumacrestWorker"; the tests compare this probe with what
// rt::getMutexLock reports for the bare name.
NamedMutex::Probe probeUserLock(const std::string& name) {
  return NamedMutex::probe(brix::folders::userName() + "_" + name);
}
}  // namespace

TEST(MutexProcesses, AnotherProcessSeesTheLockHeld) {
  auto holder = itest::Child::start({itest::probePath(), "lock", "BrixLumacrestWatchdog"});
  // Reading "owned" first makes sure the child holds the lock before any probe, so the checks
  // below cannot run ahead of it.
  ASSERT_EQ(holder.readLine(), "owned");

  EXPECT_EQ(probeUserLock("BrixLumacrestWatchdog"), NamedMutex::Probe::Held);
  EXPECT_EQ(rt::getMutexLock(u"BrixLumacrestWatchdog", 0), nullptr);
  const auto start = std::chrono::steady_clock::now();
  // A 150 ms timeout must really wait before giving up; the lower bound of 140 ms leaves room for
  // clock granularity.
  EXPECT_EQ(rt::getMutexLock(u"BrixLumacrestWatchdog", 150), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));

  // A waiter gets it once the holder lets go.
  std::thread release([&holder] { holder.closeInput(); });
  auto mine = rt::getMutexLock(u"BrixLumacrestWatchdog", 10000);
  release.join();
  EXPECT_NE(mine, nullptr);
  EXPECT_EQ(holder.wait(), 0);

  // While we hold it, the other process is refused.
  auto refused = itest::Child::start({itest::probePath(), "lock", "BrixLumacrestWatchdog"});
  // With the lock now held here, a new holder child reports "busy" and exits with 1.
  EXPECT_EQ(refused.readLine(), "busy");
  EXPECT_EQ(refused.wait(), 1);
}

TEST(MutexProcesses, TheKernelFreesADeadHoldersLock) {
  auto holder = itest::Child::start({itest::probePath(), "lock", "LumacrestWorker"});
  ASSERT_EQ(holder.readLine(), "owned");
  EXPECT_EQ(rt::getMutexLock(u"LumacrestWorker", 0), nullptr);
  holder.kill9();
  // A child killed by SIGKILL is reported as 128 plus the signal number; the lock must then be
  // free without any release by the holder.
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  EXPECT_EQ(probeUserLock("LumacrestWorker"), NamedMutex::Probe::Free);
  EXPECT_NE(rt::getMutexLock(u"LumacrestWorker", 0), nullptr);
}

TEST(MutexProcesses, SpawnedChildrenHoldNoDescriptorButTheStandardThree) {
  // Descriptors that would leak without closing: a held lock, and a file
  // and a pipe opened without O_CLOEXEC.
  auto lock = rt::getMutexLock(u"BrixLumacrestMonitor.exe", 0);
  ASSERT_NE(lock, nullptr);
  const int file = ::open("/dev/null", O_RDONLY);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  const std::u16string fdsCmd = brix::utf8ToUtf16(itest::probePath() + " fds");
  // The probe's "fds" mode runs through hideWaitCommand; an exit code of 0 is taken as the child
  // having inherited none of the open lock, file or pipe descriptors.
  EXPECT_EQ(rt::hideWaitCommand(fdsCmd.c_str(), false), 0);

  // A long-lived child must not keep the lock alive after we let it go.
  const pid_t sleeper = brix::process::spawnDetached("sleep 30");
  ASSERT_GT(sleeper, 0);
  lock->release();
  lock.reset();
  EXPECT_EQ(probeUserLock("BrixLumacrestMonitor.exe"), NamedMutex::Probe::Free);
  EXPECT_TRUE(brix::process::killProcess(sleeper));

  ::close(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MutexProcesses, ProbeDrivesSpawn) {
  EXPECT_EQ(itest::Child::start({itest::probePath(), "spawn", "sh -c \"exit 3\""}).wait(), 3);
}

TEST(Ports, ProbeAgreesWithRealListeners) {
  // The same check runs for an IPv4 and an IPv6 loopback listener.
  for (const bool ipv6 : {false, true}) {
    int port = 0;
    // `port` is filled in with the port the listener got.
    const int fd = brix::testkit::listenOnLoopback(ipv6, port);
    ASSERT_GE(fd, 0);
    std::vector<std::string> args = {itest::probePath(), "port", std::to_string(port)};
    if (ipv6) args.push_back("--ipv6");
    // The probe answers "in use" with exit 0 for a taken port, and "free" with exit 1 once the
    // listener is closed.
    auto busy = itest::Child::start(args);
    EXPECT_EQ(busy.readLine(), "in use");
    EXPECT_EQ(busy.wait(), 0);
    ::close(fd);
    auto free = itest::Child::start(args);
    EXPECT_EQ(free.readLine(), "free");
    EXPECT_EQ(free.wait(), 1);
  }
}
