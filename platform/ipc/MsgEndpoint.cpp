/*
 * Carries small messages between processes of one user over Unix seqpacket sockets, one socket
 * file per channel in the folder detail::privateSubdir gives for "sock". A receiver calls listen,
 * which claims the channel through a named mutex and binds the socket, then run, which accepts one
 * connection at a time and reads one frame from it; stop and postLocal reach run through an
 * eventfd. Senders connect anew for each message: sendCopyData waits for a one-byte reply, post
 * does not. A frame is a fixed little-endian header (magic, kind, three 64-bit values, payload
 * length) followed by the payload.
 */
#include "platform/ipc/MsgEndpoint.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/NamedMutex.h"
#include "platform/ipc/ObjectFiles.h"
#include "platform/core/UniqueFd.h"

namespace brix::ipc {
namespace {

constexpr char kMagic[4] = {'B', 'R', 'X', 'W'};

// Closes an fd on every path.
void putU32(unsigned char* p, std::uint32_t v) {
  // Little endian whatever the host: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putU64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t getU32(const unsigned char* p) {
  std::uint32_t v = 0;
  // Reads from the last byte back, so 04 03 02 01 gives 0x01020304 again.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t getU64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The socket address of a channel. A path too long for sun_path is reached
// through the folder's descriptor (/proc/self/fd/N/name), kept open in `dir`.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  std::string path;  // the real path, for unlink
  UniqueFd dir;
};

bool channelAddress(std::string_view channel, SocketAddress& out) {
  const std::string name = detail::objectFileName(channel);
  // Room for the socket's name within a file name.
  if (name.empty() || name.size() > NAME_MAX) return false;
  const std::string dir = detail::privateSubdir("sock");
  if (dir.empty()) return false;
  out.path = dir + "/" + name;
  std::string bindPath = out.path;
  // sun_path is a fixed array that must also hold the terminating NUL, hence the >= test; the
  // folder descriptor must stay open until bind or connect has used the path.
  if (bindPath.size() >= sizeof(out.addr.sun_path)) {
    out.dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir.ok()) return false;
    bindPath = "/proc/self/fd/" + std::to_string(out.dir.get()) + "/" + name;
    if (bindPath.size() >= sizeof(out.addr.sun_path)) return false;
  }
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, bindPath.c_str(), bindPath.size() + 1);
  // The length counts the NUL, as the copy above includes it.
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bindPath.size() + 1);
  return true;
}

bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // Only a peer running under this effective user passes; a failed query counts as another user.
  return cred.uid == ::geteuid();
}

void setTimeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

enum class ConnectResult { Ok, NotFound, Timeout, Error };

ConnectResult connectTo(std::string_view channel, int timeoutMs, UniqueFd& out) {
  SocketAddress sa;
  if (!channelAddress(channel, sa)) return ConnectResult::Error;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return ConnectResult::Error;
  // A full backlog makes connect wait up to the send timeout.
  setTimeout(fd.get(), SO_SNDTIMEO, timeoutMs);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa.addr), sa.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ENOENT means no socket file, ECONNREFUSED a file nobody listens on, as one left by an ended
    // receiver; both read as no receiver.
    if (errno == ENOENT || errno == ECONNREFUSED) return ConnectResult::NotFound;
    // EAGAIN ends a connect that waited out the send timeout; EINPROGRESS is treated the same.
    if (errno == EAGAIN || errno == EINPROGRESS) return ConnectResult::Timeout;
    return ConnectResult::Error;
  }
  // Checked on the sender's side too, so a socket bound in the folder by another user is refused.
  if (!peerIsUs(fd.get())) return ConnectResult::Error;
  out = std::move(fd);
  return ConnectResult::Ok;
}

bool sendFrame(int fd, MsgEndpoint::Kind kind, std::uint64_t msg, std::uint64_t wParam,
               std::uint64_t lParam, std::string_view payload) {
  if (payload.size() > MsgEndpoint::kMaxPayload) return false;
  unsigned char header[MsgEndpoint::kHeaderSize];
  std::memcpy(header, kMagic, 4);
  putU32(header + 4, static_cast<std::uint32_t>(kind));
  putU64(header + 8, msg);
  putU64(header + 16, wParam);
  putU64(header + 24, lParam);
  // Header layout: bytes 0-3 magic, 4-7 kind, 8-15 msg, 16-23 wParam, 24-31 lParam, 32-35 payload
  // length, so kHeaderSize must be at least 36.
  putU32(header + 32, static_cast<std::uint32_t>(payload.size()));
  iovec iov[2] = {{header, sizeof header},
                  {const_cast<char*>(payload.data()), payload.size()}};
  msghdr mh{};
  mh.msg_iov = iov;
  // An empty payload goes as the header alone; either way the frame is one seqpacket record.
  mh.msg_iovlen = payload.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof header + payload.size());
}

// The named mutex that makes a receiver the channel's only one.
std::string ownerLockName(std::string_view channel) {
  return "sock/" + std::string(channel) + ".owner";
}

}  // namespace

