#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "platform/core/Ports.h"
#include "platform/core/SocketOwner.h"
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

// The owner of a connection's client socket, by its exact four addresses,
// from the kernel's diagnostics and from the connection table alike: this
// process's user, as seen from its own user namespace. A client port no
// socket has gives none.
TEST(SocketOwner, TheClientSocketsOwnerByItsFourAddresses) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    int port = 0;
    const int listener = listenOn(ipv6 ? AF_INET6 : AF_INET, port);
    if (listener < 0 && ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(listener, 0);
    sockaddr_storage server{}, client{};
    socklen_t serverLen = sizeof server, clientLen = sizeof client;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &serverLen);
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), serverLen), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &clientLen);
    const auto* c = reinterpret_cast<const sockaddr*>(&client);
    const auto* s = reinterpret_cast<const sockaddr*>(&server);

    EXPECT_EQ(brix::ports::tcpPeerOwner(c, clientLen, s, serverLen), std::optional<uid_t>(::geteuid()));
    const unsigned char* clientAddr =
        ipv6 ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(&client)->sin6_addr)
             : reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(&client)->sin_addr);
    const int clientPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&client)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&client)->sin_port);
    EXPECT_EQ(brix::ports::establishedSocketUid(clientAddr, clientPort, clientAddr, port, ipv6),
              std::optional<uid_t>(::geteuid()));
    // A client port one off: no such connection.
    sockaddr_storage other = client;
    if (ipv6) {
      reinterpret_cast<sockaddr_in6*>(&other)->sin6_port = htons(static_cast<uint16_t>(clientPort ^ 1));
    } else {
      reinterpret_cast<sockaddr_in*>(&other)->sin_port = htons(static_cast<uint16_t>(clientPort ^ 1));
    }
    EXPECT_EQ(brix::ports::tcpPeerOwner(reinterpret_cast<sockaddr*>(&other), clientLen, s, serverLen),
              std::nullopt);
    // Families that differ, or lengths too short: no answer.
    EXPECT_EQ(brix::ports::tcpPeerOwner(c, 2, s, serverLen), std::nullopt);
    ::close(fd);
    ::close(listener);
  }
}
