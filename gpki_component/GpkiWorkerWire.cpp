#include "gpki_component/GpkiWorkerWire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/PassedDescriptor.h"
#include "platform/core/Wipe.h"

namespace brix::gpki::wire {
namespace {

// A field's buffer grows by doubling from this, never past what arrived
// plus one step.
constexpr std::size_t kFirstStep = 64 * 1024;

// Waits until `fd` can be read (POLLIN) or written (POLLOUT); without a
// bound the blocking call itself waits.
Outcome waitFor(int fd, short event, WaitBound* wait) {
  if (wait == nullptr) return Outcome::Done;
  for (;;) {
    const int ms = wait->nextWaitMs();
    if (ms < 0) return Outcome::TimedOut;
    pollfd p{fd, event, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Outcome::Ended;
    if (n > 0) return Outcome::Done;
  }
}

// Both try first and wait (within the bound) only when they would block:
// bytes that move are what the bound waits for.
Outcome writeAll(int fd, const void* data, std::size_t length, WaitBound* wait) {
  const auto* p = static_cast<const unsigned char*>(data);
  const int flags = MSG_NOSIGNAL | (wait != nullptr ? MSG_DONTWAIT : 0);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (const Outcome o = waitFor(fd, POLLOUT, wait); o != Outcome::Done) return o;
      continue;
    }
    if (n <= 0) return Outcome::Ended;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return Outcome::Done;
}

Outcome readAll(int fd, void* data, std::size_t length, WaitBound* wait) {
  auto* p = static_cast<unsigned char*>(data);
  const int flags = wait != nullptr ? MSG_DONTWAIT : 0;
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (const Outcome o = waitFor(fd, POLLIN, wait); o != Outcome::Done) return o;
      continue;
    }
    if (n <= 0) return Outcome::Ended;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return Outcome::Done;
}

// A field of `length` bytes read into `f`. With a wait bound (the
// component reading its worker) the buffer grows as the bytes come; without
// one (the worker reading its component, which sends whole messages within
// the bounds already checked) it is made at its length at once, so that a
// large document is neither copied from step to step nor kept twice.
Outcome readField(int fd, SecretBuffer& f, std::uint64_t length, WaitBound* wait) {
  if (wait == nullptr) {
    f.resize(static_cast<std::size_t>(length));
    return readAll(fd, f.data(), f.size(), nullptr);
  }
  std::size_t have = 0;
  while (have < length) {
    const std::size_t step = have < kFirstStep ? kFirstStep : have;
    const std::size_t next = length - have < step ? static_cast<std::size_t>(length) : have + step;
    f.resize(next);
    if (const Outcome o = readAll(fd, f.data() + have, next - have, wait); o != Outcome::Done) return o;
    have = next;
  }
  return Outcome::Done;
}

// A message's head: its kind, its count of fields and the length of its
// body (every field's length and bytes).
struct Head {
  std::uint32_t kind;
  std::uint32_t fields;
  std::uint64_t body;
};
static_assert(sizeof(Head) == 16);
constexpr std::uint64_t kLengthBytes = sizeof(std::uint64_t);

// A message goes out in as few writes as its size allows: its head, each
// field's length and each field of up to kStagedBytes are copied together
// and written at once, a larger field straight from its own buffer. A small
// message then wakes its reader once, not once for each of its pieces, and
// a body of up to kStagedBytes is read at once too.
constexpr std::size_t kStagedBytes = 16 * 1024;

Outcome writeMessage(int fd, const Message& message, WaitBound* wait) {
  unsigned char staged[kStagedBytes];
  std::size_t used = 0;
  Outcome outcome = Outcome::Done;
  const auto flush = [&] {
    if (used != 0 && outcome == Outcome::Done) outcome = writeAll(fd, staged, used, wait);
    used = 0;
    return outcome == Outcome::Done;
  };
  const auto put = [&](const void* data, std::size_t length) {
    if (length > kStagedBytes - used && !flush()) return false;
    if (length > kStagedBytes) {
      outcome = writeAll(fd, data, length, wait);
      return outcome == Outcome::Done;
    }
    if (length != 0) std::memcpy(staged + used, data, length);
    used += length;
    return true;
  };
  Head head{static_cast<std::uint32_t>(message.kind), static_cast<std::uint32_t>(message.fields.size()), 0};
  for (const SecretBuffer& f : message.fields) head.body += kLengthBytes + f.size();
  bool ok = put(&head, sizeof head);
  for (std::size_t i = 0; ok && i < message.fields.size(); ++i) {
    const std::uint64_t length = message.fields[i].size();
    ok = put(&length, sizeof length) && put(message.fields[i].data(), message.fields[i].size());
  }
  ok = ok && flush();
  secureZero(staged, sizeof staged);  // a field may be a secret (a password, a signature)
  return ok ? Outcome::Done : outcome;
}

}  // namespace

