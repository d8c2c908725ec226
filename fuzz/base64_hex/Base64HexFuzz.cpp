// Base64 and hex decoders over any text, and the base64 round trip of any
// text without a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/Tool.h"

using namespace brix::rt;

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
  Text unescaped = unescapeJsonText(text.c_str());
  if (unescaped == nullptr || std::strlen(unescaped.get()) > text.size()) __builtin_trap();
  return 0;
}
