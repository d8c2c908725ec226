// UTF-8 texts to and from the wide strings of the component interfaces.
#include <cstring>
#include <string>

#include "runtime/Tool.h"
#include "runtime/ToolText.h"

namespace brix::rt {

// Converts through a std::string and copies into a block one byte longer than the UTF-8 text. A
// null wrapper gives null rather than an empty text.
Text bstrToUtf8(const ole::Bstr& wrapper) {
  if (wrapper.isNull()) return nullptr;
  const std::string utf8 = ole::bstrToUtf8(wrapper.get());
  Text out = allocateBuffer(utf8.size() + 1);
  if (out != nullptr && !utf8.empty()) std::memcpy(out.get(), utf8.data(), utf8.size());
  return out;
}

// length bounds the text, so it need not be NUL-terminated. A null text yields an empty wrapper
// without logging, while a failed conversion is logged.
ole::Bstr utf8ToBstr(const char* text, std::size_t length) {
  if (text == nullptr) return {};
  ole::Bstr out(ole::bstrFromUtf8(std::string_view(text, length)));
  if (out.isNull()) logAllocationFailure(kToolSource, __LINE__);
  return out;
}

// A null text clears the wrapper; otherwise the new string replaces whatever it held.
void makeBstr(ole::Bstr& wrapper, const char* text) {
  if (text == nullptr) {
    wrapper.reset();
    return;
  }
  wrapper = utf8ToBstr(text, std::strlen(text));
}

}  // namespace brix::rt
