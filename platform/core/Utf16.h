#pragma once
// UTF-16 text (char16_t) and its conversion to and from UTF-8. Invalid input
// (bad UTF-8 sequences, lone surrogates) becomes U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix {

BRIX_API std::u16string utf8ToUtf16(std::string_view utf8);
// The same into `out`, which has room for utf8.size() units (never more are
// needed); returns the units written.
BRIX_API std::size_t utf8ToUtf16(std::string_view utf8, char16_t* out) noexcept;
BRIX_API std::string utf16ToUtf8(std::u16string_view utf16);
// True when the text holds no invalid sequence, i.e. when it comes back
// unchanged from utf8ToUtf16 and utf16ToUtf8.
BRIX_API bool isUtf8(std::string_view utf8) noexcept;

// Length of a NUL-terminated UTF-16 text (0 for nullptr).
BRIX_API std::size_t u16len(const char16_t* s) noexcept;

}  // namespace brix
