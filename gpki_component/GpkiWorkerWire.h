#pragma once
// The messages between the component and its content worker
// (BrixContentWorker), over the stream socket that joins them: a kind, a
// count of fields and each field as a 64-bit length and its bytes (host
// order: both ends are this build on this machine). Fields are held in the
// wiping buffer, since a request may carry a PFX password and its key file.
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
  Ready = 6,       // asked once the worker is started: answered with a Result of 0
  CertField = 7,   // field, certificate or signature text, flags, index, OID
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
};

// The whole message, or false (the peer is gone or sent too much).
bool send(int fd, const Message& message);
bool receive(int fd, Message& message);

}  // namespace brix::gpki::wire
