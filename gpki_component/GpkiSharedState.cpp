/*
 * Gives the token its clock and its named-mutex wait, and keeps a per-thread chain of CallScopes.
 * Each scope links to the one it hides and restores it when destroyed, so scopes must end on their
 * own thread in the reverse order of their creation.
 */
#include "gpki_component/GpkiSharedState.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "gpki_component/GpkiStatus.h"
#include "platform/core/TestClockFile.h"

namespace brix::gpki {
namespace {

thread_local const CallScope* t_scope = nullptr;

}  // namespace

std::int64_t tokenClockMs() {
  // Static, so the variable is read once per process.
  static const std::string file = testclock::fileNamedBy("BRIX_TEST_TOKEN_CLOCK");
  if (!file.empty()) return testclock::fileMs(file);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint32_t tokenMutexWaitMs() {
  const char* v = std::getenv("BRIX_GPKI_MUTEX_WAIT_MS");
  if (v == nullptr || *v < '0' || *v > '9') return kMutexWaitMs;
  char* end = nullptr;
  const unsigned long ms = std::strtoul(v, &end, 10);
  // Only a whole decimal below kMutexWaitMs shortens the wait: "500" gives 500, and "500ms" gives
  // kMutexWaitMs.
  return *end == '\0' && ms < kMutexWaitMs ? static_cast<std::uint32_t>(ms) : kMutexWaitMs;
}

CallScope::CallScope(const void* owner, const char* mutexName, bool* padNext)
    : owner_(owner), mutexName_(mutexName), padNext_(padNext), outer_(t_scope) {
  t_scope = this;
}

CallScope::~CallScope() { t_scope = outer_; }

const CallScope* CallScope::current() { return t_scope; }

bool CallScope::takePad() const {
  // With no latch, or one that is not set, the latch is left unchanged.
  if (padNext_ == nullptr || !*padNext_) return false;
  *padNext_ = false;
  return true;
}

}  // namespace brix::gpki
