#include "platform/core/Ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/UniqueFd.h"

namespace brix::ports {

struct PortScanScope::Tables {
  // The loopback ports taken, by family (0: IPv4, 1: IPv6); empty until read.
  std::optional<std::vector<int>> taken[2];
};

namespace {

constexpr std::string_view kListen = "0A";
constexpr std::string_view kEstablished = "01";

thread_local PortScanScope::Tables* t_scope = nullptr;

UniqueFd openTable(bool ipv6) {
  return UniqueFd(::open(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", O_RDONLY | O_CLOEXEC));
}

ssize_t readSome(int fd, char* into, std::size_t size) {
  ssize_t n = -1;
  do {
    n = ::read(fd, into, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The whole table in one buffer: each read walks the kernel's tables again.
std::string readTable(bool ipv6) {
  std::string text;
  const UniqueFd fd = openTable(ipv6);
  if (!fd.ok()) return text;
  std::size_t used = 0;
  text.resize(64 * 1024);
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = readSome(fd.get(), text.data() + used, text.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

// "0100007F:1F90": the address as the kernel's 32-bit words printed in hex
// (host byte order), then the port in hex. Fills the network-order bytes.
bool parseEndpoint(std::string_view text, unsigned char* addr, std::size_t addrLen, int& port) {
  const std::size_t colon = text.find(':');
  if (colon != addrLen * 2 || text.size() <= colon + 1 || text.size() > colon + 5) return false;
  for (std::size_t w = 0; w < addrLen / 4; ++w) {
    char word[9] = {};
    std::memcpy(word, text.data() + w * 8, 8);
    char* end = nullptr;
    const std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(word, &end, 16));
    if (end != word + 8) return false;
    std::memcpy(addr + w * 4, &v, 4);
  }
  char digits[5] = {};
  std::memcpy(digits, text.data() + colon + 1, text.size() - colon - 1);
  char* end = nullptr;
  port = static_cast<int>(std::strtol(digits, &end, 16));
  return *end == '\0';
}

// The text parseEndpoint reads: each 32-bit word of the address as an
// unsigned int in host order, in upper-case hex, then ':' and the port.
std::string endpointText(const unsigned char* addr, std::size_t addrLen, int port) {
  std::string text;
  char hex[9];
  for (std::size_t w = 0; w < addrLen / 4; ++w) {
    std::uint32_t v = 0;
    std::memcpy(&v, addr + w * 4, 4);
    std::snprintf(hex, sizeof hex, "%08X", v);
    text += hex;
  }
  std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(port) & 0xffffu);
  return text + hex;
}

// The next blank-separated field of `line` from `at` on.
std::string_view nextField(std::string_view line, std::size_t& at) {
  const std::size_t begin = line.find_first_not_of(" \t", at);
  if (begin == std::string_view::npos) {
    at = line.size();
    return {};
  }
  std::size_t end = line.find_first_of(" \t", begin);
  if (end == std::string_view::npos) end = line.size();
  at = end;
  return line.substr(begin, end - begin);
}

// After a row's state come the queues, the timer, the retransmits and the
// owner's uid (as seen from the reader's user namespace); `at` is just past
// the state.
std::optional<uid_t> ownerAfterState(std::string_view line, std::size_t at) {
  for (int skip = 0; skip < 3; ++skip) nextField(line, at);
  const std::string uidText(nextField(line, at));
  char* end = nullptr;
  const unsigned long uid = std::strtoul(uidText.c_str(), &end, 10);
  if (uidText.empty() || *end != '\0') return std::nullopt;
  return static_cast<uid_t>(uid);
}

// One row of a connection table.
struct TableRow {
  unsigned char localAddr[16];
  unsigned char remoteAddr[16];
  int localPort = -1;
  int remotePort = -1;
  std::string_view state;
  std::optional<uid_t> owner;
};

// Calls take(row) for each well-formed row of the family's table; stops
// when take answers true.
template <typename Take>
void forEachSocket(bool ipv6, Take take) {
  const std::size_t addrLen = ipv6 ? 16 : 4;
  const std::string table = readTable(ipv6);
  std::string_view rest = table;
  bool titles = true;  // the first line names the columns
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (titles) {
      titles = false;
      continue;
    }
    std::size_t at = 0;
    const std::string_view slot = nextField(line, at);
    const std::string_view local = nextField(line, at);
    const std::string_view remote = nextField(line, at);
    TableRow row;
    row.state = nextField(line, at);
    if (slot.empty() || row.state.empty()) continue;
    if (!parseEndpoint(local, row.localAddr, addrLen, row.localPort) ||
        !parseEndpoint(remote, row.remoteAddr, addrLen, row.remotePort)) {
      continue;
    }
    row.owner = ownerAfterState(line, at);
    if (take(row)) return;
  }
}

// Calls take(port, listening, uid) for each loopback port of a listening or
// established socket in the table; stops when take answers true.
template <typename Take>
void forEachLoopbackSocket(bool ipv6, Take take) {
  const std::size_t addrLen = ipv6 ? 16 : 4;
  unsigned char loopback[16] = {};
  if (ipv6) {
    inet_pton(AF_INET6, "::1", loopback);
  } else {
    inet_pton(AF_INET, "127.0.0.1", loopback);
  }
  forEachSocket(ipv6, [&](const TableRow& row) {
    if (row.state != kListen && row.state != kEstablished) return false;
    if (std::memcmp(row.localAddr, loopback, addrLen) == 0 &&
        take(row.localPort, row.state == kListen, row.owner)) {
      return true;
    }
    return std::memcmp(row.remoteAddr, loopback, addrLen) == 0 && take(row.remotePort, false, row.owner);
  });
}

template <typename Take>
void forEachLoopbackPort(bool ipv6, Take take) {
  forEachLoopbackSocket(ipv6, [&](int port, bool, std::optional<uid_t>) { return take(port); });
}

}  // namespace

bool loopbackPortInUse(int port, bool ipv6) {
  if (t_scope == nullptr) {
    bool found = false;
    forEachLoopbackPort(ipv6, [&](int p) { return found = p == port; });
    return found;
  }
  std::optional<std::vector<int>>& taken = t_scope->taken[ipv6 ? 1 : 0];
  if (!taken) {
    taken.emplace();
    forEachLoopbackPort(ipv6, [&](int p) {
      taken->push_back(p);
      return false;
    });
  }
  if (std::find(taken->begin(), taken->end(), port) != taken->end()) return true;
  taken->push_back(port);
  return false;
}

std::optional<uid_t> loopbackListenerUid(int port, bool ipv6) {
  std::optional<uid_t> found;
  forEachLoopbackSocket(ipv6, [&](int p, bool listening, std::optional<uid_t> uid) {
    if (p != port || !listening || !uid) return false;
    found = uid;
    return true;
  });
  return found;
}

std::optional<uid_t> establishedSocketUid(const unsigned char* localAddr, int localPort,
                                         const unsigned char* remoteAddr, int remotePort, bool ipv6) {
  // The row is found by its text, not by parsing every row: ": ", the two
  // ends as the kernel prints them (fixed-width hex, see parseEndpoint) and
  // the established state. The table is read in pieces and the reading
  // stops at the row, so the kernel formats no row beyond it.
  const std::size_t addrLen = ipv6 ? 16 : 4;
  const std::string needle = ": " + endpointText(localAddr, addrLen, localPort) + " " +
                             endpointText(remoteAddr, addrLen, remotePort) + " " + std::string(kEstablished) + " ";
  const UniqueFd fd = openTable(ipv6);
  if (!fd.ok()) return std::nullopt;
  std::string text;  // the rows not yet searched, the last one possibly cut
  char piece[32 * 1024];
  for (;;) {
    const ssize_t n = readSome(fd.get(), piece, sizeof piece);
    if (n <= 0) return std::nullopt;
    text.append(piece, static_cast<std::size_t>(n));
    const std::size_t whole = text.rfind('\n');
    if (whole == std::string::npos) continue;
    const void* hit = ::memmem(text.data(), whole, needle.data(), needle.size());
    if (hit != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + needle.size();
      const std::size_t end = text.find('\n', at);
      return ownerAfterState(std::string_view(text).substr(at, end - at), 0);
    }
    text.erase(0, whole + 1);
  }
}

// Scopes nest: the innermost one answers.
PortScanScope::PortScanScope() : tables_(std::make_unique<Tables>()), outer_(t_scope) { t_scope = tables_.get(); }

PortScanScope::~PortScanScope() { t_scope = outer_; }

}  // namespace brix::ports
