#include "gpki_component/GpkiWorkerWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace brix::gpki::wire {
namespace {

// No field of a call comes near this: the request body limit keeps a
// document, a page file limit a PFX file, far below it.
constexpr std::uint64_t kLargestField = std::uint64_t{1} << 31;
constexpr std::uint32_t kMostFields = 4096;

bool writeAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t length) {
  auto* p = static_cast<unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = ::read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void Message::addNumber(std::int64_t value) { add(std::to_string(value)); }

std::int64_t Message::number(std::size_t i, std::int64_t fallback) const {
  if (i >= fields.size() || fields[i].size() == 0) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(fields[i].c_str(), &end, 10);
  return *end == '\0' ? v : fallback;
}

bool send(int fd, const Message& message) {
  const std::uint32_t head[2] = {static_cast<std::uint32_t>(message.kind),
                                 static_cast<std::uint32_t>(message.fields.size())};
  if (!writeAll(fd, head, sizeof head)) return false;
  for (const SecretBuffer& f : message.fields) {
    const std::uint64_t length = f.size();
    if (!writeAll(fd, &length, sizeof length) || !writeAll(fd, f.data(), f.size())) return false;
  }
  return true;
}

bool receive(int fd, Message& message) {
  std::uint32_t head[2];
  if (!readAll(fd, head, sizeof head) || head[1] > kMostFields) return false;
  message.kind = static_cast<Kind>(head[0]);
  message.fields.clear();
  message.fields.reserve(head[1]);
  for (std::uint32_t i = 0; i < head[1]; ++i) {
    std::uint64_t length = 0;
    if (!readAll(fd, &length, sizeof length) || length > kLargestField) return false;
    SecretBuffer& f = message.fields.emplace_back(static_cast<std::size_t>(length));
    if (!readAll(fd, f.data(), f.size())) return false;
  }
  return true;
}

}  // namespace brix::gpki::wire
