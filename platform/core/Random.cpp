/*
 * Fills a buffer from the kernel's getrandom, looping because one call may deliver fewer bytes
 * than asked; a test flag makes every call fail first.
 */
#include "platform/core/Random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace brix {
namespace {
std::atomic<bool> g_forceFailure{false};
}

bool randomBytes(void* out, std::size_t size) noexcept {
  if (g_forceFailure.load()) return false;
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      // An interrupted call is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace test {
void forceRandomFailure(bool fail) noexcept { g_forceFailure.store(fail); }
}  // namespace test

}  // namespace brix
