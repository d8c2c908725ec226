#pragma once
// Conversion between the Windows code pages the system speaks and UTF-16.
// The double-byte pages go through iconv; UTF-8 uses our own codec.
//
//   950 Traditional Chinese (Big5)  "CP950"
//   936 Simplified Chinese (GBK)    "CP936"
//   932 Japanese (Shift-JIS)        "CP932"
//   65001 UTF-8
//   0 (CP_ACP) the process-wide default page: BRIX_ACP, else 950
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::codepage {

inline constexpr int kAcp = 0;
inline constexpr int kBig5 = 950;
inline constexpr int kGbk = 936;
inline constexpr int kShiftJis = 932;
inline constexpr int kUtf8 = 65001;

enum class Mode {
  // Unconvertible input becomes a replacement character, as Windows does
  // without its "fail on invalid characters" flag: '?' in the double-byte
  // pages, U+FFFD in UTF-8 and UTF-16.
  Replace,
  // Any unconvertible input fails the whole conversion.
  Strict,
};

// The page CP_ACP stands for, read once from BRIX_ACP (one of the pages
// above; anything else gives 950).
BRIX_API int ansiCodePage() noexcept;

// The page itself, or ansiCodePage() for CP_ACP; 0 for a page we do not
// support.
BRIX_API int resolve(int codePage) noexcept;

// nullopt for an unsupported page, or in Strict mode for input that does not
// convert. Empty input gives an empty result.
BRIX_API std::optional<std::u16string> toUtf16(int codePage, std::string_view text,
                                               Mode mode = Mode::Replace);
BRIX_API std::optional<std::string> fromUtf16(int codePage, std::u16string_view text,
                                              Mode mode = Mode::Replace);

}  // namespace brix::codepage
