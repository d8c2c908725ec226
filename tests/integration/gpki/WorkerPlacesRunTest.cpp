// Calls of different sites in real content workers at once: each call is an
// XML signature whose sign request the test holds (the worker is at work
// until it is answered), the places' own view and the sign requests seen
// are the record the sequence is checked against.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpki_component/WorkerPool.h"
#include "platform/core/GateAnswerLimit.h"
#include "tests/integration/gpki/HeldWorkerCalls.h"

namespace brix::gpki {
namespace {

class WorkerPlacesRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(certificateText().empty()); }
  void TearDown() override {
    requests_.answerAll();
    calls_.clear();
    EXPECT_EQ(workerPlaces().view().sharedAtWork, 0);
    EXPECT_EQ(workerPlaces().view().keptAtWork, 0);
  }
  void start(const std::string& site) { calls_.push_back(std::make_unique<SiteCall>(requests_, site)); }
  SignRequests requests_;
  std::vector<std::unique_ptr<SiteCall>> calls_;
};

TEST_F(WorkerPlacesRun, CallsOfDifferentSitesRunInWorkersAtOnce) {
  start("https://a.example");
  requests_.waitFor("https://a.example");
  start("https://b.example");
  // b's worker asks for its signature while a's is still at work.
  requests_.waitFor("https://b.example");
  const WorkerPlacesView v = workerPlaces().view();
  EXPECT_EQ(v.atWorkBySite.count("https://a.example"), 1u);
  EXPECT_EQ(v.atWorkBySite.count("https://b.example"), 1u);
  EXPECT_EQ(v.waiting, 0);
  requests_.answerAll();
  calls_.clear();
}

TEST_F(WorkerPlacesRun, AKeptSiteIsServedWhileOtherSitesHoldEverySharedWorker) {
  const std::string bank = "https://bank.example";
  gateAnswerLimit().record(GateComponent::Gpki, bank, GateAnswer::Right, monotonicMs());
  ASSERT_TRUE(gateAnswerLimit().answeredRightAnywhere(bank));
  std::vector<std::string> flood;
  for (int i = 0; i < kSharedWorkerPlaces; ++i) {
    flood.push_back("https://flood" + std::to_string(i) + ".example");
    start(flood.back());
    requests_.waitFor(flood.back());
  }
  // One more flooding site waits for a worker ...
  start("https://late.example");
  workerPlaces().waitUntil([](const WorkerPlacesView& v) { return v.waiting == 1; });
  // ... and the kept bank's call is at work beside every flooding one.
  start(bank);
  requests_.waitFor(bank);
  EXPECT_EQ(workerPlaces().view().keptAtWork, 1);
  EXPECT_EQ(requests_.seen("https://late.example"), 0);
  requests_.answer(bank);
  // Once a flooding call ends, the one that waited gets its worker.
  requests_.answer(flood[0]);
  requests_.waitFor("https://late.example");
  requests_.answerAll();
  calls_.clear();
}

}  // namespace
}  // namespace brix::gpki
