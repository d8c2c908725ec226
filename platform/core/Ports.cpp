#include "platform/core/Ports.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace brix::ports {
namespace {

constexpr const char* kListen = "0A";
constexpr const char* kEstablished = "01";

// "0100007F:1F90": the address as the kernel's 32-bit words printed in hex
// (host byte order), then the port in hex. Fills the network-order bytes.
bool parseEndpoint(const std::string& text, unsigned char* addr, std::size_t addrLen, int& port) {
  const std::size_t colon = text.find(':');
  if (colon != addrLen * 2 || text.size() <= colon + 1) return false;
  for (std::size_t w = 0; w < addrLen / 4; ++w) {
    const std::string word = text.substr(w * 8, 8);
    char* end = nullptr;
    const std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
    if (end != word.c_str() + 8) return false;
    std::memcpy(addr + w * 4, &v, 4);
  }
  char* end = nullptr;
  port = static_cast<int>(std::strtol(text.c_str() + colon + 1, &end, 16));
  return *end == '\0';
}

}  // namespace

bool loopbackPortInUse(int port, bool ipv6) {
  const std::size_t addrLen = ipv6 ? 16 : 4;
  unsigned char loopback[16] = {};
  if (ipv6) {
    inet_pton(AF_INET6, "::1", loopback);
  } else {
    inet_pton(AF_INET, "127.0.0.1", loopback);
  }
  std::ifstream in(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (state != kListen && state != kEstablished) continue;
    for (const std::string* endpoint : {&local, &remote}) {
      unsigned char addr[16];
      int p = -1;
      if (parseEndpoint(*endpoint, addr, addrLen, p) && p == port && std::memcmp(addr, loopback, addrLen) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace brix::ports
