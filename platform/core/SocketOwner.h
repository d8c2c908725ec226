#pragma once
// The user who owns the client end of a TCP connection on this machine.
// A loopback server learns only its peer's address from accept(); the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) find the peer's own socket
// by the connection's exact four addresses and report its owner, so a server
// can serve its own user's programs only.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

#include "platform/core/Export.h"

namespace brix::ports {

// The owner of the established TCP socket whose local end is `peer` and
// whose remote end is `server` (both AF_INET or both AF_INET6). The uid is
// the one seen from the caller's user namespace (65534 when the owner is not
// mapped there). None when no such socket is established (the peer is gone)
// or the kernel cannot be asked.
BRIX_API std::optional<uid_t> tcpPeerOwner(const sockaddr* peer, socklen_t peerLength, const sockaddr* server,
                                           socklen_t serverLength);

}  // namespace brix::ports
