// The content worker's messages on a socket pair: what is sent is what is
// read, whatever the fields' sizes around the buffer that gathers a
// message's small pieces; a small message goes out as one write.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gpki_component/GpkiWorkerWire.h"

namespace brix::gpki::wire {
namespace {

struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int type) { EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

// A bound that never ends the wait.
class NoEnd : public WaitBound {
 public:
  int nextWaitMs() override { return 1000; }
};

std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Field sizes around the 16 KiB that a message's small pieces are gathered
// in and a small body is read in (its head is 16 bytes, each length 8):
// empty fields, a field that fills the buffer to its last byte or one past
// it, a body of exactly 16 KiB or one byte more, fields larger than it
// between small ones, and a field larger than the socket's buffer.
const std::vector<std::vector<std::size_t>> kShapes = {
    {},
    {0},
    {0, 0, 0},
    {1, 2, 3},
    {16 * 1024 - 24},
    {16 * 1024 - 23},
    {16 * 1024 - 8},
    {16 * 1024 - 7},
    {16 * 1024},
    {16 * 1024 + 1},
    {5, 16 * 1024 + 1, 7, 0, 16 * 1024 - 40, 9},
    {100, 3 << 20, 100},
};

TEST(WorkerWire, WhatIsSentIsWhatIsRead) {
  // Written and read with a wait bound (the component's side) or without
  // one (the worker's side, which reads a field at its length at once).
  for (const bool bounded : {false, true}) {
    for (const bool readBounded : {false, true}) {
      for (const auto& shape : kShapes) {
        SCOPED_TRACE(::testing::Message()
                     << (bounded ? "bounded" : "unbounded") << " write, " << (readBounded ? "bounded" : "unbounded")
                     << " read, " << shape.size() << " fields");
        Message sent;
        sent.kind = Kind::Xml;
        for (std::size_t i = 0; i < shape.size(); ++i) sent.add(bytes(shape[i], static_cast<char>('a' + i)));
        Pair pair(SOCK_STREAM);
        bool wrote = false;
        std::thread writer([&] {
          NoEnd wait;
          wrote = bounded ? send(pair.fd[0], sent, wait) == Outcome::Done : send(pair.fd[0], sent);
        });
        Message read;
        NoEnd wait;
        const Outcome got = receive(pair.fd[1], read, Bounds{}, readBounded ? &wait : nullptr);
        writer.join();
        EXPECT_TRUE(wrote);
        ASSERT_EQ(got, Outcome::Done);
        EXPECT_EQ(read.kind, Kind::Xml);
        ASSERT_EQ(read.fields.size(), shape.size());
        for (std::size_t i = 0; i < shape.size(); ++i) EXPECT_EQ(read.fields[i].view(), sent.fields[i].view()) << i;
      }
    }
  }
}

// Each write is a record on a packet socket: a small message is one, a
// field over the gathering buffer goes in one of its own between the
// gathered pieces before and after it.
TEST(WorkerWire, ASmallMessageIsOneWrite) {
  const struct {
    std::vector<std::size_t> shape;
    std::vector<std::size_t> writes;
  } cases[] = {
      {{}, {16}},
      {{3, 0, 40}, {16 + 3 * 8 + 43}},
      {{16 * 1024 - 24}, {16 * 1024}},
      {{16 * 1024 - 23}, {24, 16 * 1024 - 23}},
      {{10, 20 * 1024, 10}, {16 + 8 + 10 + 8, 20 * 1024, 8 + 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shape.size() << " fields");
    Message sent;
    sent.kind = Kind::Result;
    for (std::size_t n : c.shape) sent.add(bytes(n, 'x'));
    Pair pair(SOCK_SEQPACKET);
    int size = 1 << 20;
    ASSERT_EQ(::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_TRUE(send(pair.fd[0], sent));
    ::shutdown(pair.fd[0], SHUT_WR);
    std::vector<std::size_t> writes;
    std::vector<char> record(1 << 20);
    for (ssize_t n; (n = ::recv(pair.fd[1], record.data(), record.size(), 0)) > 0;)
      writes.push_back(static_cast<std::size_t>(n));
    EXPECT_EQ(writes, c.writes);
  }
}

// What a worker taken over could write instead of a message: a body its
// fields do not fill exactly, read whole (up to 16 KiB) or field by field,
// and counts past the bounds. None is taken.
TEST(WorkerWire, ABodyItsFieldsDoNotFillIsNoMessage) {
  const auto length = [](std::uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); };
  const auto head = [](std::uint32_t fields, std::uint64_t body) {
    const std::uint32_t counts[2] = {static_cast<std::uint32_t>(Kind::Result), fields};
    return std::string(reinterpret_cast<const char*>(counts), sizeof counts) +
           std::string(reinterpret_cast<const char*>(&body), sizeof body);
  };
  const struct {
    const char* what;
    std::string bytes;
    Outcome outcome;
  } cases[] = {
      {"one field of two", head(2, 8 + 1) + length(1) + "0", Outcome::Ended},
      {"a second length cut short", head(2, 8 + 1 + 7) + length(1) + "0xxxxxxx", Outcome::Ended},
      {"bytes after the last field", head(1, 8 + 1 + 5) + length(1) + "0extra", Outcome::Ended},
      {"a body shorter than its lengths", head(1, 4) + "xxxx", Outcome::Ended},
      {"a field longer than the body", head(1, 8 + 4) + length(5) + "xxxx", Outcome::Ended},
      {"a large field longer than the body", head(2, 8 + 1 + 8 + 20000) + length(1) + "0" + length(30000) +
                                                   std::string(30000, 'x'),
       Outcome::Ended},
      {"a large body with a byte left", head(1, 8 + 20000) + length(19999) + std::string(20000, 'x'),
       Outcome::Ended},
      {"a body past the bounds", head(1, std::uint64_t{1} << 40), Outcome::TooLarge},
      {"more fields than the bounds", head(5000, 5000 * 8), Outcome::TooLarge},
  };
  for (const bool bounded : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (bounded ? "bounded: " : "unbounded: ") << c.what);
      Pair pair(SOCK_STREAM);
      ASSERT_EQ(::send(pair.fd[0], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
      ::shutdown(pair.fd[0], SHUT_WR);
      Message read;
      NoEnd wait;
      EXPECT_EQ(receive(pair.fd[1], read, Bounds{}, bounded ? &wait : nullptr), c.outcome);
    }
  }
}

}  // namespace
}  // namespace brix::gpki::wire
