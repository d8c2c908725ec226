#pragma once
// The user who owns the client end of a TCP connection on this machine.
// A loopback server learns only its peer's address from accept(); the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) find the peer's own socket
// by the connection's exact four addresses and report its owner, so a server
// can serve its own user's programs only.
//
// Whether this kernel answers such questions is found out once per process,
// by asking about a connection of its own. Where it does, a socket it does
// not find is gone (a client that connected and reset at once): no table is
// read for it. Where it does not (a sandbox that forbids netlink, a kernel
// without TCP diagnostics), the connection table /proc/net/tcp{,6} is
// searched for the one row instead.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "platform/core/Export.h"

namespace brix::ports {

// The owner of the established TCP socket whose local end is `peer` and
// whose remote end is `server` (both AF_INET or both AF_INET6). The uid is
// the one seen from the caller's user namespace (65534 when the owner is not
// mapped there). An IPv6 socket connected to an IPv4 server through a
// v4-mapped address (::ffff:127.0.0.1) counts as that IPv4 connection's
// client. None when no such socket is established (the peer is gone) or the
// kernel cannot be asked.
BRIX_API std::optional<uid_t> tcpPeerOwner(const sockaddr* peer, socklen_t peerLength, const sockaddr* server,
                                           socklen_t serverLength);

// How the kernel answered one exact lookup; exposed for its tests.
enum class DiagAnswer {
  Found,   // the socket asked for, established; `owner` is set
  Absent,  // an answer about another socket, or not established
  Gone,    // ENOENT: no such socket (or, from a kernel without TCP diagnostics, any)
  Failed,  // no usable answer
};

// The kernel's answer in `buffer` to a lookup of the socket whose source is
// `src`:`srcPort` and destination `dst`:`dstPort` (ports in host order;
// addresses 4 bytes for AF_INET, 16 for AF_INET6). For an AF_INET lookup the
// kernel may report an IPv6 socket by the v4-mapped forms of the addresses:
// that is the same socket.
BRIX_API DiagAnswer readDiagAnswer(const void* buffer, std::size_t length, int family, const unsigned char* src,
                                   int srcPort, const unsigned char* dst, int dstPort, uid_t& owner);

}  // namespace brix::ports
