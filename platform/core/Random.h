#pragma once
#include <cstddef>

#include "platform/core/Export.h"

namespace brix {

// Fills `out` from the kernel's random source (getrandom). Returns false on
// failure (or while a test forces failure).
BRIX_API bool randomBytes(void* out, std::size_t size) noexcept;

namespace test {
// Makes randomBytes fail until called again with false.
BRIX_API void forceRandomFailure(bool fail) noexcept;
}  // namespace test

}  // namespace brix
