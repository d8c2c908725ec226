#pragma once
// The messages between the component and its content worker
// (BrixContentWorker), over the stream socket that joins them: a kind, a
// count of fields, the length of the body that follows, and in it each field
// as a 64-bit length and its bytes (host order: both ends are this build on
// this machine). A body that its fields do not fill exactly is no message. Fields are held in the
// wiping buffer, since a request may carry a PFX password and its key file.
//
// The component reads what the worker sends as it would a peer's: within
// bounds the call sets, with buffers that grow as bytes arrive (a length
// announced is no reason to allocate it), and within a wait that the call
// bounds. The worker, which reads only its component, makes each field at
// its length (within the bounds) at once.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/core/SecretBuffer.h"

namespace brix::gpki::wire {

enum class Kind : std::uint32_t {
  Xml = 1,         // flow, id, document, flags, certificate text, folders...
  Pfx = 2,         // PFX bytes, password, data, flags, digest code
  Sign = 3,        // the worker asks the component to sign: algorithm id, bytes
  SignAnswer = 4,  // status, signature
  Result = 5,      // status, result text
  File = 6,        // the worker asks for a reference file: folder, name
  FileAnswer = 7,  // status, size; the open file follows (sendDescriptor)
  Ready = 8,       // asked once the worker is started: warms up, answers a Result of 0
  CertField = 9,   // field, certificate or signature text, flags, index, OID
  Trim = 10,       // asked of an idle kept worker: gives its freed memory back, answers a Result of 0
};

struct Message {
  Kind kind = Kind::Result;
  std::vector<SecretBuffer> fields;

  void add(std::string_view bytes) { fields.emplace_back(bytes.data(), bytes.size()); }
  void add(const void* bytes, std::size_t length) { fields.emplace_back(bytes, length); }
  void addNumber(std::int64_t value);
  // Field i as a number; `fallback` when it is missing or no number.
  std::int64_t number(std::size_t i, std::int64_t fallback = -1) const;
  const char* text(std::size_t i) const { return i < fields.size() ? fields[i].c_str() : ""; }
  // The bytes of all fields together.
  std::uint64_t size() const;
};

// What a message read may hold.
struct Bounds {
  std::uint32_t fields = 4096;
  std::uint64_t field = std::uint64_t{1} << 31;   // any one field
  std::uint64_t total = std::uint64_t{1} << 32;   // all fields together
};

// How long a read or write may still wait, asked again each time it would
// wait: milliseconds (0 and up), or below 0 when the wait is over.
class WaitBound {
 public:
  virtual ~WaitBound() = default;
  virtual int nextWaitMs() = 0;
};

enum class Outcome {
  Done,
  Ended,     // the peer is gone, or sent what no message is
  TooLarge,  // over the bounds
  TimedOut,  // the wait bound was over
};

// The whole message (no wait bound: the worker's side, which waits for its
// component as long as it lives).
bool send(int fd, const Message& message);
bool receive(int fd, Message& message);

Outcome send(int fd, const Message& message, WaitBound& wait);
Outcome receive(int fd, Message& message, const Bounds& bounds, WaitBound* wait);

// An open descriptor passed beside one byte (SCM_RIGHTS); the receiver owns
// what it gets (-1 when none came).
Outcome sendDescriptor(int fd, int passed, WaitBound& wait);
int receiveDescriptor(int fd);

}  // namespace brix::gpki::wire
