// The "Parameter" field as a page posts it: base64 with %2B, %2F and %3D
// escapes, decoded and parsed into the request map.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/Json.h"
#include "runtime/Tool.h"

using namespace brix::rt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Text decoded = decodeEscapedBase64(text.c_str());
  if (decoded == nullptr) return 0;
  // The decoded block is taken as a text; it never holds more than 3 bytes
  // for every 4 characters.
  if (std::strlen(decoded.get()) > (size / 4) * 3 + 2) __builtin_trap();
  JsonMapPtr map(parseJsonMap(decoded.get()));
  if (map != nullptr) Text value = getJsonMapValue(map.get(), "FunctionName");
  return 0;
}
