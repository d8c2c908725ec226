#pragma once
// Whether a loopback TCP port is taken, from the kernel's connection tables
// (/proc/net/tcp, /proc/net/tcp6): no shell, no temporary file.
#include <sys/types.h>

#include <memory>
#include <optional>

#include "platform/core/Export.h"

namespace brix::ports {

// True when a socket in the listening or established state has
// 127.0.0.1:port (ipv6: [::1]:port) as its local or remote address.
BRIX_API bool loopbackPortInUse(int port, bool ipv6);

// The user whose socket listens on 127.0.0.1:port (ipv6: [::1]:port); none
// when no socket listens there (a connection may still use the port).
BRIX_API std::optional<uid_t> loopbackListenerUid(int port, bool ipv6);

// The owner of the established socket whose local end is localAddr:localPort
// and whose remote end is remoteAddr:remotePort (addresses in network order,
// 4 bytes or, ipv6, 16), as the table's uid column shows it (mapped into the
// reader's user namespace); none when the table has no such socket. Only
// that row is read as fields, and the table only as far as that row.
BRIX_API std::optional<uid_t> establishedSocketUid(const unsigned char* localAddr, int localPort,
                                                  const unsigned char* remoteAddr, int remotePort, bool ipv6);

// Reading a table walks every connection of the machine (about a millisecond
// on a busy one). While a scope lives on a thread, loopbackPortInUse on that
// thread reads each family's table once and answers from that copy; a port
// it answers free for counts as taken from then on, since its caller is about
// to take it. For a start-up that checks its ports one after another.
class BRIX_API PortScanScope {
 public:
  PortScanScope();
  ~PortScanScope();
  PortScanScope(const PortScanScope&) = delete;
  PortScanScope& operator=(const PortScanScope&) = delete;

  struct Tables;

 private:
  std::unique_ptr<Tables> tables_;
  Tables* outer_;
};

}  // namespace brix::ports
