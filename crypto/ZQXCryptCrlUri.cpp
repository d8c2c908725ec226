// The comparison form of distribution point URIs (RFC 3986 section 6.2.2:
// case, percent-encoding and path segment normalization; section 6.2.3:
// scheme-based normalization).

#include "crypto/ZQXCryptCrlUri.h"

#include <algorithm>

#include "platform/core/AsciiCase.h"

namespace {

// One scheme and the port its URIs imply when none is written. Both are compared as exact text:
// the scheme after lower-casing, the port after its leading zeros are stripped.
struct DefaultPort {
  std::string_view scheme;
  std::string_view port;
};

// The ports a scheme's URIs leave out (RFC 7230, RFC 4516, RFC 959).
constexpr DefaultPort kDefaultPorts[] = {
    {"http", "80"}, {"https", "443"}, {"ldap", "389"}, {"ldaps", "636"}, {"ftp", "21"},
};

// Gives 0 to 15 for one hex digit of either case, or -1, which normalEscapes reads as "not an
// escape".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = brix::asciiLower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 section 2.3: ALPHA / DIGIT / "-" / "." / "_" / "~".
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Section 6.2.2.1 and 6.2.2.2. Decoding an unreserved character never
// makes a delimiter, so the whole text can be done before it is cut.
std::string normalEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters after the '%', so "%4" at the end, or "%G1", is copied
    // as plain text because hi or lo stays -1. For "%7e", hi 7 and lo 14 give 126, '~', which is
    // unreserved and so decoded; "%2f" gives '/', which is kept as "%2F".
    const int hi = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
    if (lo < 0) {
      out += text[i];
      continue;
    }
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (isUnreserved(decoded)) {
      out += decoded;
    } else {
      out += '%';
      out += brix::asciiUpper(text[i + 1]);
      out += brix::asciiUpper(text[i + 2]);
    }
    // Skips the two hex digits already consumed.
    i += 2;
  }
  return out;
}

void lowerInPlace(std::string& s) {
  for (char& c : s) c = brix::asciiLower(c);
}

// Section 5.2.4, remove_dot_segments.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // The branches follow the algorithm's steps in order. "/../" and "/.." must be matched before
    // the last branch, which would otherwise copy them as a plain segment.
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the output's last segment with its slash; at the root rfind finds nothing and out is
      // cleared. Traced: "/a/b/../c" gives out "/a", then "/a/b", the "/.." drops back to "/a",
      // and "/c" makes "/a/c".
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment with its leading slash, up to the next slash after it.
      const std::size_t next = in.find('/', 1);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool isDefaultPort(std::string_view scheme, std::string_view port) {
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  for (const DefaultPort& d : kDefaultPorts) {
    // The first entry for the scheme decides. A scheme absent from the table has no default, so
    // its port is always kept.
    if (d.scheme == scheme) return d.port == port;
  }
  return false;
}

// host [":" port], the host lower-cased, the port dropped when empty or the
// scheme's default.
std::string normalHostPort(std::string_view scheme, std::string_view hostPort) {
  // The port colon is searched for after the closing bracket of an IP literal such as
  // "[::1]:8080". An unmatched '[' makes close npos, the search starts at the end, and no port is
  // found. The caller passes a non-empty authority, so hostPort[0] exists.
  const std::size_t close = hostPort[0] == '[' ? hostPort.find(']') : 0;  // an IP literal may hold colons
  std::size_t colon = hostPort.find(':', close == std::string_view::npos ? hostPort.size() : close);
  std::string_view port = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon + 1);
  bool digits = colon != std::string_view::npos;
  for (char c : port) digits = digits && isDigit(c);
  // A colon followed by anything but digits is not taken as a port: the whole text stays the host
  // and is lower-cased.
  if (!digits) colon = std::string_view::npos;
  std::string out(hostPort.substr(0, colon));
  lowerInPlace(out);
  // An empty port ("host:") is dropped together with its colon.
  if (digits && !port.empty() && !isDefaultPort(scheme, port)) out.append(":").append(port);
  return out;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Whether a URI is plainly its own normal form: a lower-case scheme, an
// authority of a lower-case host alone, a path, and no escape or dot
// segment anywhere. False says nothing.
bool isPlain(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !isScheme(uri.substr(0, colon)) || uri.substr(colon + 1, 2) != "//")
    return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (isUpper(uri[i])) return false;
  }
  const std::size_t hostStart = colon + 3;
  const std::size_t pathStart = uri.find_first_of("/?#", hostStart);
  // A URI without a path, with a query right after the host, or with an empty host goes to full
  // normalization, which may add "/" to it.
  if (pathStart == std::string_view::npos || uri[pathStart] != '/' || pathStart == hostStart) return false;
  for (std::size_t i = hostStart; i < pathStart; ++i) {
    // A port, userinfo or IP literal may need rewriting, so any of them rules the fast path out.
    if (isUpper(uri[i]) || uri[i] == ':' || uri[i] == '@' || uri[i] == '[') return false;
  }
  // Dot segments are the path's alone: "/." before a query is one.
  std::size_t pathEnd = pathStart;
  while (pathEnd < uri.size() && uri[pathEnd] != '?' && uri[pathEnd] != '#') ++pathEnd;
  const std::string_view path = uri.substr(pathStart, pathEnd - pathStart);
  // A '%' anywhere, not only in the path, rules the fast path out, since its escape may need
  // decoding or upper-casing.
  return uri.find('%') == std::string_view::npos && path.find("/./") == std::string_view::npos &&
         path.find("/../") == std::string_view::npos && !path.ends_with("/.") && !path.ends_with("/..");
}

}  // namespace

bool zqxCryptUriSame(std::string_view a, std::string_view b) {
  // When both are plain, byte equality is normal-form equality and nothing is copied. When only
  // one is plain, both are normalized.
  if (isPlain(a) && isPlain(b)) return a == b;
  return zqxCryptUriNormal(a) == zqxCryptUriNormal(b);
}

std::string zqxCryptUriNormal(std::string_view uri) {
  // Escapes are normalized over the whole text first, so the later cuts at ':', '/', '?' and '#'
  // see only decoded unreserved characters.
  const std::string text = normalEscapes(uri);
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !isScheme(rest.substr(0, colon))) return text;
  std::string scheme(rest.substr(0, colon));
  lowerInPlace(scheme);
  rest.remove_prefix(colon + 1);
  std::string out = scheme + ":";
  const bool hasAuthority = rest.substr(0, 2) == "//";
  if (hasAuthority) {
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    out += "//";
    // The last '@' ends the userinfo, which is copied with its case unchanged; only the host and
    // port after it are normalized.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append(authority.substr(0, at + 1));
      authority.remove_prefix(at + 1);
    }
    if (!authority.empty()) out += normalHostPort(scheme, authority);
  }
  const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
  const std::string_view path = rest.substr(0, pathEnd);
  if (hasAuthority && path.empty() && (scheme == "http" || scheme == "https")) {
    out += "/";
  } else if (hasAuthority || (!path.empty() && path[0] == '/')) {
    out += removeDotSegments(path);
  } else {
    out.append(path);
  }
  // The query and fragment follow unchanged, beyond the escape normalization done at the start.
  out.append(rest.substr(pathEnd));
  return out;
}
