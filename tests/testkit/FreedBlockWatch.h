#pragma once
// Secrets must be wiped before their memory is released. Included in exactly
// one source file of a test binary, this header replaces the global
// allocation functions so that a test can count the blocks released, between
// start() and stop(), with a marker still in them.
#include <dlfcn.h>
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
// Blocks released by code of a module whose file name holds this text are
// not checked (a test tool that keeps the marker in its own data).
inline std::string g_ignoredModule;
// Set while a checked block is handed to free(), so that a watch on free()
// itself does not check it again.
inline thread_local bool t_checked = false;

inline bool fromIgnoredModule(const void* caller) {
  if (caller == nullptr || g_ignoredModule.empty()) return false;
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, g_ignoredModule.c_str()) != nullptr;
}

// Checks a block for the marker, then frees it. `caller` (may be NULL) is
// the code that released it.
inline void checkAndFreeFrom(void* p, const void* caller) noexcept {
  if (p != nullptr && g_watching.load() && !fromIgnoredModule(caller)) {
    const std::size_t n = malloc_usable_size(p);
    if (memmem(p, n, g_marker.data(), g_marker.size()) != nullptr) g_found.fetch_add(1);
  }
  t_checked = true;
  std::free(p);
  t_checked = false;
}

// Also usable as a library's own free function.
inline void checkAndFree(void* p) noexcept { checkAndFreeFrom(p, nullptr); }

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

#define BRIX_FREED_CHECK(p) brix::testkit::freed::checkAndFreeFrom(p, __builtin_return_address(0))
void* operator new(std::size_t n) { return brix::testkit::freed::allocate(n); }
void* operator new[](std::size_t n) { return brix::testkit::freed::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept { BRIX_FREED_CHECK(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { BRIX_FREED_CHECK(p); }
void operator delete(void* p) noexcept { BRIX_FREED_CHECK(p); }
void operator delete[](void* p) noexcept { BRIX_FREED_CHECK(p); }
void operator delete(void* p, std::size_t) noexcept { BRIX_FREED_CHECK(p); }
void operator delete[](void* p, std::size_t) noexcept { BRIX_FREED_CHECK(p); }
