#include "service/PageOrigin.h"

#include <cstddef>
#include <cstdint>

#include "platform/core/AsciiCase.h"
#include "platform/psl/RegistrableDomain.h"

namespace brix::service {
namespace {

// A DNS name is at most 253 characters; an IPv6 literal far less.
constexpr std::size_t kHostMax = 253;
constexpr std::size_t kSchemeMax = 32;

struct DefaultPort {
  std::string_view scheme;
  std::uint32_t port;
};
constexpr DefaultPort kDefaultPorts[] = {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )   (RFC 3986 3.1)
bool isScheme(std::string_view s) {
  if (s.empty() || s.size() > kSchemeMax || !isAlpha(s[0])) return false;
  for (const char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A host name as browsers serialise it (letters, digits, '-', '.', '_',
// '~'; international names come as punycode), or a bracketed IPv6 literal.
bool isHost(std::string_view h) {
  if (h.empty() || h.size() > kHostMax) return false;
  if (h.front() == '[') {
    if (h.size() < 4 || h.back() != ']') return false;
    for (const char c : h.substr(1, h.size() - 2)) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (const char c : h) {
    if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

// The ':' before the port of "host[:port]": the last one after the host
// (an IPv6 literal has its own inside the brackets); npos without a port.
std::size_t portColonOf(std::string_view hostPort) {
  const std::size_t close = hostPort.rfind(']');
  const std::size_t colon = hostPort.rfind(':');
  const bool afterHost = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  return afterHost ? colon : std::string_view::npos;
}

// scheme "://" host [ ":" port ], nothing else.
std::optional<std::string> serialise(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  std::string_view host = text.substr(colon + 3);
  std::optional<std::uint32_t> port;
  const std::size_t portColon = portColonOf(host);
  if (portColon != std::string_view::npos) {
    const std::string_view digits = host.substr(portColon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    port = value;
    host = host.substr(0, portColon);
  }
  if (!isScheme(scheme) || !isHost(host)) return std::nullopt;
  bool defaultPort = false;
  for (const DefaultPort& d : kDefaultPorts) {
    defaultPort = defaultPort || (port == d.port && asciiCaseEqual(scheme, d.scheme));
  }
  // "scheme://host" is the text's own beginning: copied once and lower-cased
  // in place (no character of the separator or of a host changes but letters).
  std::string out(text.substr(0, colon + 3 + host.size()));
  for (char& c : out) c = lower(c);
  if (port && !defaultPort) {
    out += ':';  // appended apart: GCC 12's -Wrestrict misreads ":" + text
    out += std::to_string(*port);
  }
  return out;
}

// An IPv6 literal is bracketed; a host whose last label (a final dot
// aside) is a number, decimal or "0x" hex, is an IPv4 address in one of its
// spellings (WHATWG URL, "ends in a number").
bool isIpLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool hex = false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    hex = true;
    last.remove_prefix(2);
  }
  for (const char c : last) {
    if (!(hex ? isHex(c) : isDigit(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> originOfOriginHeader(std::string_view value) { return serialise(value); }

std::optional<std::string> originOfReferer(std::string_view value) {
  const std::size_t colon = value.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t end = value.find_first_of("/?#", colon + 3);
  return serialise(value.substr(0, end));
}

std::string siteOfOrigin(std::string_view origin) {
  const std::size_t colon = origin.find("://");
  if (colon == std::string_view::npos) return std::string(origin);
  const std::string_view scheme = origin.substr(0, colon + 3);
  std::string_view host = origin.substr(colon + 3);
  host = host.substr(0, portColonOf(host));
  if (isIpLiteral(host)) return std::string(scheme) + std::string(host);
  // The list knows names without the root's final dot; asked with it, it
  // answers one label up ("bank.com.tw." -> "com.tw."). The dot stays in
  // the site: "bank.com.tw." is a host of its own.
  const bool finalDot = !host.empty() && host.back() == '.';
  const std::optional<std::string> domain = psl::registrableDomain(finalDot ? host.substr(0, host.size() - 1) : host);
  if (!domain) return std::string(scheme) + std::string(host);
  return std::string(scheme) + *domain + (finalDot ? "." : "");
}

}  // namespace brix::service
