/*
 * Sends and receives one message on a Unix socket with at most one descriptor beside it, in an
 * SCM_RIGHTS control message; both calls retry on EINTR.
 */
#include "platform/core/PassedDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brix {

ssize_t sendWithDescriptor(int fd, const void* data, std::size_t length, int passed, int flags) {
  iovec io{const_cast<void*>(data), length};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  // Room and alignment for exactly one descriptor's control header; when `passed` is negative,
  // msg_control stays null and only bytes go.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  }
  ssize_t n;
  do {
    // With MSG_NOSIGNAL, a closed peer yields -1 (EPIPE) instead of SIGPIPE.
    n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t receiveWithDescriptor(int fd, void* data, std::size_t length, int& passed) {
  passed = -1;
  iovec io{data, length};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives.
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Only an SCM_RIGHTS message carrying exactly one int is taken.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
  if (n >= 0 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0) return n;
  // A truncated message still delivered its descriptor, so it is closed here rather than handed
  // back.
  if (passed >= 0) ::close(passed);
  passed = -1;
  return -1;
}

}  // namespace brix
