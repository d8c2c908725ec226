#pragma once
// New text allocations shared by the runtime's tool files (not part of the
// runtime's interface). Exhaustion is logged and gives NULL.
#include <string>
#include <string_view>

#include "runtime/Tool.h"

namespace brix::rt::detail {

Text newText(std::string_view s);
WideText newWideText(std::u16string_view s);
// Wide (UTF-16) text as UTF-8; NULL gives an empty text.
std::string narrowOf(const char16_t* wide);
// UTF-8 as a new wide text.
WideText wideOf(std::string_view utf8);

}  // namespace brix::rt::detail
