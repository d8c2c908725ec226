#pragma once
// Bytes the process holds in malloc blocks right now, for tests and
// benchmarks that check that a repeated operation leaves nothing behind.
// Under AddressSanitizer its allocator keeps the count (glibc's figures then
// describe an arena nobody uses).
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define BRIX_HEAP_IN_USE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIX_HEAP_IN_USE_ASAN 1
#endif
#endif
#ifdef BRIX_HEAP_IN_USE_ASAN
// From the sanitizer runtime's allocator interface (its header is not
// installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brix::testkit {

inline std::size_t heapInUse() {
#ifdef BRIX_HEAP_IN_USE_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace brix::testkit
