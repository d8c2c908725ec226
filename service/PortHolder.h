#pragma once
// Who holds a loopback port the service found taken, said to the user who
// started it: pages that reach that address talk to the holder, not to us.
#include <string>

namespace brix::service {

// "port 56356 on 127.0.0.1 is held by ...": the holder as far as this user
// can see it (a program of theirs, another user's BrixLumacrest, another
// user's program, or a connection using the port).
std::string portHolderLine(int port, bool ipv6);

}  // namespace brix::service
