#pragma once
// The stamps of the 32 session slots: the order in which the sessions were
// created, when each was created and last used (created or called) on the
// session clock, whether it holds a place for its site's other component,
// and whether its page opened a gate on it. The order of
// service/SessionOrder.h reads them.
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

// Marks the slot's session used now: a page called it. A session that was
// left (unused for the life) holds no place any more: its held place went
// to others meanwhile.
void noteSessionUsed(int index);
// When the slot's session was created or last called, on the session clock.
std::int64_t sessionLastUsedMs(int index);
// When the slot's session was created, on the session clock.
std::int64_t sessionCreatedMs(int index);

// Whether the slot's session holds a place for its site's other component.
void setSessionHoldsPlace(int index, bool holds);
bool sessionHoldsPlace(int index);
// Notes that the slot's page opened a gate on its session.
void noteSessionGateOpened(int index);
bool sessionGateOpened(int index);

// Milliseconds of the session clock: the coarse monotonic clock; or, when
// BRIX_TEST_SESSION_CLOCK names a file (read at readSessionLife), the
// milliseconds written in it (platform/core/TestClockFile.h), so that a test
// moves the clock of a running service; or the in-process test clock below.
std::int64_t sessionClockMs();

// How long a session stays in use after its creation or its last call
// (SessionOrder.h): kMinimumLifeMs, or what BRIX_TEST_SESSION_LIFE_MS (a
// number of milliseconds, for tests that cannot wait minutes) said when
// readSessionLife() last ran.
std::int64_t sessionLifeMs();
// Reads BRIX_TEST_SESSION_LIFE_MS and BRIX_TEST_SESSION_CLOCK; called at
// start-up.
void readSessionLife();

namespace test {
// Stops the session clock where it is: from then on only
// advanceSessionClock moves it.
void stopSessionClock();
// Moves the session clock on, as the passing of that time would.
void advanceSessionClock(std::int64_t ms);
}  // namespace test

}  // namespace brix::service
