// The places for content workers at work, shared between sites: each call
// is a thread that enters and holds its place until the test lets it go,
// and the places' own view is the record the sequence is checked against.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpki_component/WorkerPool.h"

namespace brix::gpki {
namespace {

// One call of a site: enters on its own thread, holds its place until let go.
class Call {
 public:
  Call(WorkerPlaces& places, std::string site, bool kept = false) : Call(places, WorkerClaim{std::move(site), kept}) {}
  Call(WorkerPlaces& places, WorkerClaim claim)
      : thread_([this, &places, claim = std::move(claim)] {
          WorkerPlaces::Place place = places.enter(claim, std::chrono::hours(1));
          std::unique_lock<std::mutex> lock(mutex_);
          kind_ = place.kind();
          changed_.notify_all();
          changed_.wait(lock, [this] { return letGo_; });
        }) {}
  ~Call() {
    letGo();
    thread_.join();
  }
  void letGo() {
    const std::lock_guard<std::mutex> lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }
  // Waits until the call holds its place, and tells which.
  WorkerPlaceKind placed() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return kind_ != WorkerPlaceKind::None; });
    return kind_;
  }
  bool holds() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kind_ != WorkerPlaceKind::None && !letGo_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  WorkerPlaceKind kind_ = WorkerPlaceKind::None;
  bool letGo_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

using Calls = std::vector<std::unique_ptr<Call>>;

// Lets every call go, then waits for each (a waiting one ends once served).
void endAll(Calls& calls) {
  for (auto& c : calls) c->letGo();
  calls.clear();
}

void waitForWaiting(const WorkerPlaces& places, int n) {
  places.waitUntil([n](const WorkerPlacesView& v) { return v.waiting == n; });
}

TEST(WorkerPlaces, SitesWorkAtOnceWhileFewerThanThePlacesAndNobodyWaits) {
  WorkerPlaces places(4, 2);
  Calls calls;
  // Site a's first call is at work and its next three wait for it; sites b,
  // c and d still find a place at once each.
  calls.push_back(std::make_unique<Call>(places, "https://a.example"));
  ASSERT_EQ(calls.back()->placed(), WorkerPlaceKind::Shared);
  for (int i = 0; i < 3; ++i) calls.push_back(std::make_unique<Call>(places, "https://a.example"));
  waitForWaiting(places, 3);
  for (const char* site : {"https://b.example", "https://c.example", "https://d.example"}) {
    calls.push_back(std::make_unique<Call>(places, site));
    EXPECT_EQ(calls.back()->placed(), WorkerPlaceKind::Shared) << site;
  }
  const WorkerPlacesView v = places.view();
  EXPECT_EQ(v.sharedAtWork, 4);
  EXPECT_EQ(v.atWorkBySite.size(), 4u) << "four sites at work at once";
  EXPECT_EQ(v.waitingBySite.at("https://a.example"), 3);
  // A fifth site waits: every shared place is at work.
  calls.push_back(std::make_unique<Call>(places, "https://e.example"));
  waitForWaiting(places, 4);
  EXPECT_FALSE(calls.back()->holds());
  endAll(calls);  // each waiting one served in turn
  EXPECT_EQ(places.view().sharedAtWork, 0);
  EXPECT_EQ(places.view().granted, 8u);
}

TEST(WorkerPlaces, AFreedPlaceGoesToTheNextSiteInLineNotTheOldestCall) {
  WorkerPlaces places(1, 0);
  Call holder(places, "https://x.example");
  ASSERT_EQ(holder.placed(), WorkerPlaceKind::Shared);
  // Site a queues three calls before site b's one.
  Calls a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(std::make_unique<Call>(places, "https://a.example"));
    waitForWaiting(places, i + 1);
  }
  Call b(places, "https://b.example");
  waitForWaiting(places, 4);

  // The place goes to a (first in line), then to b although two calls of a
  // came before b's, then back to a.
  holder.letGo();
  places.waitUntil([](const WorkerPlacesView& v) { return v.atWorkBySite.count("https://a.example") == 1; });
  EXPECT_EQ(a[0]->placed(), WorkerPlaceKind::Shared);
  a[0]->letGo();
  places.waitUntil([](const WorkerPlacesView& v) { return v.atWorkBySite.count("https://b.example") == 1; });
  EXPECT_EQ(b.placed(), WorkerPlaceKind::Shared);
  EXPECT_FALSE(a[1]->holds());
  EXPECT_EQ(places.view().waitingBySite.at("https://a.example"), 2);
  b.letGo();
  EXPECT_EQ(a[1]->placed(), WorkerPlaceKind::Shared);
  EXPECT_FALSE(a[2]->holds());
}

