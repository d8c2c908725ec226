#pragma once
// A read error that a test injects into the readers of settings and kept
// files, where no file mode can make a read fail (root reads a mode-000
// file) and a device that answers EIO is not at hand.
#include <cstdint>

#include "platform/core/Export.h"

namespace brix {

// 0, or the error that this read is to fail with: the readers that honour
// an injected fault ask once per read.
BRIX_API int injectedReadError() noexcept;

namespace test {
// The n-th read from now (1: the next one) fails with `error`, once; n = 0
// turns the fault off.
BRIX_API void failNthRead(std::uint64_t n, int error) noexcept;
}  // namespace test

}  // namespace brix
