/*
 * Holds process-wide per-slot records (creation stamp, times created and last used, held-place and
 * gate marks) and the session clock those times are read on. stampSession starts a slot's record
 * and clearSessionStamp ends it. noteSessionUsed moves the last-use time on, dropping a held place
 * once a full life has passed unused. The clock is a stopped test value, a test clock file's
 * reading plus an offset, or the coarse monotonic clock plus an offset; readSessionLife picks the
 * file and the life at start-up. Nothing here takes a lock: callers hold dispatchLock().
 */
#include "service/SessionStamps.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/core/TestClockFile.h"
#include "runtime/Tool.h"
#include "service/SessionOrder.h"
#include "service/SessionSlotCount.h"

namespace brix::service {
namespace {

std::uint64_t g_stamps[kSessionSlotCount] = {};
// Grows by one per stampSession and is never reset by clearing, so a smaller stamp always means an
// earlier creation.
std::uint64_t g_stampCounter = 0;
std::int64_t g_lastUsedMs[kSessionSlotCount] = {};
std::int64_t g_createdMs[kSessionSlotCount] = {};
bool g_holdsPlace[kSessionSlotCount] = {};
bool g_gateOpened[kSessionSlotCount] = {};
// The test's clock file (BRIX_TEST_SESSION_CLOCK); "" for none.
std::string g_clockFile;
// A stopped clock stands at g_clockOffsetMs; a running one is that far
// ahead of the monotonic clock.
bool g_clockStopped = false;
std::int64_t g_clockOffsetMs = 0;
std::int64_t g_lifeMs = kMinimumLifeMs;

bool validIndex(int index) { return index >= 0 && index < kSessionSlotCount; }

// The coarse monotonic clock: a few milliseconds are nothing to a life of
// minutes, and every request that names a session reads it.
std::int64_t coarseMonotonicMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  // Seconds and nanoseconds joined: 5 s and 250,000,000 ns give 5250 ms.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

}  // namespace

bool stampSession(int index) {
  if (!validIndex(index)) return false;
  // Post-increment: the first session stamped gets 0.
  g_stamps[index] = g_stampCounter++;
  // Created and last-used start equal, so a new session is in use for a full life from its
  // creation.
  g_createdMs[index] = g_lastUsedMs[index] = sessionClockMs();
  g_holdsPlace[index] = false;
  g_gateOpened[index] = false;
  return true;
}

void clearSessionStamp(int index) {
  if (!validIndex(index)) return;
  // Only the stamp and the marks reset; the times stay until the slot is stamped again.
  g_stamps[index] = kNoStamp;
  g_holdsPlace[index] = false;
  g_gateOpened[index] = false;
}

void clearAllSessionStamps() {
  for (int i = 0; i < kSessionSlotCount; ++i) clearSessionStamp(i);
}

int getOldestSessionIndex() {
  int oldest = -1;
  for (int i = 0; i < kSessionSlotCount; ++i) {
    if (g_stamps[i] == kNoStamp) continue;
    // Strict less-than keeps the lower index on equal stamps.
    if (oldest < 0 || g_stamps[i] < g_stamps[oldest]) oldest = i;
  }
  return oldest;
}

std::uint64_t sessionStamp(int index) { return validIndex(index) ? g_stamps[index] : kNoStamp; }

void noteSessionUsed(int index) {
  if (!validIndex(index)) return;
  const std::int64_t now = sessionClockMs();
  // Checked before the time is updated, since updating first would make the gap zero. With a life
  // of 120000, a session last used at 10000 and called at 130000 has a gap of 120000, so it loses
  // its held place.
  if (now - g_lastUsedMs[index] >= g_lifeMs) g_holdsPlace[index] = false;
  g_lastUsedMs[index] = now;
}

std::int64_t sessionLastUsedMs(int index) { return validIndex(index) ? g_lastUsedMs[index] : 0; }

std::int64_t sessionCreatedMs(int index) { return validIndex(index) ? g_createdMs[index] : 0; }

void setSessionHoldsPlace(int index, bool holds) {
  if (validIndex(index)) g_holdsPlace[index] = holds;
}

bool sessionHoldsPlace(int index) { return validIndex(index) && g_holdsPlace[index]; }

void noteSessionGateOpened(int index) {
  if (validIndex(index)) g_gateOpened[index] = true;
}

bool sessionGateOpened(int index) { return validIndex(index) && g_gateOpened[index]; }

std::int64_t sessionClockMs() {
  // A stopped clock overrides the file, and the file overrides the monotonic clock.
  if (g_clockStopped) return g_clockOffsetMs;
  if (!g_clockFile.empty()) return testclock::fileMs(g_clockFile) + g_clockOffsetMs;
  return coarseMonotonicMs() + g_clockOffsetMs;
}

std::int64_t sessionLifeMs() { return g_lifeMs; }

void readSessionLife() {
  g_clockFile = testclock::fileNamedBy("BRIX_TEST_SESSION_CLOCK");
  if (!g_clockFile.empty()) rt::logWarning("Session clock for tests: ", g_clockFile.c_str());
  // Reset first, so that an absent or rejected value leaves the default rather than an earlier
  // reading.
  g_lifeMs = kMinimumLifeMs;
  const char* text = std::getenv("BRIX_TEST_SESSION_LIFE_MS");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  // strtoll sets errno only on failure, so errno is cleared first. The *end test rejects trailing
  // text such as "100ms", and ms <= 0 rejects zero and negative values.
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) {
    rt::logWarning("Session life (BRIX_TEST_SESSION_LIFE_MS) not a number of milliseconds: ", text);
    return;
  }
  g_lifeMs = ms;
  rt::logWarning("Session life for tests (ms): ", std::to_string(g_lifeMs).c_str());
}

namespace test {

void stopSessionClock() {
  if (g_clockStopped) return;
  // Freezes the clock at its current reading, so the stopped clock goes on from where the running
  // one stood.
  g_clockOffsetMs = sessionClockMs();
  g_clockStopped = true;
}

// On a stopped clock this moves the frozen value. On a running one it moves the offset ahead of
// the underlying source.
void advanceSessionClock(std::int64_t ms) { g_clockOffsetMs += ms; }

}  // namespace test

}  // namespace brix::service
