#include "platform/core/SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/core/Ports.h"
#include "platform/core/UniqueFd.h"

namespace brix::ports {
namespace {

// A connection's two ends in the form the kernel's tables use.
struct Ends {
  bool ipv6 = false;
  unsigned char peerAddr[16] = {};
  unsigned char serverAddr[16] = {};
  int peerPort = -1;
  int serverPort = -1;
};

bool readEnds(const sockaddr* peer, socklen_t peerLength, const sockaddr* server, socklen_t serverLength,
              Ends& ends) {
  if (peer == nullptr || server == nullptr || peer->sa_family != server->sa_family) return false;
  if (peer->sa_family == AF_INET) {
    if (peerLength < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
        serverLength < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      return false;
    }
    const auto* p = reinterpret_cast<const sockaddr_in*>(peer);
    const auto* s = reinterpret_cast<const sockaddr_in*>(server);
    std::memcpy(ends.peerAddr, &p->sin_addr, 4);
    std::memcpy(ends.serverAddr, &s->sin_addr, 4);
    ends.peerPort = ntohs(p->sin_port);
    ends.serverPort = ntohs(s->sin_port);
    return true;
  }
  if (peer->sa_family == AF_INET6) {
    if (peerLength < static_cast<socklen_t>(sizeof(sockaddr_in6)) ||
        serverLength < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      return false;
    }
    const auto* p = reinterpret_cast<const sockaddr_in6*>(peer);
    const auto* s = reinterpret_cast<const sockaddr_in6*>(server);
    ends.ipv6 = true;
    std::memcpy(ends.peerAddr, &p->sin6_addr, 16);
    std::memcpy(ends.serverAddr, &s->sin6_addr, 16);
    ends.peerPort = ntohs(p->sin6_port);
    ends.serverPort = ntohs(s->sin6_port);
    return true;
  }
  return false;
}

// ::ffff:a.b.c.d, the form in which an IPv6 socket shows an IPv4 address.
void v4Mapped(const unsigned char* v4, unsigned char* v6) {
  std::memset(v6, 0, 10);
  v6[10] = 0xff;
  v6[11] = 0xff;
  std::memcpy(v6 + 12, v4, 4);
}

// Errors by which a sandbox or a kernel says there is no asking at all.
bool noDiagnostics(int error) {
  return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EPERM || error == EACCES ||
         error == ENOSYS || error == EOPNOTSUPP;
}

// One exact lookup (a request without NLM_F_DUMP: the kernel finds the one
// socket of the four-tuple, it walks no table). `forbidden` tells a Failed
// that the socket could not be made or used at all.
DiagAnswer askKernel(int family, const unsigned char* src, int srcPort, const unsigned char* dst, int dstPort,
                     uid_t& owner, bool& forbidden) {
  forbidden = false;
  const UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.ok()) {
    forbidden = noDiagnostics(errno);
    return DiagAnswer::Failed;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << TCP_ESTABLISHED;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(static_cast<std::uint16_t>(srcPort));
  id.idiag_dport = htons(static_cast<std::uint16_t>(dstPort));
  const std::size_t addrLen = family == AF_INET6 ? 16 : 4;
  std::memcpy(id.idiag_src, src, addrLen);
  std::memcpy(id.idiag_dst, dst, addrLen);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    forbidden = sent < 0 && noDiagnostics(errno);
    return DiagAnswer::Failed;
  }