struct MsgEndpoint::Impl {
  std::unique_ptr<NamedMutex> owner;  // owned for the receiver's life
  UniqueFd listen;  // the bound socket
  UniqueFd wake;    // eventfd: local messages and stop
  std::string socketPath;
  Handler handler;
  DropReporter onDrop;
  std::atomic<bool> stopping{false};
  std::mutex queueLock;
  std::deque<Message> queue;  // local messages (no data)
  // One byte larger than the largest frame, so an oversize record can be told apart from a full
  // legal one.
  std::vector<unsigned char> buffer;

  void drop(std::string_view reason) {
    if (onDrop) onDrop(reason);
  }

  void serve(int conn);
  void drainLocal();
};

MsgEndpoint::MsgEndpoint() : impl_(std::make_unique<Impl>()) {}

MsgEndpoint::~MsgEndpoint() {
  if (impl_->listen.ok()) {
    // Still holding the owner lock, so nobody else has bound the path.
    ::unlink(impl_->socketPath.c_str());
  }
}

MsgEndpoint::ListenResult MsgEndpoint::listen(std::string_view channel, Handler handler,
                                              DropReporter onDrop) {
  // A second listen on the same endpoint is refused.
  if (impl_->listen.ok()) return ListenResult::Error;
  SocketAddress sa;
  if (!channelAddress(channel, sa)) return ListenResult::Error;
  // Held anywhere, this process included, means the channel is taken (the
  // mutex alone would let the owning thread take it again).
  switch (NamedMutex::probe(ownerLockName(channel))) {
    case NamedMutex::Probe::Free: break;
    case NamedMutex::Probe::Held: return ListenResult::Busy;
    case NamedMutex::Probe::Error: return ListenResult::Error;
  }
  auto owner = NamedMutex::open(ownerLockName(channel));
  if (!owner) return ListenResult::Error;
  // The probe and this acquire are separate steps; a receiver that claims the channel in between
  // shows here as Busy.
  switch (owner->acquire(0)) {
    case NamedMutex::Acquire::Owned: break;
    case NamedMutex::Acquire::Busy: return ListenResult::Busy;
    case NamedMutex::Acquire::Error: return ListenResult::Error;
  }
  // We own the channel now: whatever socket file is left belongs to a
  // receiver that has ended.
  if (::unlink(sa.path.c_str()) != 0 && errno != ENOENT) return ListenResult::Error;
  UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!sock.ok()) return ListenResult::Error;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa.addr), sa.len) != 0) {
    return ListenResult::Error;
  }
  if (::listen(sock.get(), SOMAXCONN) != 0) {
    ::unlink(sa.path.c_str());
    return ListenResult::Error;
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.ok()) {
    ::unlink(sa.path.c_str());
    return ListenResult::Error;
  }
  // Nothing is stored until every step has succeeded, so a failed listen leaves the endpoint
  // unchanged.
  impl_->owner = std::move(owner);
  impl_->listen = std::move(sock);
  impl_->wake = std::move(wake);
  impl_->socketPath = sa.path;
  impl_->handler = std::move(handler);
  impl_->onDrop = std::move(onDrop);
  impl_->buffer.resize(kHeaderSize + kMaxPayload + 1);
  return ListenResult::Ok;
}

void MsgEndpoint::Impl::drainLocal() {
  std::uint64_t count = 0;
  // The eventfd is non-blocking, so this loop empties its counter and ends when read fails; the
  // queue is then drained in full whatever the count was.
  while (::read(wake.get(), &count, sizeof count) > 0) {
  }
  for (;;) {
    Message m{};
    {
      std::lock_guard<std::mutex> g(queueLock);
      if (queue.empty()) return;
      // The lock is released before the handler runs, so a handler may call postLocal.
      m = queue.front();
      queue.pop_front();
    }
    if (handler) handler(m);
  }
}

