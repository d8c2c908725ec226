/*
 * Zeroes memory through explicit_bzero, skipping a null pointer or a zero size.
 */
#include "platform/core/Wipe.h"

#include <string.h>

namespace brix {

void secureZero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace brix