TEST(WorkerPlaces, AKeptSiteIsServedWhileOtherSitesHoldEverySharedPlace) {
  WorkerPlaces places(2, 2);
  Calls flood;
  // Two flooding sites at work and a third, and more calls of theirs, waiting.
  for (const char* site : {"https://evil1.example", "https://evil2.example"}) {
    flood.push_back(std::make_unique<Call>(places, site));
    ASSERT_EQ(flood.back()->placed(), WorkerPlaceKind::Shared);
  }
  for (int i = 0; i < 4; ++i)
    flood.push_back(std::make_unique<Call>(places, i % 2 == 0 ? "https://evil3.example" : "https://evil1.example"));
  waitForWaiting(places, 4);

  // A kept bank's call takes a kept place at once; a second kept bank too.
  Call bank(places, "https://bank.example", true);
  EXPECT_EQ(bank.placed(), WorkerPlaceKind::Kept);
  Call other(places, "https://bank2.example", true);
  EXPECT_EQ(other.placed(), WorkerPlaceKind::Kept);
  // A site that is not kept never takes a kept place, even when one is free.
  other.letGo();
  places.waitUntil([](const WorkerPlacesView& v) { return v.keptAtWork == 1; });
  Call notKept(places, "https://evil4.example");
  waitForWaiting(places, 5);
  EXPECT_FALSE(notKept.holds());
  // The bank's second call (another of its pages) has its kept place taken
  // by its first: it waits in line for a shared place like any site.
  Call bankAgain(places, "https://bank.example", true);
  waitForWaiting(places, 6);
  EXPECT_EQ(places.view().waitingBySite.at("https://bank.example"), 1);
  bank.letGo();
  EXPECT_EQ(bankAgain.placed(), WorkerPlaceKind::Kept) << "the bank's own place again, not a shared one";
  endAll(flood);
}

TEST(WorkerPlaces, AKeptSiteWithTheKeptPlacesTakenUsesASharedOne) {
  WorkerPlaces places(1, 1);
  Call first(places, "https://bank1.example", true);
  ASSERT_EQ(first.placed(), WorkerPlaceKind::Kept);
  Call second(places, "https://bank2.example", true);
  EXPECT_EQ(second.placed(), WorkerPlaceKind::Shared);
  // A third kept bank waits, and gets whichever place comes free first.
  Call third(places, "https://bank3.example", true);
  waitForWaiting(places, 1);
  first.letGo();
  EXPECT_EQ(third.placed(), WorkerPlaceKind::Kept);
}

// A call rated cheap of a site that is not kept.
WorkerClaim cheap(const char* site) { return WorkerClaim{site, false, true}; }

TEST(WorkerPlaces, ACheapCallTakesACheapPlaceThatNoCostlyCallTakes) {
  WorkerPlaces places(2, 1, 1);
  Calls costly;
  for (const char* site : {"https://evil1.example", "https://evil2.example"}) {
    costly.push_back(std::make_unique<Call>(places, site));
    ASSERT_EQ(costly.back()->placed(), WorkerPlaceKind::Shared);
  }
  // A third costly call waits though the cheap place is free ...
  costly.push_back(std::make_unique<Call>(places, "https://evil3.example"));
  waitForWaiting(places, 1);
  EXPECT_FALSE(costly[2]->holds());
  EXPECT_EQ(places.view().cheapAtWork, 0);
  // ... and a bank's cheap call, not kept, takes it at once.
  Call bank(places, cheap("https://bank.example"));
  EXPECT_EQ(bank.placed(), WorkerPlaceKind::Cheap);
  // A second cheap call of the bank (another tab) finds its site's cheap
  // place taken: it waits in line for a shared place as one site's call,
  // behind the costly call of a site never served.
  Call bankAgain(places, cheap("https://bank.example"));
  waitForWaiting(places, 2);
  costly[0]->letGo();
  EXPECT_EQ(costly[2]->placed(), WorkerPlaceKind::Shared);
  EXPECT_FALSE(bankAgain.holds());
  costly[1]->letGo();
  EXPECT_EQ(bankAgain.placed(), WorkerPlaceKind::Shared);
  endAll(costly);
}

