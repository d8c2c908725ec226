#include "platform/core/ReadFault.h"

#include <atomic>

namespace brix {
namespace {
// Reads left before the failing one; 0: none is to fail.
std::atomic<std::uint64_t> g_readsLeft{0};
std::atomic<int> g_error{0};
}  // namespace

int injectedReadError() noexcept {
  std::uint64_t left = g_readsLeft.load();
  while (left != 0 && !g_readsLeft.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1 ? g_error.load() : 0;
}

namespace test {
void failNthRead(std::uint64_t n, int error) noexcept {
  g_error.store(error);
  g_readsLeft.store(n);
}
}  // namespace test

}  // namespace brix
