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

namespace rt = brix::rt;
using brix::NamedMutex;

namespace {
NamedMutex::Probe probeUserLock(const std::string& name) {
  return NamedMutex::probe(brix::folders::userName() + "_" + name);
}
}  // namespace

TEST(MutexProcesses, AnotherProcessSeesTheLockHeld) {
  auto holder = itest::Child::start({itest::probePath(), "lock", "BrixLumacrestWatchdog"});
  ASSERT_EQ(holder.readLine(), "owned");

  EXPECT_EQ(probeUserLock("BrixLumacrestWatchdog"), NamedMutex::Probe::Held);
  EXPECT_EQ(rt::getMutexLock(u"BrixLumacrestWatchdog", 0), nullptr);
  const auto start = std::chrono::steady_clock::now();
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
  EXPECT_EQ(refused.readLine(), "busy");
  EXPECT_EQ(refused.wait(), 1);
}

TEST(MutexProcesses, TheKernelFreesADeadHoldersLock) {
  auto holder = itest::Child::start({itest::probePath(), "lock", "LumacrestWorker"});
  ASSERT_EQ(holder.readLine(), "owned");
  EXPECT_EQ(rt::getMutexLock(u"LumacrestWorker", 0), nullptr);
  holder.kill9();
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
  for (const bool ipv6 : {false, true}) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    std::vector<std::string> args = {itest::probePath(), "port", std::to_string(port)};
    if (ipv6) args.push_back("--ipv6");
    auto busy = itest::Child::start(args);
    EXPECT_EQ(busy.readLine(), "in use");
    EXPECT_EQ(busy.wait(), 0);
    ::close(fd);
    auto free = itest::Child::start(args);
    EXPECT_EQ(free.readLine(), "free");
    EXPECT_EQ(free.wait(), 1);
  }
}