TEST(WorkerPlaces, ACostlyCallGetsTheFreedPlaceBeforeSitesThatFloodCheapCalls) {
  // Sites loop calls rated cheap over every place: the cheap one, the
  // shared ones, and (a kept site) the kept one; each has its next call in
  // line. A bank's costly call comes after them all and gets the place that
  // comes free next, not a flooding site's next cheap call.
  struct Row {
    const char* name;
    bool bankKept;
    WorkerPlaceKind freed;
  };
  const Row rows[] = {
      {"a bank not kept, a shared place freed", false, WorkerPlaceKind::Shared},
      {"a kept bank, a shared place freed", true, WorkerPlaceKind::Shared},
      {"a kept bank, the kept place freed", true, WorkerPlaceKind::Kept},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerPlaces places(2, 1, 1);
    const WorkerClaim flood[] = {cheap("https://flood1.example"), cheap("https://flood2.example"),
                                 cheap("https://flood3.example"), {"https://flood4.example", true, true}};
    const WorkerPlaceKind held[] = {WorkerPlaceKind::Cheap, WorkerPlaceKind::Shared, WorkerPlaceKind::Shared,
                                    WorkerPlaceKind::Kept};
    Calls calls;  // the flood's calls at work, then their next ones, then the bank's
    for (int i = 0; i < 4; ++i) {
      calls.push_back(std::make_unique<Call>(places, flood[i]));
      ASSERT_EQ(calls.back()->placed(), held[i]) << flood[i].site;
    }
    for (int i = 0; i < 4; ++i) {
      calls.push_back(std::make_unique<Call>(places, flood[i]));
      waitForWaiting(places, i + 1);
    }
    calls.push_back(std::make_unique<Call>(places, WorkerClaim{"https://bank.example", row.bankKept}));
    waitForWaiting(places, 5);
    calls[row.freed == WorkerPlaceKind::Kept ? 3 : 1]->letGo();
    waitForWaiting(places, 4);
    const bool served = places.view().atWorkBySite.count("https://bank.example") == 1;
    EXPECT_TRUE(served) << "the freed place went to a flooding site";
    if (served) {
      EXPECT_EQ(calls.back()->placed(), row.freed);
    }
    endAll(calls);
  }
}

TEST(WorkerPlaces, AFlowInFlightGoesBeforeNewWork) {
  // A bank's flow had its first step served; the person then typed the PIN
  // and its next step comes after sites that never had a place. The place
  // that comes free goes to that step, on the shared places as on the
  // cheap ones; the new work waits.
  for (const bool rated : {false, true}) {
    SCOPED_TRACE(rated ? "cheap calls" : "costly calls");
    WorkerPlaces places(rated ? 0 : 1, 0, rated ? 1 : 0);
    const WorkerPlaceKind kind = rated ? WorkerPlaceKind::Cheap : WorkerPlaceKind::Shared;
    {
      Call firstStep(places, WorkerClaim{"https://bank.example", false, rated});
      ASSERT_EQ(firstStep.placed(), kind);
    }
    Calls calls;  // the holder, the new work, the flow's later step
    calls.push_back(std::make_unique<Call>(places, WorkerClaim{"https://x.example", false, rated}));
    ASSERT_EQ(calls.back()->placed(), kind);
    for (const char* site : {"https://a.example", "https://b.example"}) {
      calls.push_back(std::make_unique<Call>(places, WorkerClaim{site, false, rated}));
      waitForWaiting(places, static_cast<int>(calls.size()) - 1);
    }
    calls.push_back(std::make_unique<Call>(places, WorkerClaim{"https://bank.example", false, rated, true}));
    waitForWaiting(places, 3);
    calls[0]->letGo();
    waitForWaiting(places, 2);
    const bool served = places.view().atWorkBySite.count("https://bank.example") == 1;
    EXPECT_TRUE(served) << "the freed place went to new work";
    if (served) {
      EXPECT_EQ(calls[3]->placed(), kind);
      calls[3]->letGo();
      EXPECT_EQ(calls[1]->placed(), kind) << "then the new work, in its order";
    }
    endAll(calls);
  }
}

