// What a waiting thread holds: nothing of a component (a Debug build stops
// at a wait under a held lock, naming both), except the holds released for
// a wait for a person, which are taken back in their order.
#include "platform/core/ThreadWait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brix::HeldLock;
using brix::ThreadWait;
using brix::WaitKind;

struct Hold {
  const char* name;
  std::vector<std::string>* events;
};

void pass(void* context, bool waiting) {
  auto* h = static_cast<Hold*>(context);
  h->events->push_back(std::string(waiting ? "pass " : "take ") + h->name);
}

TEST(ThreadWait, APersonWaitReleasesTheReleasableHoldsInnermostFirstAndTakesThemBackInTheirOrder) {
  std::vector<std::string> events;
  Hold turn{"turn", &events};
  Hold inner{"inner", &events};
  {
    const HeldLock outer(turn.name, pass, &turn);
    const HeldLock second(inner.name, pass, &inner);
    EXPECT_STREQ(nullptr, ThreadWait::heldAcross(WaitKind::Person));
    { const ThreadWait waiting(WaitKind::Person); }
  }
  EXPECT_EQ((std::vector<std::string>{"pass inner", "pass turn", "take turn", "take inner"}), events);
}

TEST(ThreadWait, TheLockHeldAcrossEachKindOfWait) {
  std::vector<std::string> events;
  Hold turn{"turn", &events};
  const WaitKind kinds[] = {WaitKind::Person, WaitKind::Worker, WaitKind::WorkerPlace, WaitKind::WorkerStart};
  for (const WaitKind kind : kinds) EXPECT_STREQ(nullptr, ThreadWait::heldAcross(kind)) << "nothing held";
  {
    const HeldLock released("a turn", pass, &turn);
    EXPECT_STREQ(nullptr, ThreadWait::heldAcross(WaitKind::Person)) << "released for a person";
    EXPECT_STREQ("a turn", ThreadWait::heldAcross(WaitKind::Worker)) << "kept for a worker";
    EXPECT_STREQ("a turn", ThreadWait::heldAcross(WaitKind::WorkerPlace));
    {
      const HeldLock token("the token lock");
      for (const WaitKind kind : kinds) EXPECT_STREQ("the token lock", ThreadWait::heldAcross(kind));
    }
  }
  EXPECT_TRUE(events.empty()) << "nothing waited";
}

TEST(ThreadWait, AWaitInsideAWaitPassesNothingMore) {
  std::vector<std::string> events;
  Hold turn{"turn", &events};
  const HeldLock held(turn.name, pass, &turn);
  {
    const ThreadWait outer(WaitKind::Person);
    { const ThreadWait inner(WaitKind::Person); }
    EXPECT_EQ((std::vector<std::string>{"pass turn"}), events) << "still passed until the outer wait ends";
  }
  EXPECT_EQ((std::vector<std::string>{"pass turn", "take turn"}), events);
}

TEST(ThreadWait, AHoldEndedIsNoLongerPassed) {
  std::vector<std::string> events;
  Hold turn{"turn", &events};
  Hold token{"token", &events};
  const HeldLock outer(turn.name, pass, &turn);
  { const HeldLock inner(token.name, pass, &token); }
  { const ThreadWait waiting(WaitKind::Person); }
  EXPECT_EQ((std::vector<std::string>{"pass turn", "take turn"}), events);
}

#ifndef NDEBUG
// A wait of `kind` under the token lock (released for a person or not).
void waitUnderTheTokenLock(WaitKind kind, bool releasable) {
  std::vector<std::string> events;
  Hold hold{"the token lock", &events};
  const HeldLock held("the token lock", releasable ? pass : nullptr, &hold);
  const ThreadWait waiting(kind);
}

// The check of Debug builds: a wait under a lock that is not released for
// it stops the program, naming the lock and the wait.
TEST(ThreadWaitDeathTest, AWaitUnderAHeldLockStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    WaitKind kind;
    bool releasable;
    const char* message;
  } const cases[] = {
      {WaitKind::Worker, false, "waits for a content worker's answer while it holds the token lock"},
      {WaitKind::WorkerPlace, false, "waits for a content worker's place while it holds the token lock"},
      {WaitKind::WorkerStart, false, "waits for a content worker's start while it holds the token lock"},
      {WaitKind::Person, false, "waits for a person while it holds the token lock"},
      {WaitKind::Worker, true, "waits for a content worker's answer while it holds the token lock"},
  };
  for (const Case& c : cases) EXPECT_DEATH(waitUnderTheTokenLock(c.kind, c.releasable), c.message);
}
#endif

}  // namespace
