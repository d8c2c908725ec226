#pragma once
// The OCSP exchange over HTTP/1.0 or HTTPS (RFC 6960 appendix A.1): one
// POST per connection, the body of the answer after the first empty line.
// Connect, send and receive each wait at most the time-out; an answer
// larger than the cap is refused.
#include <cstddef>
#include <string>

struct ZQXCryptUrl {
  bool https = false;
  std::string host;
  int port = 80;
  std::string path = "/";
};

// Default limits of the exchange.
inline constexpr int kZQXHttpTimeoutMs = 30000;
inline constexpr std::size_t kZQXHttpMaxResponse = 1024 * 1024;

extern "C" {
// Scheme (http:// or https://, any case; anything else is a host), host,
// ":port", "/path". false for an empty host or a bad port.
bool zqxCryptHttpParseURL(const char* url, ZQXCryptUrl* out);
// Posts the DER request; 0 with the body (malloc'd, the caller frees it with
// free) or 5501, 5502, 5503, 5504, 5505, 5001 (no empty line), 5002.
int zqxCryptOCSPPost(const unsigned char* der, int length, const char* url, unsigned char** body,
                     int* bodyLength);
// Changes the time-out of each step (milliseconds, > 0) for the process;
// tests use short ones.
void zqxCryptHttpSetTimeout(int milliseconds);
}  // extern "C"
