#include "platform/core/SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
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

enum class Asked { Found, Absent, Failed };

// One exact lookup (a request without NLM_F_DUMP: the kernel finds the one
// socket of the four-tuple, it walks no table). The socket sought is the
// peer's: its source is the peer's address and its destination the server's.
Asked askKernel(const Ends& ends, uid_t& owner) {
  const UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.ok()) return Asked::Failed;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = ends.ipv6 ? AF_INET6 : AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << TCP_ESTABLISHED;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(static_cast<std::uint16_t>(ends.peerPort));
  id.idiag_dport = htons(static_cast<std::uint16_t>(ends.serverPort));
  const std::size_t addrLen = ends.ipv6 ? 16 : 4;
  std::memcpy(id.idiag_src, ends.peerAddr, addrLen);
  std::memcpy(id.idiag_dst, ends.serverAddr, addrLen);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return Asked::Failed;

  alignas(nlmsghdr) unsigned char buffer[8192];
  ssize_t got = -1;
  do {
    got = ::recv(nl.get(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Asked::Failed;
  int left = static_cast<int>(got);
  for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
    if (m->nlmsg_type == NLMSG_ERROR) {
      // ENOENT is both "no such socket" and "no diagnostics for TCP here".
      return Asked::Failed;
    }
    if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
    // The answer must be the socket asked for, established.
    if (found->idiag_family != request.body.sdiag_family || found->idiag_state != TCP_ESTABLISHED ||
        found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport ||
        std::memcmp(found->id.idiag_src, id.idiag_src, addrLen) != 0 ||
        std::memcmp(found->id.idiag_dst, id.idiag_dst, addrLen) != 0) {
      return Asked::Absent;
    }
    owner = found->idiag_uid;
    return Asked::Found;
  }
  return Asked::Failed;
}

}  // namespace

std::optional<uid_t> tcpPeerOwner(const sockaddr* peer, socklen_t peerLength, const sockaddr* server,
                                  socklen_t serverLength) {
  Ends ends;
  if (!readEnds(peer, peerLength, server, serverLength, ends)) return std::nullopt;
  uid_t owner = 0;
  switch (askKernel(ends, owner)) {
    case Asked::Found: return owner;
    case Asked::Absent: return std::nullopt;
    case Asked::Failed: break;
  }
  // Without an answer from the diagnostics (gone, or not built into this
  // kernel), the connection table has the same column.
  return establishedSocketUid(ends.peerAddr, ends.peerPort, ends.serverAddr, ends.serverPort, ends.ipv6);
}

}  // namespace brix::ports
