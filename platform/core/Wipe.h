#pragma once
#include <cstddef>

#include "platform/core/Export.h"

namespace brix {

// Overwrites a buffer with zeros in a way the compiler cannot drop.
BRIX_API void secureZero(void* data, std::size_t size) noexcept;

}  // namespace brix
