#pragma once
// The service's machine settings: section [BrixLumacrest] of
// <Windows folder>/BrixLumacrest.ini. Every module of the process reads
// them here, so the service and the components loaded into it agree.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::settings {

inline constexpr std::uint64_t kDefaultRequestBodyLimit = 16u << 20;

BRIX_API std::string servicePath();
enum class Value { Missing, Set, TooLong };
// The value of `key` (file, section or key missing: Missing; longer than
// `capacity` - 1: TooLong, and `out` is not to be used: a cut value could
// name something else).
BRIX_API Value serviceValue(std::string_view key, std::size_t capacity, std::string& out);
// A positive decimal number of `key`, else `fallback` (missing, not a
// number, zero, or out of range).
BRIX_API std::uint64_t servicePositive(std::string_view key, std::uint64_t fallback);
// "Request Body Limit": the largest request body (bytes), which is also the
// largest XML document the components take.
BRIX_API std::uint64_t requestBodyLimit();

}  // namespace brix::settings
