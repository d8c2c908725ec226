// What waits for what in the dispatcher: a request naming a busy session is
// parked (no thread held), woken one at a time in the order it came, and
// refused beyond its site's few; a call queued for its component's turn
// (WebATM's: the GPKI component takes no turn) is not in use against other
// sites; and nothing begins once the final
// function began. Each case is a sequence of events: the fake adapter's
// "Wait" holds a call (and its component's turn) until the test makes its
// gate file, the adapter's record and the waiting list say what happened.
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "platform/core/GateAnswerLimit.h"
#include "service/SessionCalls.h"
#include "service/SessionOrder.h"
#include "service/SessionStamps.h"
#include "service/WaitingRequests.h"
#include "tests/testkit/WaitFor.h"

namespace brix::service::testing {
namespace {

// What happened to the test's waiting requests, in order. The call that
// ends wakes the next waiter on its own thread while the test reads the
// list on another, so the list has its lock.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard hold(lock_);
    list_.push_back(std::move(e));
  }
  std::vector<std::string> all() const {
    std::lock_guard hold(lock_);
    return list_;
  }
  void clear() {
    std::lock_guard hold(lock_);
    list_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> list_;
};

// A request's place among the waiting, as the HTTP front keeps one: what
// happened to it is written to the test's list of events.
struct TestWaiter final : WaitingRequest {
  TestWaiter(std::string n, Events* e) : name(std::move(n)), events(e) {}
  void suspend() override { events->add("park " + name); }
  void wake() override { events->add("wake " + name); }
  std::string name;
  Events* events;
};

rt::JsonMapPtr requestOf(const Fields& fields) {
  std::string json = "{";
  for (const auto& [k, v] : fields) {
    if (json.size() > 1) json += ",";
    json += jsonQuote(k) + ":" + jsonQuote(v);
  }
  return rt::JsonMapPtr(rt::parseJsonMap((json + "}").c_str()));
}

// The last wake-up among the events.
std::string lastWake(const Events& recorded) {
  const std::vector<std::string> events = recorded.all();
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    if (e->rfind("wake ", 0) == 0) return *e;
  }
  return "";
}

std::string resultOf(rt::JsonMap* answer) {
  const rt::JsonMapPtr owned(answer);
  if (!owned) return "<none>";
  rt::Text result = rt::getJsonMapValue(owned.get(), "result");
  return result ? result.get() : "<missing>";
}

class Waits : public ServiceTest {
 protected:
  void TearDown() override {
    for (auto& [gate, thread] : calls_) {
      std::ofstream(gate) << "go";
      if (thread.joinable()) thread.join();
    }
    ServiceTest::TearDown();
  }
  Answer openFor(const std::string& origin, const char* comName = kGpkiAdapter) {
    return dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", comName},
                     {"minServerVersion", "1.0.22.0804"}},
                    origin.c_str());
  }
  // Starts "Wait" on `session` on a thread of its own; returns once the
  // adapter is inside it. letGo(n) ends the n-th such call.
  void startWaitingCall(const std::string& session, const std::string& origin = kPageOrigin) {
    const std::string gate = runDir() + "/gate" + std::to_string(calls_.size());
    fs::remove(gate);
    const int waits = countOf(" Wait\n");
    calls_.emplace_back(gate, std::thread([this, session, origin, gate] {
      const Answer a = dispatch({{"SessionId", session}, {"FunctionName", "Wait"}, {"gate", gate}}, origin.c_str());
      std::lock_guard hold(answersLock_);
      waitAnswers_.push_back(a.count("result") != 0 ? a.at("result") : "<none>");
    }));
    ASSERT_TRUE(testkit::waitFor([&] { return countOf(" Wait\n") > waits; }));
  }
  void letGo(std::size_t n = 0) {
    std::ofstream(calls_[n].first) << "go";
    calls_[n].second.join();
  }
  int countOf(const std::string& text) const {
    const std::string record = readFile(record_);
    int n = 0;
    for (std::size_t at = record.find(text); at != std::string::npos; at = record.find(text, at + 1)) ++n;
    return n;
  }
  int slotOf(const std::string& session) const {
    for (int i = 0; i < kSessionSlotCount; ++i) {
      if (test::sessionView(i).sessionId == session) return i;
    }
    return -1;
  }
  // The session's call is queued or running (read under the table's lock).
  static bool busy(int slot) {
    std::lock_guard hold(dispatchLock());
    return sessionCalls().busy(slot, sessionStamp(slot));
  }
  Dispatched dispatchWith(TestWaiter& waiter, const std::string& session, const std::string& function,
                          const char* origin = kPageOrigin) {
    requests_.push_back(requestOf({{"SessionId", session}, {"FunctionName", function}}));
    return dispatchLumacrestSession(requests_.back().get(), origin, siteOfPage(origin), &waiter);
  }

  std::vector<std::pair<std::string, std::thread>> calls_;
  std::mutex answersLock_;
  std::vector<std::string> waitAnswers_;
  std::vector<rt::JsonMapPtr> requests_;
};

