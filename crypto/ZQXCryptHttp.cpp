// HTTP client of the OCSP exchange: plain sockets or TLS over them, with
// time-outs on every step, a cap on the answer, SNI, and no SIGPIPE.
#include "crypto/ZQXCryptHttp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptTypes.h"

namespace {

constexpr const char* kZqxSource = "ZQCryptLib";

// Process-wide time-out in milliseconds for each poll wait. It is atomic so that
// zqxCryptHttpSetTimeout can change it while other threads are in an exchange; each wait reads the
// value current at that moment.
std::atomic<int> gTimeoutMs{kZQXHttpTimeoutMs};

// Compares case-insensitively and stops at the end of text, so a text shorter than the prefix
// never matches.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// A connected socket; closed once by its owner.
struct Socket {
  int fd = -1;
  // Closes the descriptor on every return of zqxCryptOCSPPost after connectTo. Channel only
  // borrows this fd and never closes it.
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// An interrupted poll is retried with the full current time-out again. A time-out (n == 0) and
// every other poll failure return false, and callers turn that into their own error code.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, gTimeoutMs.load());
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Looks up IPv4 addresses only and connects to the first entry. The socket is non-blocking from
// creation, so connect normally returns EINPROGRESS. Completion is then awaited with POLLOUT, and
// the real outcome is read from SO_ERROR.
int connectTo(const ZQXCryptUrl& url, Socket* sock) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found) != 0 || found == nullptr)
    return ZQX_E_HTTP_RESOLVE;
  // Frees the address list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  // The fd is stored in the caller's Socket at once, so each failure below leaves it to that
  // Socket's destructor to close.
  sock->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock->fd < 0) return ZQX_E_HTTP_CONNECT;
  if (connect(sock->fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS || !waitFor(sock->fd, POLLOUT)) return ZQX_E_HTTP_CONNECT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return ZQX_E_HTTP_CONNECT;
  }
  int one = 1;
  // The result is ignored because Nagle only delays the small writes; the exchange works either
  // way.
  setsockopt(sock->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ZQX_OK;
}

// One side of the exchange: the socket, or TLS over it.
class Channel {
 public:
  // ssl_ stays null until startTls, and while it is null sendAll and receiveAll use plain send and
  // recv.
  explicit Channel(int fd) : fd_(fd) {}
  // SSL_CTX_free accepts null, so a plain channel frees nothing here.
  ~Channel() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    SSL_CTX_free(ctx_);
  }

  // The responder's certificate is not checked: the OCSP answer carries its
  // own signature, which the caller checks.
  int startTls(const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // A failure to create the context or set its ciphers is reported as out of memory.
    if (ctx_ == nullptr || SSL_CTX_set_cipher_list(ctx_, "DEFAULT") != 1) return ZQX_E_NO_MEMORY;
    // HTTP/1.0 ends the answer by closing; a close without TLS close_notify
    // ends it too (a cut answer fails its own parsing and signature check).
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return ZQX_E_NO_MEMORY;
    // Puts the host name into the handshake (SNI), so a responder serving several names can choose
    // its certificate.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    // On the non-blocking socket each WANT_READ or WANT_WRITE waits for that readiness and
    // retries. A time-out or any other error ends the handshake.
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) return ZQX_OK;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN)) continue;
      if (e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT)) continue;
      return ZQX_E_HTTP_SEND;  // a failed handshake shows as a failed send
    }
  }

  // Advances past each partial write until every byte is out. A TLS write can need to read first,
  // hence the POLLIN branch. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
  // SIGPIPE.
  int sendAll(const unsigned char* data, size_t length) {
    while (length > 0) {
      long n = 0;
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data, static_cast<int>(length));
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          if ((e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT)) || (e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN)))
            continue;
          return ZQX_E_HTTP_SEND;
        }
        n = r;
      } else {
        n = send(fd_, data, length, MSG_NOSIGNAL);
        if (n == 0) return ZQX_E_HTTP_CLOSED;
        if (n < 0) {
          if ((errno == EAGAIN || errno == EINTR) && waitFor(fd_, POLLOUT)) continue;
          return ZQX_E_HTTP_SEND;
        }
      }
      data += n;
      length -= static_cast<size_t>(n);
    }
    return ZQX_OK;
  }

  // Reads until the peer closes; 5504 on a time-out, an error or an answer
  // over the cap.
  int receiveAll(std::vector<unsigned char>* out) {
    unsigned char piece[1024];
    for (;;) {
      long n = 0;
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, piece, sizeof piece);
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          // A close_notify, or a TCP close with nothing on OpenSSL's error queue, counts as the
          // end of the answer.
          if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) return ZQX_OK;
          if ((e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN)) || (e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT)))
            continue;
          return ZQX_E_HTTP_RECEIVE;
        }
        n = r;
      } else {
        n = recv(fd_, piece, sizeof piece, 0);
        if (n == 0) return ZQX_OK;
        if (n < 0) {
          if ((errno == EAGAIN || errno == EINTR) && waitFor(fd_, POLLIN)) continue;
          return ZQX_E_HTTP_RECEIVE;
        }
      }
      // Checked before appending, so the buffer never passes the cap. With a 1048576-byte cap and
      // 1048000 bytes held, a 1024-byte piece is refused but a 576-byte one fits.
      if (out->size() + static_cast<size_t>(n) > kZQXHttpMaxResponse) {
        ZQX_LOG("answer over %zu bytes refused", kZQXHttpMaxResponse);
        return ZQX_E_HTTP_RECEIVE;
      }
      out->insert(out->end(), piece, piece + n);
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

