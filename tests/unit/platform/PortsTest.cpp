#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

// A connected client as the server sees it (accept's address and the
// accepted socket's own) and as its own socket has it.
struct Connection {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  sockaddr_storage peer{}, server{}, clientLocal{}, clientRemote{};
  socklen_t peerLen = sizeof peer, serverLen = sizeof server;
  bool clientV6 = false;

  ~Connection() {
    for (const int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

const unsigned char* addressBytes(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6
             ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr)
             : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr);
}

int portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// Connects a client of `clientFamily` to `connectTo` on a listener of the
// server's family; with `reset`, the client resets the connection (and its
// socket is gone) before the server accepts it. False when this machine
// has no such loopback.
bool connectPair(bool serverV6, int clientFamily, const char* connectTo, bool reset, Connection& c) {
  int port = 0;
  c.listener = listenOn(serverV6 ? AF_INET6 : AF_INET, port);
  if (c.listener < 0) return false;
  c.clientV6 = clientFamily == AF_INET6;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (c.clientV6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, connectTo, &a->sin6_addr) != 1) return false;
    toLen = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, connectTo, &a->sin_addr) != 1) return false;
    toLen = sizeof *a;
  }
  c.client = ::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.client < 0 || ::connect(c.client, reinterpret_cast<sockaddr*>(&to), toLen) != 0) return false;
  socklen_t len = sizeof c.clientLocal;
  ::getsockname(c.client, reinterpret_cast<sockaddr*>(&c.clientLocal), &len);
  len = sizeof c.clientRemote;
  ::getpeername(c.client, reinterpret_cast<sockaddr*>(&c.clientRemote), &len);
  if (reset) {
    const linger now{1, 0};
    ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(c.client);
    c.client = -1;
  }
  c.accepted = ::accept4(c.listener, reinterpret_cast<sockaddr*>(&c.peer), &c.peerLen, SOCK_CLOEXEC);
  ::getsockname(c.accepted, reinterpret_cast<sockaddr*>(&c.server), &c.serverLen);
  return c.accepted >= 0;
}

}  // namespace

