/*
 * Plays a card over vpcd's socket protocol. insert() connects to the reader's port on loopback and
 * starts a thread running serve(). That thread reads length-prefixed frames, handles the 1-byte
 * power controls itself and passes each command APDU to answer(). answer() logs the command, then
 * picks, in turn, a pending dropped connection, an injected status word, the test's handler or the
 * built-in answer. The serve thread and the test thread share all test-visible state under mutex_,
 * while the descriptor is an atomic so that remove() can claim it once and wake the thread.
 */
#include "tests/tools/pcsc/VirtualCard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brix::test {
namespace {

// T=1 only, no historical bytes.
const Bytes kAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

// Moves exactly `length` bytes with recv or send; false when the peer is gone.
template <typename Io>
bool transferAll(int fd, unsigned char* data, std::size_t length, Io io) {
  // Each call may move fewer bytes than asked, so this loops until all are moved; an interrupted
  // call is retried, while 0 (peer closed) or any other error ends with false.
  while (length > 0) {
    const ssize_t n = io(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, unsigned char* data, std::size_t length) {
  return transferAll(fd, data, length, [](int f, unsigned char* d, std::size_t l) { return ::recv(f, d, l, 0); });
}

bool writeAll(int fd, const unsigned char* data, std::size_t length) {
  // send never writes into the buffer, so dropping const only lets the shared template take it;
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE ending the process.
  return transferAll(fd, const_cast<unsigned char*>(data), length,
                     [](int f, unsigned char* d, std::size_t l) { return ::send(f, d, l, MSG_NOSIGNAL); });
}

bool sendMessage(int fd, const Bytes& payload) {
  // The length goes first and big-endian, so the 5-byte ATR is sent as 00 05 3B 80 80 01 01.
  const unsigned char header[2] = {static_cast<unsigned char>(payload.size() >> 8),
                                   static_cast<unsigned char>(payload.size())};
  return writeAll(fd, header, 2) && writeAll(fd, payload.data(), payload.size());
}

Bytes statusOnly(std::uint16_t sw) { return {static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)}; }

}  // namespace

const Bytes VirtualCard::kApplicationId = {0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01};

VirtualCard::VirtualCard(std::uint16_t port, std::string serial) : port_(port), serial_(std::move(serial)) {}

VirtualCard::~VirtualCard() { remove(); }

bool VirtualCard::insert(std::chrono::milliseconds deadline) {
  // Ends any earlier connection and joins its thread, so one card holds at most one connection.
  remove();
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The model is reset before the thread starts, so the first command meets a freshly inserted
      // card.
      reset();
      socket_.store(fd);
      thread_ = std::thread([this, fd] { serve(fd); });
      return true;
    }
    ::close(fd);
    // vpcd opens its port once pcscd has loaded the driver.
    if (std::chrono::steady_clock::now() >= end) return false;
    ::poll(nullptr, 0, 20);
  }
}

void VirtualCard::remove() {
  // Whoever swaps the descriptor out first owns it; a second call, or the destructor after
  // remove(), finds -1 and leaves the socket alone.
  const int fd = socket_.exchange(-1);
  // Shutdown makes the thread's blocked recv return 0, so serve() ends and the join returns;
  // closing only after the join keeps the descriptor number from being reused while the thread
  // still reads it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd >= 0) ::close(fd);
}

bool VirtualCard::reinsertAs(const std::string& serial) {
  remove();
  {
    std::lock_guard lock(mutex_);
    serial_ = serial;
  }
  return insert();
}

void VirtualCard::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void VirtualCard::setResetHandler(ResetHandler handler) {
  std::lock_guard lock(mutex_);
  resetHandler_ = std::move(handler);
}

void VirtualCard::reset() {
  std::lock_guard lock(mutex_);
  selected_ = false;
  // resetHandler_ runs with mutex_ held, so it must not call back into this VirtualCard.
  if (resetHandler_) resetHandler_();
}

void VirtualCard::injectStatus(std::uint16_t statusWord) {
  std::lock_guard lock(mutex_);
  injected_ = statusWord;
}

void VirtualCard::dropConnectionOnNext() {
  std::lock_guard lock(mutex_);
  dropNext_ = true;
}

std::vector<Bytes> VirtualCard::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::string VirtualCard::serial() const {
  std::lock_guard lock(mutex_);
  return serial_;
}

Bytes VirtualCard::defaultAnswer(const Bytes& command) const {
  if (command.size() < 4) return statusOnly(0x6700);
  const unsigned char ins = command[1];
  if (ins == 0xA4) {
    // SELECT by name: only our application.
    if (command[2] == 0x04) {
      const std::size_t lc = command.size() > 4 ? command[4] : 0;
      if (command.size() >= 5 + lc && lc == kApplicationId.size() &&
          std::equal(kApplicationId.begin(), kApplicationId.end(), command.begin() + 5))
        return statusOnly(0x9000);
      return statusOnly(0x6A82);
    }
    // A SELECT with any other P1 is accepted without looking at its data.
    return statusOnly(0x9000);
  }
  if (ins == 0xB0) {
    Bytes out(serial_.begin(), serial_.end());
    // A short serial is padded with spaces and a long one cut to 16 bytes.
    out.resize(16, ' ');
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }
  return statusOnly(0x6D00);
}

Bytes VirtualCard::answer(const Bytes& command, bool* drop) {
  std::lock_guard lock(mutex_);
  // The command is logged before any outcome, so dropped and injected commands also appear in
  // commands().
  commands_.push_back(command);
  if (dropNext_) {
    dropNext_ = false;
    *drop = true;
    return {};
  }
  if (injected_) {
    const Bytes out = statusOnly(*injected_);
    injected_.reset();
    return out;
  }
  // The handler runs with mutex_ held; a handler that calls a locking member of this card would
  // deadlock on the non-recursive mutex.
  if (handler_) return handler_(command);
  return defaultAnswer(command);
}

void VirtualCard::serve(int fd) {
  for (;;) {
    unsigned char header[2];
    if (!readAll(fd, header, 2)) return;
    // An empty payload (00 00) is not a control, so it reaches answer() as a command.
    Bytes payload(static_cast<std::size_t>(header[0]) << 8 | header[1]);
    if (!readAll(fd, payload.data(), payload.size())) return;
    if (payload.size() == 1) {
      // Power off, power on and reset need no answer, and each leaves the
      // card as a cold or warm reset does; 4 asks for the ATR.
      if (payload[0] <= 2) reset();
      if (payload[0] == 4 && !sendMessage(fd, kAtr)) return;
      continue;
    }
    bool drop = false;
    const Bytes response = answer(payload, &drop);
    if (drop) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (!sendMessage(fd, response)) return;
  }
}

}  // namespace brix::test