// Requests naming a session in a call are parked without a thread; another
// site is served meanwhile. When the call ends they are woken one at a
// time, in the order they came, each dispatched again from the start; a
// request that comes while one is woken parks behind the others, though no
// call runs; beyond a site's few (the woken one counted) a request is
// refused at once with 61020, nothing of it run.
TEST_F(Waits, RequestsOfABusySessionWaitInOrderWithoutAThread) {
  const std::string mine = newSession();
  startWaitingCall(mine);
  Events events;
  std::vector<std::unique_ptr<TestWaiter>> waiters;
  for (int i = 0; i < kMostWaitingPerSite - 1; ++i) {
    waiters.push_back(std::make_unique<TestWaiter>("r" + std::to_string(i), &events));
    EXPECT_EQ(dispatchWith(*waiters.back(), mine, "Count").step, Dispatched::Step::Parked) << i;
  }
  EXPECT_EQ(events.all().size(), static_cast<std::size_t>(kMostWaitingPerSite - 1));

  // Another site: its new session and its call.
  const Answer opened = openFor("https://other.example", kWebAtmAdapter);
  ASSERT_EQ(opened.at("result"), "0");
  EXPECT_EQ(dispatch({{"SessionId", opened.at("SessionID")}, {"FunctionName", "Count"}}, "https://other.example")
                .at("result"),
            "1");

  events.clear();
  letGo();
  ASSERT_EQ(events.all(), std::vector<std::string>{"wake r0"}) << "one woken, the first";
  TestWaiter late("late", &events);
  EXPECT_EQ(dispatchWith(late, mine, "Count").step, Dispatched::Step::Parked);
  TestWaiter over("over", &events);
  const Dispatched refused = dispatchWith(over, mine, "Count");
  EXPECT_EQ(refused.step, Dispatched::Step::Answered);
  EXPECT_EQ(resultOf(refused.answer), std::to_string(kResultNoSessionPlace));
  EXPECT_EQ(countOf(" Count\n"), 1) << "only the other site's call ran";

  std::vector<std::string> answers;
  for (int i = 0; i < kMostWaitingPerSite - 1; ++i) {
    ASSERT_EQ(lastWake(events), "wake r" + std::to_string(i));
    const Dispatched d = dispatchLumacrestSession(requests_[i].get(), kPageOrigin, siteOfPage(kPageOrigin),
                                                  waiters[i].get());
    ASSERT_EQ(d.step, Dispatched::Step::Call) << i;
    answers.push_back(resultOf(callLumacrestSession(d, requests_[i].get(), siteOfPage(kPageOrigin))));
  }
  ASSERT_EQ(lastWake(events), "wake late");
  const Dispatched last = dispatchLumacrestSession(requests_[kMostWaitingPerSite - 1].get(), kPageOrigin,
                                                   siteOfPage(kPageOrigin), &late);
  ASSERT_EQ(last.step, Dispatched::Step::Call);
  answers.push_back(resultOf(callLumacrestSession(last, requests_[kMostWaitingPerSite - 1].get(), siteOfPage(kPageOrigin))));
  std::vector<std::string> expected;
  for (int i = 1; i <= kMostWaitingPerSite; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(answers, expected) << "one at a time, in the order they came";
  std::lock_guard hold(dispatchLock());
  EXPECT_EQ(waitingRequests().parkedOf(siteOfPage(kPageOrigin)), 0);
}

// A flooding site keeps a call running and one queued for the turn on each
// of its sessions that wait in kept places: a kept bank's new session is
// still admitted, in the place of such a session, whose queued call then
// answers 61020 with nothing of it run.
TEST_F(Waits, QueuedCallsKeepNoKeptBankOut) {
  const std::string bank = "https://keptbank.example";
  gateAnswerLimit().record(GateComponent::Gpki, bank, GateAnswer::Right, monotonicMs());
  std::vector<std::string> flood;
  for (int i = 0;; ++i) {
    const Answer a = openFor("https://f" + std::to_string(i) + ".example", kWebAtmAdapter);
    if (a.at("result") != "0") break;
    flood.push_back(a.at("SessionID"));
    ASSERT_LT(i, kSessionSlotCount);
  }
  ASSERT_GT(flood.size(), static_cast<std::size_t>(kSessionSlotCount - kKeptPlaces) / 2);
  // The one created first runs a long call (holding the component's turn);
  // every later one gets a call queued behind it.
  startWaitingCall(flood[0], "https://f0.example");
  std::vector<std::thread> queued;
  std::vector<std::string> results(flood.size());
  for (std::size_t i = 1; i < flood.size(); ++i) {
    const std::string origin = "https://f" + std::to_string(i) + ".example";
    queued.emplace_back([&, i, origin] {
      results[i] = dispatch({{"SessionId", flood[i]}, {"FunctionName", "Count"}}, origin.c_str())["result"];
    });
    const int slot = slotOf(flood[i]);
    ASSERT_TRUE(testkit::waitFor([&] { return busy(slot); })) << i;
  }
  const Answer admitted = openFor(bank);
  EXPECT_EQ(admitted.at("result"), "0") << "the kept bank was refused";

  letGo();
  for (std::thread& t : queued) t.join();
  int gaveWay = 0;
  int ran = 0;
  for (std::size_t i = 1; i < flood.size(); ++i) {
    if (results[i] == std::to_string(kResultNoSessionPlace)) {
      ++gaveWay;
      EXPECT_EQ(slotOf(flood[i]), -1) << i;
    } else {
      EXPECT_EQ(results[i], "1") << i;
      ++ran;
    }
  }
  EXPECT_GE(gaveWay, 1);
  EXPECT_EQ(countOf(" Count\n"), ran) << "a call of a session that gave way ran";
}

// Once the final function began no call begins: not one whose request
// waited for its session's call (woken, it is closed without an answer),
// nor one queued for its component's turn.
TEST_F(Waits, NoCallBeginsAfterTheFinalFunctionBegan) {
  for (const bool sameSession : {true, false}) {
    SCOPED_TRACE(sameSession ? "waiting for its session" : "queued for the turn");
    initLumacrestSession();
    fs::remove(record_);
    const std::string running = newSession(kWebAtmAdapter);
    startWaitingCall(running);
    Events events;
    TestWaiter waiter("w", &events);
    bool sent = true;
    std::thread queued;
    if (sameSession) {
      ASSERT_EQ(dispatchWith(waiter, running, "Count").step, Dispatched::Step::Parked);
    } else {
      const std::string other = newSession(kWebAtmAdapter);
      queued = std::thread([&] { dispatch({{"SessionId", other}, {"FunctionName", "Count"}}, kPageOrigin, &sent); });
      const int slot = slotOf(other);
      ASSERT_TRUE(testkit::waitFor([&] { return busy(slot); }));
    }
    beginFinal();
    letGo(calls_.size() - 1);
    if (sameSession) {
      ASSERT_EQ(lastWake(events), "wake w");
      const Dispatched again =
          dispatchLumacrestSession(requests_.back().get(), kPageOrigin, siteOfPage(kPageOrigin), &waiter);
      EXPECT_EQ(again.step, Dispatched::Step::Answered);
      sent = again.answer != nullptr;
      rt::freeJsonMap(again.answer);
    } else {
      queued.join();
    }
    EXPECT_FALSE(sent) << "answered after the final function began";
    EXPECT_EQ(countOf(" Count\n"), 0) << "a call began after the final function began";
    calls_.clear();
  }
}

}  // namespace
}  // namespace brix::service::testing
