#pragma once
// Secrets must be wiped before their memory is released. Included in exactly
// one source file of a test binary, this header replaces the global
// allocation functions so that a test can count the blocks released, between
// start() and stop(), with a marker still in them.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace brix::testkit::freed {

inline std::atomic<bool> g_watching{false};
inline std::atomic<int> g_found{0};
inline std::string g_marker;

// Checks a block for the marker, then frees it. Also usable as a library's
// own free function.
inline void checkAndFree(void* p) noexcept {
  if (p != nullptr && g_watching.load()) {
    const std::size_t n = malloc_usable_size(p);
    if (memmem(p, n, g_marker.data(), g_marker.size()) != nullptr) g_found.fetch_add(1);
  }
  std::free(p);
}

inline void* allocate(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void start(std::string_view marker) {
  g_marker.assign(marker);
  g_found.store(0);
  g_watching.store(true);
}

// Stops watching; gives the number of released blocks that held the marker.
inline int stop() {
  g_watching.store(false);
  return g_found.load();
}

}  // namespace brix::testkit::freed

void* operator new(std::size_t n) { return brix::testkit::freed::allocate(n); }
void* operator new[](std::size_t n) { return brix::testkit::freed::allocate(n); }
void operator delete(void* p) noexcept { brix::testkit::freed::checkAndFree(p); }
void operator delete[](void* p) noexcept { brix::testkit::freed::checkAndFree(p); }
void operator delete(void* p, std::size_t) noexcept { brix::testkit::freed::checkAndFree(p); }
void operator delete[](void* p, std::size_t) noexcept { brix::testkit::freed::checkAndFree(p); }