TEST(WorkerPlaces, ASiteWithItsFirstCallGoesBeforeTheSitesThatLoopTheirs) {
  // Sites looping cheap calls hold the one place by turns; a bank's first
  // call, which comes after theirs, is served next, not after each of them
  // (a site served goes behind every site that was not).
  WorkerPlaces places(0, 0, 1);
  const char* loops[] = {"https://loop1.example", "https://loop2.example", "https://loop3.example"};
  auto first = std::make_unique<Call>(places, cheap(loops[0]));
  ASSERT_EQ(first->placed(), WorkerPlaceKind::Cheap);
  Calls waiting;
  for (int i = 1; i < 3; ++i) {
    waiting.push_back(std::make_unique<Call>(places, cheap(loops[i])));
    waitForWaiting(places, i);
  }
  // loop1 loops: its next call queues behind loop2 and loop3.
  waiting.push_back(std::make_unique<Call>(places, cheap(loops[0])));
  waitForWaiting(places, 3);
  first->letGo();
  EXPECT_EQ(waiting[0]->placed(), WorkerPlaceKind::Cheap) << "loop2 first";
  // The bank comes last of all, and goes before the sites served already.
  Call bank(places, cheap("https://bank.example"));
  waitForWaiting(places, 3);
  waiting[0]->letGo();
  EXPECT_EQ(waiting[1]->placed(), WorkerPlaceKind::Cheap) << "loop3, never served, before the bank that came later";
  waiting[1]->letGo();
  EXPECT_EQ(bank.placed(), WorkerPlaceKind::Cheap) << "the bank before loop1, served already";
  EXPECT_FALSE(waiting[2]->holds());
  bank.letGo();
  EXPECT_EQ(waiting[2]->placed(), WorkerPlaceKind::Cheap);
  endAll(waiting);
}

TEST(WorkerPlaces, ACallWhoseWaitRunsOutLeavesTheLineAndTheOthersStay) {
  WorkerPlaces places(1, 0);
  Call holder(places, "https://x.example");
  ASSERT_EQ(holder.placed(), WorkerPlaceKind::Shared);
  Call waiting(places, "https://b.example");
  waitForWaiting(places, 1);
  // A wait bound of nothing: no place is free, so none comes within it.
  {
    const WorkerPlaces::Place none = places.enter(WorkerClaim{"https://a.example", false}, std::chrono::milliseconds(0));
    EXPECT_EQ(none.kind(), WorkerPlaceKind::None);
  }
  const WorkerPlacesView v = places.view();
  EXPECT_EQ(v.waiting, 1);
  EXPECT_EQ(v.waitingBySite.count("https://a.example"), 0u) << "out of the line";
  EXPECT_EQ(v.atWorkBySite.count("https://a.example"), 0u);
  // The call that stayed in line still gets the place.
  holder.letGo();
  EXPECT_EQ(waiting.placed(), WorkerPlaceKind::Shared);
  EXPECT_EQ(places.view().granted, 2u);
}

TEST(WorkerPlaces, APlaceMovedOrLetGoLeavesOnce) {
  WorkerPlaces places(1, 0);
  {
    WorkerPlaces::Place a = places.enter(WorkerClaim{"https://a.example", false}, std::chrono::hours(1));
    WorkerPlaces::Place b = std::move(a);
    EXPECT_EQ(a.kind(), WorkerPlaceKind::None);
    EXPECT_EQ(places.view().sharedAtWork, 1);
    b = WorkerPlaces::Place();
    EXPECT_EQ(places.view().sharedAtWork, 0);
  }
  EXPECT_EQ(places.view().sharedAtWork, 0);
  EXPECT_TRUE(places.view().atWorkBySite.empty()) << "a site with nothing at work or waiting is forgotten";
}

}  // namespace
}  // namespace brix::gpki
