#include "gpki_component/GpkiSharedState.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "gpki_component/GpkiStatus.h"
#include "platform/core/NamedMutex.h"
#include "platform/core/TestClockFile.h"
#include "platform/core/ThreadWait.h"
#include "support/ZQLog.h"

namespace brix::gpki {
namespace {

thread_local const CallScope* t_scope = nullptr;

// The token lock. Recursive: a step may take another step of its thread
// (a one-shot operation ends its context inside its last step).
std::recursive_timed_mutex& tokenLock() {
  static std::recursive_timed_mutex lock;
  return lock;
}

}  // namespace

std::int64_t tokenClockMs() {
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
  return *end == '\0' && ms < kMutexWaitMs ? static_cast<std::uint32_t>(ms) : kMutexWaitMs;
}

CallScope::CallScope(const void* owner, const char* mutexName, bool* padNext)
    : owner_(owner), mutexName_(mutexName), padNext_(padNext), outer_(t_scope) {
  t_scope = this;
}

CallScope::~CallScope() { t_scope = outer_; }

const CallScope* CallScope::current() { return t_scope; }

bool CallScope::takePad() const {
  if (padNext_ == nullptr || !*padNext_) return false;
  *padNext_ = false;
  return true;
}

struct TokenStep::Held {
  HeldLock lock{"the GPKI token lock"};
};

TokenStep::TokenStep(bool crossProcess) {
  const CallScope* scope = CallScope::current();
  const char* name = crossProcess && scope != nullptr ? scope->mutexName() : nullptr;
  if (name != nullptr) {
    // The user's own mutex: another user cannot open its lock file, so
    // cannot hold back this user's token work (the token's own stack keeps
    // two users' processes apart on one card).
    named_ = NamedMutex::open(name);
    namedOwned_ = named_ != nullptr && named_->acquire(tokenMutexWaitMs()) == NamedMutex::Acquire::Owned;
    if (!namedOwned_) {
      ZQLOG(ZQLOG_ERROR, "mutex %s not owned%s", name, named_ == nullptr ? " (its lock file cannot be opened)" : "");
      return;
    }
  }
  // Held by other calls only for their short steps.
  if (!tokenLock().try_lock_for(std::chrono::milliseconds(tokenMutexWaitMs()))) {
    ZQLOG(ZQLOG_ERROR, "the token lock not had within its wait");
    return;
  }
  held_ = std::make_unique<Held>();
  owned_ = true;
}

TokenStep::~TokenStep() {
  if (owned_) {
    held_.reset();
    tokenLock().unlock();
  }
  if (namedOwned_) named_->release();
}

}  // namespace brix::gpki