// The owner of a connection's client socket, by its exact four addresses,
// from the kernel's diagnostics and from the connection table alike: this
// process's user, as seen from its own user namespace. A client of either
// family, and an IPv6 client reaching the IPv4 server through the mapped
// address (as Java's sockets do), which the kernel reports as an IPv6
// socket and the table lists in tcp6. A client port no socket has gives
// none; so does a client that reset its connection before the accept.
TEST(SocketOwner, TheClientSocketsOwnerByItsFourAddresses) {
  struct Case {
    const char* name;
    bool serverV6;
    int clientFamily;
    const char* connectTo;
  };
  const Case cases[] = {
      {"127.0.0.1", false, AF_INET, "127.0.0.1"},
      {"::1", true, AF_INET6, "::1"},
      {"dual-stack client to ::ffff:127.0.0.1", false, AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    if (!connectPair(k.serverV6, k.clientFamily, k.connectTo, false, c)) {
      ASSERT_TRUE(k.clientFamily == AF_INET6) << "no IPv4 loopback";
      std::printf("no IPv6 loopback here: %s not run\n", k.name);
      continue;
    }
    const auto* peer = reinterpret_cast<const sockaddr*>(&c.peer);
    const auto* server = reinterpret_cast<const sockaddr*>(&c.server);
    ASSERT_EQ(c.peer.ss_family, k.serverV6 ? AF_INET6 : AF_INET);  // as the server sees it
    EXPECT_EQ(brix::ports::tcpPeerOwner(peer, c.peerLen, server, c.serverLen), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(brix::ports::establishedSocketUid(addressBytes(c.clientLocal), portOf(c.clientLocal),
                                                addressBytes(c.clientRemote), portOf(c.clientRemote), c.clientV6),
              std::optional<uid_t>(::geteuid()));
    // A client port one off: no such connection.
    sockaddr_storage other = c.peer;
    const uint16_t offPort = htons(static_cast<uint16_t>(portOf(c.peer) ^ 1));
    if (k.serverV6) {
      reinterpret_cast<sockaddr_in6*>(&other)->sin6_port = offPort;
    } else {
      reinterpret_cast<sockaddr_in*>(&other)->sin_port = offPort;
    }
    EXPECT_EQ(brix::ports::tcpPeerOwner(reinterpret_cast<sockaddr*>(&other), c.peerLen, server, c.serverLen),
              std::nullopt);
    // Families that differ, or lengths too short: no answer.
    EXPECT_EQ(brix::ports::tcpPeerOwner(peer, 2, server, c.serverLen), std::nullopt);

    Connection gone;
    ASSERT_TRUE(connectPair(k.serverV6, k.clientFamily, k.connectTo, true, gone));
    EXPECT_EQ(brix::ports::tcpPeerOwner(reinterpret_cast<const sockaddr*>(&gone.peer), gone.peerLen,
                                        reinterpret_cast<const sockaddr*>(&gone.server), gone.serverLen),
              std::nullopt);
  }
}

namespace {

// A sandbox that forbids netlink sockets: socket(AF_NETLINK, ...) fails
// with EPERM from here on, in this process only.
bool forbidNetlink() {
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                           const_cast<sock_filter*>(filter)};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The owners the table gives a process that cannot ask the kernel's
// diagnostics; the number of wrong ones (each said on standard error).
int wrongOwnersWithoutDiagnostics() {
  if (!forbidNetlink()) {
    std::fprintf(stderr, "no seccomp filter\n");
    return 100;
  }
  int wrong = 0;
  const struct {
    const char* name;
    bool serverV6;
    int clientFamily;
    const char* connectTo;
  } cases[] = {
      {"127.0.0.1", false, AF_INET, "127.0.0.1"},
      {"::1", true, AF_INET6, "::1"},
      {"dual-stack client to ::ffff:127.0.0.1", false, AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const auto& k : cases) {
    for (const bool reset : {false, true}) {
      Connection c;
      if (!connectPair(k.serverV6, k.clientFamily, k.connectTo, reset, c)) continue;  // no IPv6 loopback
      const std::optional<uid_t> expected = reset ? std::nullopt : std::optional<uid_t>(::geteuid());
      if (brix::ports::tcpPeerOwner(reinterpret_cast<const sockaddr*>(&c.peer), c.peerLen,
                                    reinterpret_cast<const sockaddr*>(&c.server), c.serverLen) != expected) {
        std::fprintf(stderr, "%s%s: wrong owner\n", k.name, reset ? " (reset)" : "");
        ++wrong;
      }
    }
  }
  return wrong;
}

}  // namespace

// Where the kernel's diagnostics cannot be asked (a sandbox that forbids
// netlink sockets), the owner comes from the connection table, for every
// kind of client; a client gone before the accept has none. Run in a fresh
// process, which finds out for itself that it cannot ask.
TEST(SocketOwnerDeathTest, WithoutDiagnosticsTheTableAnswers) {
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "no seccomp filters in this kernel";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(wrongOwnersWithoutDiagnostics()), ::testing::ExitedWithCode(0), "");
}

namespace {

// The kernel's answer to a lookup, as the netlink socket delivers it.
struct Answer {
  alignas(nlmsghdr) unsigned char bytes[NLMSG_SPACE(sizeof(inet_diag_msg))] = {};
  std::size_t length = 0;
};

Answer socketAnswer(int family, int state, const char* src, int srcPort, const char* dst, int dstPort, uid_t uid) {
  Answer a;
  auto* header = reinterpret_cast<nlmsghdr*>(a.bytes);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
  msg->idiag_family = static_cast<uint8_t>(family);
  msg->idiag_state = static_cast<uint8_t>(state);
  msg->id.idiag_sport = htons(static_cast<uint16_t>(srcPort));
  msg->id.idiag_dport = htons(static_cast<uint16_t>(dstPort));
  inet_pton(family, src, msg->id.idiag_src);
  inet_pton(family, dst, msg->id.idiag_dst);
  msg->idiag_uid = uid;
  a.length = header->nlmsg_len;
  return a;
}

Answer errorAnswer(int error) {
  Answer a;
  auto* header = reinterpret_cast<nlmsghdr*>(a.bytes);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
  header->nlmsg_type = NLMSG_ERROR;
  static_cast<nlmsgerr*>(NLMSG_DATA(header))->error = -error;
  a.length = header->nlmsg_len;
  return a;
}

}  // namespace

// How a lookup's answer is read. Asked: the socket from 127.0.0.1:40000 to
// 127.0.0.1:56356 (or from [::1]). An IPv6 socket reported by the mapped
// forms of exactly those ends is the client; any other end, port or state
// is not. ENOENT is the client gone; other errors and short answers are no
// answer (the caller then reads the table).
TEST(SocketOwner, ReadsTheKernelsAnswerToOneLookup) {
  using brix::ports::DiagAnswer;
  struct Case {
    const char* name;
    int askedFamily;
    Answer answer;
    DiagAnswer expected;
  };
  const int est = TCP_ESTABLISHED;
  Answer truncated = socketAnswer(AF_INET, est, "127.0.0.1", 40000, "127.0.0.1", 56356, 1000);
  truncated.length = NLMSG_LENGTH(sizeof(inet_diag_msg)) - 4;
  const Case cases[] = {
      {"the IPv4 socket asked for", AF_INET,
       socketAnswer(AF_INET, est, "127.0.0.1", 40000, "127.0.0.1", 56356, 1000), DiagAnswer::Found},
      {"an IPv6 socket by the mapped ends", AF_INET,
       socketAnswer(AF_INET6, est, "::ffff:127.0.0.1", 40000, "::ffff:127.0.0.1", 56356, 1000), DiagAnswer::Found},
      {"mapped, another client address", AF_INET,
       socketAnswer(AF_INET6, est, "::ffff:127.0.0.2", 40000, "::ffff:127.0.0.1", 56356, 1000), DiagAnswer::Absent},
      {"mapped, another server address", AF_INET,
       socketAnswer(AF_INET6, est, "::ffff:127.0.0.1", 40000, "::ffff:127.0.0.3", 56356, 1000), DiagAnswer::Absent},
      {"::1 is not the mapped form", AF_INET,
       socketAnswer(AF_INET6, est, "::1", 40000, "::1", 56356, 1000), DiagAnswer::Absent},
      {"IPv4-compatible is not the mapped form", AF_INET,
       socketAnswer(AF_INET6, est, "::127.0.0.1", 40000, "::127.0.0.1", 56356, 1000), DiagAnswer::Absent},
      {"mapped, another client port", AF_INET,
       socketAnswer(AF_INET6, est, "::ffff:127.0.0.1", 40001, "::ffff:127.0.0.1", 56356, 1000), DiagAnswer::Absent},
      {"mapped, closing", AF_INET,
       socketAnswer(AF_INET6, TCP_FIN_WAIT1, "::ffff:127.0.0.1", 40000, "::ffff:127.0.0.1", 56356, 1000),
       DiagAnswer::Absent},
      {"an IPv4 socket for an IPv6 lookup", AF_INET6,
       socketAnswer(AF_INET, est, "127.0.0.1", 40000, "127.0.0.1", 56356, 1000), DiagAnswer::Absent},
      {"ENOENT: gone", AF_INET, errorAnswer(ENOENT), DiagAnswer::Gone},
      {"ENOENT on an IPv6 lookup", AF_INET6, errorAnswer(ENOENT), DiagAnswer::Gone},
      {"another error", AF_INET, errorAnswer(EPERM), DiagAnswer::Failed},
      {"a cut answer", AF_INET, truncated, DiagAnswer::Failed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    unsigned char src[16] = {}, dst[16] = {};
    inet_pton(k.askedFamily, k.askedFamily == AF_INET ? "127.0.0.1" : "::1", src);
    std::memcpy(dst, src, sizeof dst);
    uid_t owner = 0;
    const auto name = [](DiagAnswer a) {
      return a == DiagAnswer::Found    ? "Found"
             : a == DiagAnswer::Absent ? "Absent"
             : a == DiagAnswer::Gone   ? "Gone"
                                       : "Failed";
    };
    EXPECT_STREQ(name(brix::ports::readDiagAnswer(k.answer.bytes, k.answer.length, k.askedFamily, src, 40000, dst,
                                                  56356, owner)),
                 name(k.expected));
    if (k.expected == DiagAnswer::Found) {
      EXPECT_EQ(owner, 1000u);
    }
  }
}
