// The token's turn: while one step holds the token, the steps waiting get
// it in turn by site (a site that loops is one site in the line, kept
// sites first), each handed the turn by name; a waiter past its bound
// leaves the line; the holder takes it again inside its own step.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpki_component/TokenStep.h"

namespace brix::gpki {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLong{60000};

// Steps waiting in the order they are put in line, while the test's own
// thread holds the turn; their grants in the order given.
class Line {
 public:
  explicit Line(TokenTurn& turn) : turn_(turn) {}
  ~Line() {
    for (std::thread& t : threads_) t.join();
  }
  // One step of `site`, in line behind those added before it.
  void add(const std::string& name, const std::string& site, bool kept) {
    const int before = turn_.view().waiting;
    threads_.emplace_back([this, name, site, kept] {
      if (!turn_.enter(TokenClaim{site, kept}, kLong)) return;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(name);
      }
      turn_.leave();
    });
    turn_.waitUntil([&](const TokenTurnView& v) { return v.waiting == before + 1; });
  }
  std::vector<std::string> order() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return order_;
  }

 private:
  TokenTurn& turn_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

struct Waiting {
  const char* name;
  const char* site;
  bool kept;
};

struct Case {
  const char* what;
  std::vector<Waiting> line;  // in the order they came
  std::vector<std::string> served;
};

TEST(TokenTurn, StepsGoInTurnBySiteKeptSitesFirst) {
  const std::vector<Case> cases = {
      {"a site that loops is one site in the line: the bank waits one step of each other site",
       {{"a1", "a", false}, {"a2", "a", false}, {"a3", "a", false}, {"b1", "b", false}, {"bank", "bank", false}},
       {"a1", "b1", "bank", "a2", "a3"}},
      {"a kept bank goes before every site that is not kept",
       {{"a1", "a", false}, {"a2", "a", false}, {"b1", "b", false}, {"bank", "bank", true}},
       {"bank", "a1", "b1", "a2"}},
      {"kept sites take turns among themselves, in the order they came",
       {{"k1", "kept1", true}, {"k2", "kept1", true}, {"a1", "a", false}, {"j1", "kept2", true}},
       {"k1", "j1", "k2", "a1"}},
      {"calls outside of a page are one site", {{"x1", "", false}, {"x2", "", false}, {"b1", "b", false}},
       {"x1", "b1", "x2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TokenTurn turn;
    ASSERT_TRUE(turn.enter(TokenClaim{"holder", false}, kLong));
    Line line(turn);
    for (const Waiting& w : c.line) line.add(w.name, w.site, w.kept);
    turn.leave();
    EXPECT_EQ(c.served, line.order());
    const TokenTurnView v = turn.view();
    EXPECT_FALSE(v.held);
    EXPECT_EQ(0, v.waiting);
    EXPECT_EQ(1 + c.line.size(), v.granted) << "one turn per step";
  }
}

TEST(TokenTurn, TheViewCountsTheStepsAWaiterLetGoFirst) {
  TokenTurn turn;
  ASSERT_TRUE(turn.enter(TokenClaim{"holder", false}, kLong));
  Line line(turn);
  for (const char* site : {"a", "b", "c"}) line.add(site, site, false);
  line.add("a2", "a", false);
  line.add("bank", "bank", false);
  turn.leave();
  line.order();
  const TokenTurnView v = turn.view();
  // The bank let each other site's first step go first, and the looping
  // site's second step came after it.
  EXPECT_EQ(3, v.mostPassedBySite.at("bank"));
  EXPECT_EQ(4, v.mostPassedBySite.at("a"));
}

TEST(TokenTurn, AWaiterPastItsBoundLeavesTheLine) {
  TokenTurn turn;
  ASSERT_TRUE(turn.enter(TokenClaim{"holder", false}, kLong));
  bool had = true;
  std::thread late([&] { had = turn.enter(TokenClaim{"late", true}, milliseconds(50)); });
  late.join();
  EXPECT_FALSE(had);
  TokenTurnView v = turn.view();
  EXPECT_EQ(0, v.waiting);
  EXPECT_TRUE(v.held);
  EXPECT_EQ("holder", v.holderSite);
  turn.leave();
  // Nobody is left in line to hand the turn to: the next step takes it at once.
  std::thread next([&] {
    had = turn.enter(TokenClaim{"next", false}, milliseconds(0));
    if (had) turn.leave();
  });
  next.join();
  EXPECT_TRUE(had);
}

TEST(TokenTurn, TheHolderTakesItAgainInsideItsStep) {
  TokenTurn turn;
  ASSERT_TRUE(turn.enter(TokenClaim{"holder", false}, kLong));
  ASSERT_TRUE(turn.enter(TokenClaim{"holder", false}, milliseconds(0))) << "a step inside the step";
  EXPECT_TRUE(turn.heldHere());
  Line line(turn);
  line.add("b1", "b", false);
  turn.leave();
  // The outer step still holds it: nobody was served.
  EXPECT_TRUE(turn.view().held);
  EXPECT_EQ(1, turn.view().waiting);
  EXPECT_EQ(1u, turn.view().granted);
  turn.leave();
  EXPECT_EQ(std::vector<std::string>{"b1"}, line.order());
  EXPECT_FALSE(turn.heldHere());
}

}  // namespace
}  // namespace brix::gpki
