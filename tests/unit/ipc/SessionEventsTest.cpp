/*
 * Checks that SessionEvents::inject() hands a code to each callback registered with subscribe(),
 * under distinct nonzero ids, and that unsubscribe() stops further delivery: a gets only the lock
 * code, b the lock and unlock codes, and the console-disconnect code reaches no one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/session/SessionEvents.h"

using brix::session::SessionEvents;

TEST(SessionEvents, InjectedCodesReachEverySubscriberUntilUnsubscribed) {
  std::vector<std::uint32_t> a, b;
  const auto ida = SessionEvents::subscribe([&](std::uint32_t c) { a.push_back(c); });
  const auto idb = SessionEvents::subscribe([&](std::uint32_t c) { b.push_back(c); });
  EXPECT_NE(ida, 0u);
  EXPECT_NE(ida, idb);
  SessionEvents::inject(brix::session::kSessionLock);
  SessionEvents::unsubscribe(ida);
  SessionEvents::inject(brix::session::kSessionUnlock);
  SessionEvents::unsubscribe(idb);
  SessionEvents::inject(brix::session::kConsoleDisconnect);
  EXPECT_EQ(a, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(b, (std::vector<std::uint32_t>{7, 8}));
}
