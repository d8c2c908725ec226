// Enciphering the server key for its file leaves no copy of the key text in
// freed memory: every block given back while a key is enciphered is checked
// for the PEM marker before it is released.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "service/Key.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_keyBlocksFreed{0};

void checkAndFree(void* p) noexcept {
  if (p != nullptr && g_watching.load()) {
    const std::size_t n = malloc_usable_size(p);
    if (memmem(p, n, "PRIVATE KEY", 11) != nullptr) g_keyBlocksFreed.fetch_add(1);
  }
  std::free(p);
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { checkAndFree(p); }
void operator delete[](void* p) noexcept { checkAndFree(p); }
void operator delete(void* p, std::size_t) noexcept { checkAndFree(p); }
void operator delete[](void* p, std::size_t) noexcept { checkAndFree(p); }

namespace {

TEST(KeyWipe, EncipheringTheKeyFreesNoCopyOfIt) {
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 4; ++i) pem += std::string(64, 'A' + i) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  g_keyBlocksFreed.store(0);
  g_watching.store(true);
  const std::string blob = brix::service::test::encipherKeyText(pem);
  g_watching.store(false);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(g_keyBlocksFreed.load(), 0);
}

}  // namespace