void Message::addNumber(std::int64_t value) { add(std::to_string(value)); }

std::int64_t Message::number(std::size_t i, std::int64_t fallback) const {
  if (i >= fields.size() || fields[i].size() == 0) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(fields[i].c_str(), &end, 10);
  return *end == '\0' ? v : fallback;
}

std::uint64_t Message::size() const {
  std::uint64_t total = 0;
  for (const SecretBuffer& f : fields) total += f.size();
  return total;
}

Outcome send(int fd, const Message& message, WaitBound& wait) { return writeMessage(fd, message, &wait); }

bool send(int fd, const Message& message) { return writeMessage(fd, message, nullptr) == Outcome::Done; }

namespace {

// The fields of a body read whole: each length within what is left of the
// body and within the bounds, and nothing left over.
Outcome splitBody(const unsigned char* body, std::uint64_t size, std::uint32_t count, const Bounds& bounds,
                  Message& message) {
  std::uint64_t at = 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t length = 0;
    if (size - at < kLengthBytes) return Outcome::Ended;
    std::memcpy(&length, body + at, kLengthBytes);
    at += kLengthBytes;
    if (length > bounds.field || length > bounds.total - total) return Outcome::TooLarge;
    if (length > size - at) return Outcome::Ended;
    total += length;
    message.add(body + at, static_cast<std::size_t>(length));
    at += length;
  }
  return at == size ? Outcome::Done : Outcome::Ended;
}

}  // namespace

Outcome receive(int fd, Message& message, const Bounds& bounds, WaitBound* wait) {
  message.fields.clear();
  Head head{};
  if (const Outcome o = readAll(fd, &head, sizeof head, wait); o != Outcome::Done) return o;
  // The body holds a length per field and the fields: no more than the
  // bounds let the fields hold.
  if (head.fields > bounds.fields) return Outcome::TooLarge;
  const std::uint64_t lengths = kLengthBytes * head.fields;
  if (head.body < lengths) return Outcome::Ended;
  if (head.body - lengths > bounds.total) return Outcome::TooLarge;
  message.kind = static_cast<Kind>(head.kind);
  if (head.body <= kStagedBytes) {
    unsigned char body[kStagedBytes];
    Outcome o = readAll(fd, body, static_cast<std::size_t>(head.body), wait);
    if (o == Outcome::Done) o = splitBody(body, head.body, head.fields, bounds, message);
    secureZero(body, static_cast<std::size_t>(head.body));  // a field may be a secret
    return o;
  }
  std::uint64_t left = head.body;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < head.fields; ++i) {
    std::uint64_t length = 0;
    if (left < kLengthBytes) return Outcome::Ended;
    if (const Outcome o = readAll(fd, &length, sizeof length, wait); o != Outcome::Done) return o;
    left -= kLengthBytes;
    if (length > bounds.field || length > bounds.total - total) return Outcome::TooLarge;
    if (length > left) return Outcome::Ended;
    total += length;
    left -= length;
    if (const Outcome o = readField(fd, message.fields.emplace_back(), length, wait); o != Outcome::Done) return o;
  }
  return left == 0 ? Outcome::Done : Outcome::Ended;
}

bool receive(int fd, Message& message) { return receive(fd, message, Bounds{}, nullptr) == Outcome::Done; }

Outcome sendDescriptor(int fd, int passed, WaitBound& wait) {
  if (const Outcome o = waitFor(fd, POLLOUT, &wait); o != Outcome::Done) return o;
  const char byte = 0;
  return sendWithDescriptor(fd, &byte, 1, passed, MSG_DONTWAIT) == 1 ? Outcome::Done : Outcome::Ended;
}

int receiveDescriptor(int fd) {
  char byte = 0;
  int passed = -1;
  if (receiveWithDescriptor(fd, &byte, 1, passed) == 1) return passed;
  if (passed >= 0) ::close(passed);
  return -1;
}

}  // namespace brix::gpki::wire
