// Base64 and hex decoders and the JSON text unescaping over any text, and the
// base64 round trip of any text without a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/Tool.h"

using namespace brix::rt;

namespace {

// The decoder written plainly: replace the three escapes, then decode up to
// the first character outside the alphabet.
std::string referenceDecode(std::string text) {
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}}) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += 1) text.replace(at, 3, to);
  }
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int have = 0;
  for (char c : text) {
    const std::size_t v = alphabet.find(c);
    if (c == '\0' || v == std::string::npos) break;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out += {static_cast<char>(acc >> 16), static_cast<char>(acc >> 8), static_cast<char>(acc)};
      acc = 0;
      have = 0;
    }
  }
  if (have == 2) out += static_cast<char>(acc >> 4);
  if (have == 3) out += {static_cast<char>(acc >> 10), static_cast<char>(acc >> 2)};
  return out;
}

// Unescaping written plainly: each kind of escape replaced in turn.
std::string referenceUnescape(std::string text) {
  const std::pair<const char*, const char*> steps[] = {
      {"\\r", "\r"},       {"\\n", "\n"},       {"\\t", "\t"},      {"\\u000f", "\x0f"},
      {"\\u000e", "\x0e"}, {"\\u001b", "\x1b"}, {"\\\"", "\""},
  };
  for (const auto& [from, to] : steps) {
    const std::size_t n = std::strlen(from);
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += 1) text.replace(at, n, to);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));

  Text encoded = base64Encode(text.c_str());
  if (encoded == nullptr || std::strlen(encoded.get()) != (text.size() + 2) / 3 * 4) __builtin_trap();
  Text decoded = decodeEscapedBase64(encoded.get());
  if (decoded == nullptr || text != decoded.get()) __builtin_trap();

  Text bytes = hexToBytes(text.c_str());
  if (bytes == nullptr) __builtin_trap();
  Text any = decodeEscapedBase64(text.c_str());
  const std::string expected = referenceDecode(text);
  if (any == nullptr || std::memcmp(any.get(), expected.data(), expected.size()) != 0 || any.get()[expected.size()] != 0) {
    __builtin_trap();
  }
  Text unescaped = unescapeJsonText(text.c_str());
  if (unescaped == nullptr || unescaped.get() != referenceUnescape(text)) __builtin_trap();
  return 0;
}