  alignas(nlmsghdr) unsigned char buffer[8192];
  ssize_t got = -1;
  do {
    got = ::recv(nl.get(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return DiagAnswer::Failed;
  return readDiagAnswer(buffer, static_cast<std::size_t>(got), family, src, srcPort, dst, dstPort, owner);
}

// Whether the kernel answers lookups, found out once per process.
enum Diagnostics : int { kUnknown, kAnswering, kNotAnswering };
std::atomic<int> g_diagnostics{kUnknown};

// Asks about a connection of this process's own: a kernel that answers it
// answers every lookup, so that an ENOENT later means the socket is gone.
// Stays unknown when the connection cannot be made (out of descriptors).
Diagnostics probeDiagnostics() {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t serverLength = sizeof server;
  if (!listener.ok() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server), &serverLength) != 0) {
    return kUnknown;
  }
  const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  socklen_t localLength = sizeof local;
  if (!client.ok() || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    return kUnknown;
  }
  uid_t owner = 0;
  bool forbidden = false;
  switch (askKernel(AF_INET, reinterpret_cast<const unsigned char*>(&local.sin_addr), ntohs(local.sin_port),
                    reinterpret_cast<const unsigned char*>(&server.sin_addr), ntohs(server.sin_port), owner,
                    forbidden)) {
    case DiagAnswer::Found: return kAnswering;
    case DiagAnswer::Gone: return kNotAnswering;  // no TCP diagnostics in this kernel
    case DiagAnswer::Absent: return kUnknown;
    case DiagAnswer::Failed: break;
  }
  return forbidden ? kNotAnswering : kUnknown;
}

Diagnostics diagnostics() {
  int known = g_diagnostics.load(std::memory_order_relaxed);
  if (known == kUnknown) {
    known = probeDiagnostics();
    g_diagnostics.store(known, std::memory_order_relaxed);
  }
  return static_cast<Diagnostics>(known);
}

// The connection table's row of the peer's socket: an IPv4 connection's
// client may be an IPv6 socket, listed in tcp6 by the v4-mapped addresses.
std::optional<uid_t> ownerFromTable(const Ends& ends) {
  std::optional<uid_t> owner =
      establishedSocketUid(ends.peerAddr, ends.peerPort, ends.serverAddr, ends.serverPort, ends.ipv6);
  if (owner || ends.ipv6) return owner;
  unsigned char peer6[16];
  unsigned char server6[16];
  v4Mapped(ends.peerAddr, peer6);
  v4Mapped(ends.serverAddr, server6);
  return establishedSocketUid(peer6, ends.peerPort, server6, ends.serverPort, true);
}

}  // namespace

// NLMSG_OK and NLMSG_NEXT on an unsigned count of the bytes left: a message
// lies whole within them, and the next one starts at its aligned end.
bool messageFits(const nlmsghdr* m, std::size_t left) {
  return left >= sizeof(nlmsghdr) && m->nlmsg_len >= sizeof(nlmsghdr) && m->nlmsg_len <= left;
}
const nlmsghdr* nextMessage(const nlmsghdr* m, std::size_t& left) {
  const std::size_t step = NLMSG_ALIGN(m->nlmsg_len);
  left -= step < left ? step : left;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const unsigned char*>(m) + step);
}

DiagAnswer readDiagAnswer(const void* buffer, std::size_t length, int family, const unsigned char* src, int srcPort,
                          const unsigned char* dst, int dstPort, uid_t& owner) {
  const std::size_t addrLen = family == AF_INET6 ? 16 : 4;
  unsigned char mappedSrc[16];
  unsigned char mappedDst[16];
  if (family == AF_INET) {
    v4Mapped(src, mappedSrc);
    v4Mapped(dst, mappedDst);
  }
  std::size_t left = length;
  for (auto* m = static_cast<const nlmsghdr*>(buffer); messageFits(m, left); m = nextMessage(m, left)) {
    if (m->nlmsg_type == NLMSG_ERROR) {
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::Failed;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
      return error->error == -ENOENT ? DiagAnswer::Gone : DiagAnswer::Failed;
    }
    if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
    // The answer must be the socket asked for, established: in the family
    // asked, or an IPv6 socket on an IPv4 connection, by mapped addresses.
    bool sameEnds = false;
    if (found->idiag_family == family) {
      sameEnds = std::memcmp(found->id.idiag_src, src, addrLen) == 0 &&
                 std::memcmp(found->id.idiag_dst, dst, addrLen) == 0;
    } else if (found->idiag_family == AF_INET6 && family == AF_INET) {
      sameEnds = std::memcmp(found->id.idiag_src, mappedSrc, 16) == 0 &&
                 std::memcmp(found->id.idiag_dst, mappedDst, 16) == 0;
    }
    if (!sameEnds || found->idiag_state != TCP_ESTABLISHED || ntohs(found->id.idiag_sport) != srcPort ||
        ntohs(found->id.idiag_dport) != dstPort) {
      return DiagAnswer::Absent;
    }
    owner = found->idiag_uid;
    return DiagAnswer::Found;
  }
  return DiagAnswer::Failed;
}

std::optional<uid_t> tcpPeerOwner(const sockaddr* peer, socklen_t peerLength, const sockaddr* server,
                                  socklen_t serverLength) {
  Ends ends;
  if (!readEnds(peer, peerLength, server, serverLength, ends)) return std::nullopt;
  const Diagnostics known = diagnostics();
  if (known == kNotAnswering) return ownerFromTable(ends);
  uid_t owner = 0;
  bool forbidden = false;
  switch (askKernel(ends.ipv6 ? AF_INET6 : AF_INET, ends.peerAddr, ends.peerPort, ends.serverAddr, ends.serverPort,
                    owner, forbidden)) {
    case DiagAnswer::Found: return owner;
    case DiagAnswer::Absent: return std::nullopt;
    case DiagAnswer::Gone:
      // A kernel that answers lookups did not find the socket: the client
      // reset its connection before it was accepted.
      if (known == kAnswering) return std::nullopt;
      break;
    case DiagAnswer::Failed: break;
  }
  // No answer from the diagnostics this time: the connection table has the
  // same column.
  return ownerFromTable(ends);
}

}  // namespace brix::ports
