// Instruction message text as a receiver gets it from a peer: parse,
// verify (against a fixed time and against now) and write back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const brix::rt::LumacrestMessagePtr m = brix::rt::parseLumacrestMessage(text);
  brix::rt::verifyLumacrestMessageAt(*m, 0x14ae2b3c);
  brix::rt::verifyLumacrestMessage(*m);
  brix::rt::serializeLumacrestMessage(*m);
  brix::rt::hashLumacrestMessage(*m);
  return 0;
}
