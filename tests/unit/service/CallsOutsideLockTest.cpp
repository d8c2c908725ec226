// A page's adapter call runs outside the dispatcher's lock: while one call
// waits (the fake adapter's "Wait", held by a gate file the test makes),
// other pages are served, and the session in the call is never given away
// or unloaded under it. Each case is a sequence of events: the call is known
// to be in progress (its line in the adapter's record), the other requests
// get their answers, then the call is let go.
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ServiceFixture.h"
#include "service/SessionStamps.h"
#include "tests/testkit/WaitFor.h"

namespace brix::service::testing {
namespace {

constexpr char kOtherOrigin[] = "https://other.example";

class CallsOutsideLock : public ServiceTest {
 protected:
  // Starts `function` "Wait" on `session` on its own thread and returns
  // once the adapter is inside the call.
  void startWaitingCall(const std::string& session) {
    gate_ = runDir() + "/gate";
    fs::remove(gate_);
    page_ = std::thread([this, session] {
      answer_ = call(session, "Wait", {{"gate", gate_}});
      returned_.store(true);
    });
    ASSERT_TRUE(testkit::waitFor([&] { return recordHas(" Wait\n"); }));
  }
  void letGo() {
    std::ofstream(gate_) << "go";
    page_.join();
  }
  bool recordHas(const std::string& text) const { return readFile(record_).find(text) != std::string::npos; }
  int slotOf(const std::string& session) const {
    for (int i = 0; i < kSessionSlotCount; ++i) {
      if (test::sessionView(i).sessionId == session) return i;
    }
    return -1;
  }
  Answer openFor(const char* origin, const char* comName) {
    return dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", comName},
                     {"minServerVersion", "1.0.22.0804"}},
                    origin);
  }

  std::string gate_;
  std::thread page_;
  Answer answer_;
  std::atomic<bool> returned_{false};
};

// Another site's new session, its Echo and its call into another component
// are answered while the page's call is in progress.
TEST_F(CallsOutsideLock, AnotherSiteIsServedDuringACall) {
  const std::string mine = newSession(kGpkiAdapter);
  startWaitingCall(mine);

  const Answer opened = openFor(kOtherOrigin, kWebAtmAdapter);
  EXPECT_EQ(opened.at("result"), "0");
  const std::string theirs = opened.at("SessionID");
  ASSERT_FALSE(theirs.empty());
  Answer echo = dispatch({{"SessionId", theirs}, {"FunctionName", "Echo"}}, kOtherOrigin);
  EXPECT_EQ(echo["result"], "0");
  Answer count = dispatch({{"SessionId", theirs}, {"FunctionName", "Count"}}, kOtherOrigin);
  EXPECT_EQ(count["result"], "1");
  EXPECT_FALSE(returned_.load()) << "the other site was answered only after the call ended";

  letGo();
  EXPECT_EQ(answer_["result"], "0");
  EXPECT_TRUE(recordHas(" Wait-end\n"));
}

// With every place taken and every session left, a new session of another
// site is answered during the call, in the place of another left session:
// the session in the call (the one created first, so otherwise the first to
// give way) is neither given away nor unloaded, its call ends with its
// answer and its session still answers.
TEST_F(CallsOutsideLock, ASessionInACallNeverGivesWay) {
  const std::string mine = newSession(kGpkiAdapter);
  // Whole flows fill the places: a session of each component per site, so
  // that no place is held for a flow still to come.
  for (int i = 1; i < kSessionSlotCount / 2; ++i) {
    const std::string origin = "https://site" + std::to_string(i) + ".example";
    EXPECT_EQ(openFor(origin.c_str(), kGpkiAdapter).at("result"), "0") << i;
    EXPECT_EQ(openFor(origin.c_str(), kWebAtmAdapter).at("result"), "0") << i;
  }
  newSession(kWebAtmAdapter);
  for (int i = 0; i < kSessionSlotCount; ++i) ASSERT_TRUE(test::sessionView(i).occupied) << i;
  startWaitingCall(mine);
  {
    // The session clock is table state: moved under the table's lock.
    std::lock_guard hold(dispatchLock());
    test::advanceSessionClock(sessionLifeMs() + 1);
  }

  // Another left session gives way: the one in the call is no candidate.
  const Answer opened = openFor(kOtherOrigin, kGpkiAdapter);
  EXPECT_EQ(opened.at("result"), "0");
  EXPECT_FALSE(returned_.load()) << "the opening was answered only after the call ended";
  const int slot = slotOf(mine);
  ASSERT_GE(slot, 0) << "the session in the call was given away";
  EXPECT_NE(test::sessionView(slot).module, nullptr);

  letGo();
  EXPECT_EQ(answer_["result"], "0");
  EXPECT_EQ(call(mine, "Echo")["result"], "0");
  EXPECT_EQ(slotOf(mine), slot);
}

// The final release does not unload a library under its call: bounded by
// nothing here, it releases the others and leaves the session in the call
// loaded; the call then ends with its answer.
TEST_F(CallsOutsideLock, TheFinalReleaseLeavesASessionInACallLoaded) {
  const std::string mine = newSession(kGpkiAdapter);
  const std::string other = newSession(kWebAtmAdapter);
  startWaitingCall(mine);

  releaseAllAdapters(std::chrono::milliseconds(0));
  EXPECT_FALSE(returned_.load());
  EXPECT_EQ(slotOf(other), -1);
  const int slot = slotOf(mine);
  ASSERT_GE(slot, 0);
  EXPECT_NE(test::sessionView(slot).module, nullptr);

  letGo();
  EXPECT_EQ(answer_["result"], "0");
}

}  // namespace
}  // namespace brix::service::testing
