#pragma once
// Whether a loopback TCP port is taken, from the kernel's connection tables
// (/proc/net/tcp, /proc/net/tcp6): no shell, no temporary file.
#include "platform/core/Export.h"

namespace brix::ports {

// True when a socket in the listening or established state has
// 127.0.0.1:port (ipv6: [::1]:port) as its local or remote address.
BRIX_API bool loopbackPortInUse(int port, bool ipv6);

}  // namespace brix::ports
