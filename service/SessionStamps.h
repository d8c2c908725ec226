#pragma once
// The stamps of the 32 session slots: the order in which the sessions were
// created, and when each was last used (created or called), on the session
// clock. The order of service/SessionOrder.h reads both.
//
// Like the slots, the stamps are process-wide and taken under
// dispatchLock().
#include <cstdint>

namespace brix::service {

// The stamp value that means "no stamp".
inline constexpr std::uint64_t kNoStamp = ~std::uint64_t{0};

// Gives the slot the next creation stamp and marks it used now; false
// (nothing changed) for an index outside 0..31.
bool stampSession(int index);
// Sets the slot's stamp back to "no stamp".
void clearSessionStamp(int index);
// Clears every slot's stamp.
void clearAllSessionStamps();
// The slot with the smallest stamp (lower index on equal stamps); -1 when no
// slot has a stamp.
int getOldestSessionIndex();
// The slot's creation stamp; kNoStamp when it has none.
std::uint64_t sessionStamp(int index);

// Marks the slot's session used now: a page called it.
void noteSessionUsed(int index);
// When the slot's session was created or last called, on the session clock.
std::int64_t sessionLastUsedMs(int index);

// Milliseconds of the session clock: the coarse monotonic clock, or the
// test's.
std::int64_t sessionClockMs();

// How long a session stays in use after its creation or its last call
// (SessionOrder.h): kMinimumLifeMs, or what BRIX_TEST_SESSION_LIFE_MS (a
// number of milliseconds, for tests that cannot wait minutes) said when
// readSessionLife() last ran.
std::int64_t sessionLifeMs();
// Reads BRIX_TEST_SESSION_LIFE_MS; called at start-up.
void readSessionLife();

namespace test {
// Stops the session clock where it is: from then on only
// advanceSessionClock moves it.
void stopSessionClock();
// Moves the session clock on, as the passing of that time would.
void advanceSessionClock(std::int64_t ms);
}  // namespace test

}  // namespace brix::service
