#pragma once
// A message on a Unix socket with an open descriptor passed beside it
// (SCM_RIGHTS, unix(7)).
#include <sys/types.h>

#include <cstddef>

#include "platform/core/Export.h"

namespace brix {

// Sends `length` bytes as one message (sendmsg with `flags`, MSG_NOSIGNAL
// added), with `passed` beside them when it is a descriptor; the bytes
// sent, or -1.
BRIX_API ssize_t sendWithDescriptor(int fd, const void* data, std::size_t length, int passed, int flags);

// Receives up to `length` bytes of one message and the descriptor passed
// beside it, if any: `passed` is then the caller's (close-on-exec), else
// -1. The bytes received, or -1; a message or descriptor cut short
// (MSG_TRUNC, MSG_CTRUNC) gives -1 and no descriptor.
BRIX_API ssize_t receiveWithDescriptor(int fd, void* data, std::size_t length, int& passed);

}  // namespace brix