bool zqxCryptHttpParseURL(const char* url, ZQXCryptUrl* out) {
  if (url == nullptr || out == nullptr) return false;
  std::string rest(url);
  ZQXCryptUrl parsed;
  if (startsWithNoCase(rest, "https://")) {
    parsed.https = true;
    parsed.port = 443;
    rest.erase(0, 8);
  } else if (startsWithNoCase(rest, "http://")) {
    rest.erase(0, 7);
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    parsed.path = rest.substr(slash);
    rest.erase(slash);
  }
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    char* end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    // The whole rest after the colon must parse as a number in 1..65535. "h:", "h:80x" and "h:0"
    // all fail.
    if (port.empty() || *end != '\0' || value <= 0 || value > 65535) return false;
    parsed.port = static_cast<int>(value);
    rest.erase(colon);
  }
  parsed.host = rest;
  if (parsed.host.empty()) return false;
  *out = parsed;
  return true;
}

// Zero and negative values leave the time-out unchanged.
void zqxCryptHttpSetTimeout(int milliseconds) {
  if (milliseconds > 0) gTimeoutMs.store(milliseconds);
}

int zqxCryptOCSPPost(const unsigned char* der, int length, const char* url, unsigned char** body, int* bodyLength) {
  if (der == nullptr || length <= 0 || body == nullptr || bodyLength == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptUrl target;
  if (!zqxCryptHttpParseURL(url, &target)) return ZQX_E_HTTP_RESOLVE;
  Socket sock;
  // sock is declared before channel, so channel is destroyed first, and TLS shuts down before the
  // fd is closed.
  if (int rc = connectTo(target, &sock); rc != ZQX_OK) return rc;
  Channel channel(sock.fd);
  if (target.https) {
    if (int rc = channel.startTls(target.host); rc != ZQX_OK) return rc;
  }
  // HTTP/1.0 makes the server close after its answer, and that close is how receiveAll knows it
  // has everything. The Host header always carries the port.
  std::string head = "POST " + target.path + " HTTP/1.0\r\nHost: " + target.host + ":" + std::to_string(target.port) +
                     "\r\nContent-Type: application/ocsp-request\r\nContent-Length: " + std::to_string(length) +
                     "\r\n\r\n";
  std::vector<unsigned char> request(head.begin(), head.end());
  request.insert(request.end(), der, der + length);
  if (int rc = channel.sendAll(request.data(), request.size()); rc != ZQX_OK) return rc;
  std::vector<unsigned char> answer;
  if (int rc = channel.receiveAll(&answer); rc != ZQX_OK) return rc;
  static const unsigned char kBlank[] = {'\r', '\n', '\r', '\n'};
  // Neither the status line nor any header is read. Whatever follows the first blank line is
  // returned as the body.
  auto at = std::search(answer.begin(), answer.end(), kBlank, kBlank + 4);
  if (at == answer.end()) return ZQX_E_OPENSSL;
  const size_t size = static_cast<size_t>(answer.end() - (at + 4));
  // At least one byte is allocated, so an empty body still gives a non-null pointer to free, with
  // bodyLength 0.
  auto* copy = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
  if (copy == nullptr) return ZQX_E_NO_MEMORY;
  if (size > 0) std::memcpy(copy, &*(at + 4), size);
  *body = copy;
  *bodyLength = static_cast<int>(size);
  return ZQX_OK;
}
