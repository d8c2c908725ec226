// The holds a waiting thread passes on and takes back, and their order.
#include "platform/core/ThreadWait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brix::PassedOnWait;
using brix::ThreadWait;
using brix::WaitKind;

constexpr unsigned kPerson = static_cast<unsigned>(WaitKind::Person);
constexpr unsigned kWorker = static_cast<unsigned>(WaitKind::Worker);

struct Hold {
  const char* name;
  std::vector<std::string>* events;
};

void pass(void* context, bool waiting) {
  auto* h = static_cast<Hold*>(context);
  h->events->push_back(std::string(waiting ? "pass " : "take ") + h->name);
}

// Two holds taken in the order turn, then token (as a call takes them).
struct Case {
  const char* what;
  unsigned turnKinds;
  unsigned tokenKinds;
  WaitKind wait;
  std::vector<std::string> expected;
};

TEST(ThreadWait, PassesHoldsInnermostFirstAndTakesThemBackInTheirOrder) {
  const Case cases[] = {
      {"both passed for a person", kPerson | kWorker, kPerson, WaitKind::Person,
       {"pass token", "pass turn", "take turn", "take token"}},
      {"the inner one stays for the worker, so the outer one stays too", kPerson | kWorker, kPerson,
       WaitKind::Worker, {}},
      {"an inner hold passed without the outer one", kPerson, kPerson | kWorker, WaitKind::Worker,
       {"pass token", "take token"}},
      {"nothing registered for the kind", kWorker, kWorker, WaitKind::Person, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> events;
    Hold turn{"turn", &events};
    Hold token{"token", &events};
    {
      const PassedOnWait outer(c.turnKinds, pass, &turn);
      const PassedOnWait inner(c.tokenKinds, pass, &token);
      { const ThreadWait waiting(c.wait); }
    }
    EXPECT_EQ(c.expected, events);
  }
}

TEST(ThreadWait, AWaitInsideAWaitPassesNothingMore) {
  std::vector<std::string> events;
  Hold turn{"turn", &events};
  const PassedOnWait held(kPerson | kWorker, pass, &turn);
  {
    const ThreadWait outer(WaitKind::Person);
    { const ThreadWait inner(WaitKind::Worker); }
    EXPECT_EQ((std::vector<std::string>{"pass turn"}), events) << "still passed until the outer wait ends";
  }
  EXPECT_EQ((std::vector<std::string>{"pass turn", "take turn"}), events);
}

TEST(ThreadWait, AHoldEndedIsNoLongerPassed) {
  std::vector<std::string> events;
  Hold turn{"turn", &events};
  Hold token{"token", &events};
  const PassedOnWait outer(kPerson, pass, &turn);
  { const PassedOnWait inner(kPerson, pass, &token); }
  { const ThreadWait waiting(WaitKind::Person); }
  EXPECT_EQ((std::vector<std::string>{"pass turn", "take turn"}), events);
}

}  // namespace