void MsgEndpoint::Impl::serve(int conn) {
  if (!peerIsUs(conn)) {
    drop("peer of another user");
    return;
  }
  // A sender that connects but never sends holds run for at most kReceiveTimeoutMs.
  setTimeout(conn, SO_RCVTIMEO, kReceiveTimeoutMs);
  iovec iov{buffer.data(), buffer.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::recvmsg(conn, &mh, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return;  // a probe (exists) or a sender that gave up
  if (n < 0) {
    drop(errno == EAGAIN || errno == EWOULDBLOCK ? "no frame in time" : "receive failed");
    return;
  }
  const auto size = static_cast<std::size_t>(n);
  // Because the buffer is one byte larger than any legal frame, a record of kHeaderSize +
  // kMaxPayload + 1 bytes or more is refused here even without MSG_TRUNC.
  if ((mh.msg_flags & MSG_TRUNC) != 0 || size > kHeaderSize + kMaxPayload) {
    drop("frame too large");
    return;
  }
  const unsigned char* p = buffer.data();
  if (size < kHeaderSize || std::memcmp(p, kMagic, 4) != 0) {
    drop("malformed frame");
    return;
  }
  const std::uint32_t kind = getU32(p + 4);
  const std::uint32_t length = getU32(p + 32);
  // The stated length must equal the bytes received after the header: a frame with a 4-byte
  // payload must say 4.
  if (length != size - kHeaderSize) {
    drop("frame length mismatch");
    return;
  }
  // Local is never accepted from a socket; only postLocal queues it.
  if (kind != static_cast<std::uint32_t>(Kind::CopyData) &&
      kind != static_cast<std::uint32_t>(Kind::Post)) {
    drop("unknown frame kind");
    return;
  }
  Message m{static_cast<Kind>(kind), getU64(p + 8), getU64(p + 16), getU64(p + 24),
            std::string_view(reinterpret_cast<const char*>(p + kHeaderSize), length)};
  // A post carries no data, so any payload bytes it had are not passed on.
  if (m.kind == Kind::Post) m.data = {};
  // m.data points into buffer and is valid only for the length of the handler call.
  if (handler) handler(m);
  if (m.kind == Kind::CopyData) {
    // This byte is the reply sendCopyData waits for, sent only after the handler returns.
    const char done = 1;
    ::send(conn, &done, 1, MSG_NOSIGNAL);
  }
}

void MsgEndpoint::run() {
  Impl& s = *impl_;
  if (!s.listen.ok()) return;
  while (!s.stopping.load()) {
    // The wake eventfd is checked first, so local messages are handled before a waiting connection
    // is served.
    pollfd fds[2] = {{s.wake.get(), POLLIN, 0}, {s.listen.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked again after poll so a stop ends the loop before any pending work is handled.
    if (s.stopping.load()) return;
    if ((fds[0].revents & POLLIN) != 0) s.drainLocal();
    if ((fds[1].revents & POLLIN) != 0) {
      // conn closes at the end of each pass, after serve; connections are handled one at a time on
      // this thread.
      UniqueFd conn(::accept4(s.listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.ok()) s.serve(conn.get());
    }
  }
}

void MsgEndpoint::stop() {
  // The flag is set before the write, so run sees it once poll returns.
  impl_->stopping.store(true);
  if (impl_->wake.ok()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
  }
}

bool MsgEndpoint::postLocal(std::uint64_t msg, std::uint64_t wParam, std::uint64_t lParam) {
  if (!impl_->wake.ok()) return false;
  {
    std::lock_guard<std::mutex> g(impl_->queueLock);
    // Queued before the eventfd write so run, once woken, finds the message.
    impl_->queue.push_back(Message{Kind::Local, msg, wParam, lParam, {}});
  }
  const std::uint64_t one = 1;
  return ::write(impl_->wake.get(), &one, sizeof one) == sizeof one;
}

bool MsgEndpoint::exists(std::string_view channel) {
  UniqueFd fd;
  // A bare connect is the test; the receiver sees a connection that closes without a frame and
  // ignores it.
  return connectTo(channel, 1000, fd) == ConnectResult::Ok;
}

MsgEndpoint::SendResult MsgEndpoint::sendCopyData(std::string_view channel, std::uint64_t dwData,
                                                  std::string_view bytes, int timeoutMs) {
  if (bytes.size() > kMaxPayload) return SendResult::Error;
  // With zero time left the frame is still sent, but the reply wait below reports Timeout at once.
  if (timeoutMs < 0) timeoutMs = 0;
  // The deadline is taken before connecting, so connect, send and reply all share the one budget.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  UniqueFd fd;
  switch (connectTo(channel, timeoutMs, fd)) {
    case ConnectResult::Ok: break;
    case ConnectResult::NotFound: return SendResult::NotFound;
    case ConnectResult::Timeout: return SendResult::Timeout;
    case ConnectResult::Error: return SendResult::Error;
  }
  if (!sendFrame(fd.get(), Kind::CopyData, dwData, 0, 0, bytes)) {
    // sendFrame returning false with EAGAIN means the send timed out.
    return errno == EAGAIN ? SendResult::Timeout : SendResult::Error;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    // left is rounded down, so under a millisecond remaining counts as expired.
    if (left <= 0) return SendResult::Timeout;
    pollfd pfd{fd.get(), POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return SendResult::Error;
    if (rc == 0) return SendResult::Timeout;
    char reply = 0;
    // MSG_DONTWAIT because poll already reported the socket readable; a spurious wake loops back
    // to poll.
    const ssize_t n = ::recv(fd.get(), &reply, 1, MSG_DONTWAIT);
    if (n == 1) return SendResult::Replied;
    // A zero-length read is the receiver closing without the reply byte, as after dropping the
    // frame.
    if (n == 0) return SendResult::Closed;
    if (errno == EINTR || errno == EAGAIN) continue;
    return errno == ECONNRESET ? SendResult::Closed : SendResult::Error;
  }
}

bool MsgEndpoint::post(std::string_view channel, std::uint64_t msg, std::uint64_t wParam,
                       std::uint64_t lParam) {
  UniqueFd fd;
  if (connectTo(channel, 1000, fd) != ConnectResult::Ok) return false;
  // No reply is awaited: true only means the whole frame was sent.
  return sendFrame(fd.get(), Kind::Post, msg, wParam, lParam, {});
}

}  // namespace brix::ipc
