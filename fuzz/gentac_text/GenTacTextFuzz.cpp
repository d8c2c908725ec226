// The GenerateTAC texts over any page input: the values and lines hold no
// ';' and no blank at either end, and the confirmation message never
// outgrows its buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webatm_component/GenTacText.h"

using namespace brix::webatm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto values = parseGenTac(text);
  for (const std::string& v : values) {
    if (v.find(';') != std::string::npos) __builtin_trap();
    if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) __builtin_trap();
  }
  const auto lines = parseConfirmLines(text);
  const std::string message = confirmationMessage(lines);
  if (message.size() > kConfirmMessageMax) __builtin_trap();
  if (!lines.empty() && message.size() < kConfirmMessageMax && message.back() != '\n') __builtin_trap();
  if (!values.empty()) {
    std::string amount;
    if (amountField(values[0], amount) != (values[0].size() <= 12)) __builtin_trap();
    if (values[0].size() <= 12 && amount.size() != 14) __builtin_trap();
  }
  return 0;
}
