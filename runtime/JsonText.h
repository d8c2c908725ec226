#pragma once
// Decoding of JSON string values into a block the caller provides.
#include <cstddef>
#include <string_view>

namespace brix::rt {

// \r \n \t \u000f \u000e \u001b and \" of `text` decoded into `out` (room for
// text.size() + 1 bytes: no escape grows); returns the length written
// before the terminating zero.
std::size_t unescapeJsonTextInto(std::string_view text, char* out);

}  // namespace brix::rt
