#pragma once
// Flags a page passes to the GPKI methods about the form of its data.
#include <cstdint>

namespace brix::gpki {

inline constexpr std::uint32_t kPageFile = 0x20;         // the data is a file path
inline constexpr std::uint32_t kPageBase64 = 0x1000;     // the data is base64 text
inline constexpr std::uint32_t kPageHex = 0x1000000;     // the data is hexadecimal text

}  // namespace brix::gpki
