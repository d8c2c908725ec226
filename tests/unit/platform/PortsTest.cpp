#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/Ports.h"
#include "tests/testkit/LoopbackListener.h"

namespace {

int listenOn(int family, int& port) {
  return brix::testkit::listenOnLoopback(family == AF_INET6, port);
}

}  // namespace

TEST(Ports, AgreesWithARealListenerOnEachFamily) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    int port = 0;
    const int fd = listenOn(ipv6 ? AF_INET6 : AF_INET, port);
    if (fd < 0 && ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(brix::ports::loopbackPortInUse(port, ipv6));
    EXPECT_FALSE(brix::ports::loopbackPortInUse(port, !ipv6));  // the other family's address
    ::close(fd);
    EXPECT_FALSE(brix::ports::loopbackPortInUse(port, ipv6));
  }
}

TEST(Ports, ListenerOnAnotherAddressDoesNotCount) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_FALSE(brix::ports::loopbackPortInUse(ntohs(a.sin_port), false));
  ::close(fd);
}

// A scan scope reads each table once: a listener opened later is not seen,
// and a port answered free counts as taken afterwards, as its caller takes it.
TEST(Ports, ScanScopeAnswersFromOneReadingPerFamily) {
  int taken = 0;
  const int fd = listenOn(AF_INET, taken);
  ASSERT_GE(fd, 0);
  int later = 0;
  const int probe = listenOn(AF_INET, later);
  ASSERT_GE(probe, 0);
  ::close(probe);  // `later` is free now
  {
    const brix::ports::PortScanScope scan;
    EXPECT_TRUE(brix::ports::loopbackPortInUse(taken, false));
    EXPECT_FALSE(brix::ports::loopbackPortInUse(later, false));
    EXPECT_TRUE(brix::ports::loopbackPortInUse(later, false));  // handed out once
    ::close(fd);
    EXPECT_TRUE(brix::ports::loopbackPortInUse(taken, false));  // the reading stands
  }
  EXPECT_FALSE(brix::ports::loopbackPortInUse(taken, false));
  EXPECT_FALSE(brix::ports::loopbackPortInUse(later, false));
}
