/*
 * Tests a named event shared between NamedEvent objects in one process: one object create()s it by
 * name and others openExisting() it, then wait() reports Signalled, Timeout, Stopped or Error.
 * set() stays signalled until reset(), pulse() releases only the waiters already blocked and
 * leaves the event reset, and wakeWaiters() wakes waiters without setting it, so only a waiter
 * whose stop flag is raised returns. The threaded tests learn that a waiter is armed from the
 * callback they pass to wait(), counted on a std::latch, before they signal.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "platform/core/Folders.h"
#include "platform/ipc/NamedEvent.h"

using brix::ipc::NamedEvent;
using namespace std::chrono_literals;

TEST(NamedEvent, OpenExistingNeedsACreatorAndTheFileIsOwnerOnly) {
  NamedEvent e;
  EXPECT_EQ(e.openExisting("BrixLumacrest_DEBUG_MODE"), NamedEvent::OpenResult::NotFound);
  EXPECT_FALSE(e.isOpen());
  // An object whose open failed is not open, so even a zero-limit wait gives Error rather than
  // Timeout.
  EXPECT_EQ(e.wait(0), NamedEvent::WaitResult::Error);
  NamedEvent creator;
  ASSERT_EQ(creator.create("BrixLumacrest_DEBUG_MODE"), NamedEvent::OpenResult::Ok);
  EXPECT_EQ(e.openExisting("BrixLumacrest_DEBUG_MODE"), NamedEvent::OpenResult::Ok);
  struct stat st{};
  ASSERT_EQ(::stat((brix::folders::ipcDir() + "/events/BrixLumacrest_DEBUG_MODE").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits of st_mode, leaving the permission bits, which must
  // be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(e.openExisting("BrixLumacrest_DEBUG_MODE"), NamedEvent::OpenResult::Error)
      << "an open event is not opened twice";
}

TEST(NamedEvent, SetStaysSignalledUntilReset) {
  NamedEvent a, b;
  ASSERT_EQ(a.create("manual"), NamedEvent::OpenResult::Ok);
  ASSERT_EQ(b.openExisting("manual"), NamedEvent::OpenResult::Ok);
  // A limit of 0 polls without blocking.
  EXPECT_EQ(b.wait(0), NamedEvent::WaitResult::Timeout);
  a.set();
  EXPECT_EQ(b.wait(0), NamedEvent::WaitResult::Signalled);
  // Waiting does not consume the signal: a second wait still sees it set.
  EXPECT_EQ(b.wait(0), NamedEvent::WaitResult::Signalled);
  a.reset();
  EXPECT_EQ(b.wait(20), NamedEvent::WaitResult::Timeout);
}

TEST(NamedEvent, PulseReleasesEveryWaiterPresentAndNoLaterOne) {
  NamedEvent pulser;
  ASSERT_EQ(pulser.create("pulse"), NamedEvent::OpenResult::Ok);
  // Each waiter counts the latch down from wait()'s callback; armed.wait() keeps the pulse from
  // coming before both are waiting, since a pulse reaches only the waiters present.
  std::latch armed(2);
  auto waiter = [&armed] {
    NamedEvent e;
    if (e.openExisting("pulse") != NamedEvent::OpenResult::Ok) return NamedEvent::WaitResult::Error;
    return e.wait(5000, [&armed] { armed.count_down(); });
  };
  auto w1 = std::async(std::launch::async, waiter);
  auto w2 = std::async(std::launch::async, waiter);
  armed.wait();
  ASSERT_TRUE(pulser.pulse());
  // Each waiter would time out after its 5 s without the pulse.
  EXPECT_EQ(w1.get(), NamedEvent::WaitResult::Signalled);
  EXPECT_EQ(w2.get(), NamedEvent::WaitResult::Signalled);
  // After the pulse the event is reset: a new waiter keeps waiting.
  EXPECT_EQ(pulser.wait(50), NamedEvent::WaitResult::Timeout);
}

TEST(NamedEvent, WaitTimesOutAfterItsLimit) {
  NamedEvent e;
  ASSERT_EQ(e.create("quiet"), NamedEvent::OpenResult::Ok);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(e.wait(60), NamedEvent::WaitResult::Timeout);
  // The lower bound is 55 ms, 5 ms short of the 60 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 55ms);
}

// A program ending stops its own waiter without signalling the event: a
// waiter elsewhere (another program's) waits on, for the next set().
TEST(NamedEvent, AStopFlagEndsItsWaiterAndWakingLeavesTheOthersWaiting) {
  NamedEvent setter;
  ASSERT_EQ(setter.create("stopped"), NamedEvent::OpenResult::Ok);
  std::atomic<bool> stop{false};
  std::latch armed(2);
  auto waiter = [&armed](const std::atomic<bool>* flag) {
    NamedEvent e;
    if (e.openExisting("stopped") != NamedEvent::OpenResult::Ok) return NamedEvent::WaitResult::Error;
    // With kInfinite only a set or the stop flag ends the wait; flag is null for the waiter that
    // has none.
    return e.wait(NamedEvent::kInfinite, [&armed] { armed.count_down(); }, flag);
  };
  auto stopped = std::async(std::launch::async, waiter, &stop);
  auto other = std::async(std::launch::async, waiter, nullptr);
  armed.wait();
  // The stop flag is raised only after both waiters are armed, so it is seen by a waiter that is
  // already waiting.
  stop = true;
  // A wake may come before the waiter sleeps: wake until it has ended.
  while (stopped.wait_for(10ms) != std::future_status::ready) ASSERT_TRUE(setter.wakeWaiters());
  EXPECT_EQ(stopped.get(), NamedEvent::WaitResult::Stopped);
  // The flagless waiter must still be blocked after being woken, because wakeWaiters() did not set
  // the event.
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout) << "woken, but the event is not set";
  ASSERT_TRUE(setter.set());
  EXPECT_EQ(other.get(), NamedEvent::WaitResult::Signalled);
}
