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

#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiXmlEngine.h"
#include "gpki_component/WorkerPool.h"
#include "platform/core/CallingPage.h"
#include "platform/core/GateAnswerLimit.h"
#include "tests/integration/capi/ToolRun.h"

namespace brix::gpki {
namespace {

constexpr char kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order><Amount>1000</Amount>"
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
    "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature></Order>\n";

// The sign requests of the workers, held until the test answers them.
class SignRequests {
 public:
  void arrived(const std::string& site) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++seen_[site];
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_ || answered_.count(site) > 0; });
  }
  void waitFor(const std::string& site) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return seen_[site] > 0; });
  }
  int seen(const std::string& site) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_[site];
  }
  void answerAll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  void answer(const std::string& site) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answered_[site] = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> seen_;
  std::map<std::string, bool> answered_;
  bool all_ = false;  // every request, later ones too
};

std::string certificateText() {
  static const std::string text = [] {
    const std::string dir = std::getenv("BRIX_TEST_RUN_DIR");
    const auto made = brix::test::runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                     "-subj", "/CN=places", "-keyout", dir + "/places.key", "-out",
                                     dir + "/places.pem"});
    EXPECT_EQ(made.status, 0) << made.err;
    const auto der = brix::test::runTool({"openssl", "x509", "-in", dir + "/places.pem", "-outform", "DER", "-out",
                                    dir + "/places.der"});
    EXPECT_EQ(der.status, 0);
    const auto text = brix::test::runTool({"openssl", "base64", "-A", "-in", dir + "/places.der"});
    EXPECT_EQ(text.status, 0);
    return text.out;
  }();
  return text;
}

// One page's XML signature in a content worker, on a thread of its own.
class SiteCall {
 public:
  SiteCall(SignRequests& requests, std::string site)
      : site_(std::move(site)), thread_([this, &requests] {
          const CallingPage page(site_.c_str());
          wire::Message request;
          request.kind = wire::Kind::Xml;
          request.addNumber(static_cast<int>(XmlEngineFlow::Sign));
          request.add("sig1");
          request.add(kTemplate);
          request.addNumber(0);
          request.add(certificateText());
          SecretBuffer result;
          status_ = runInWorker(request, 5080, "XML template", [&](int, const SecretBuffer&, SecretBuffer&) {
            requests.arrived(site_);
            return 5061;  // no signature: the call ends with it
          }, result);
        }) {}
  ~SiteCall() { thread_.join(); }
  int status() const { return status_; }

 private:
  std::string site_;
  int status_ = -1;
  std::thread thread_;  // last: it starts once the rest is made
};

class WorkerPlacesRun : public ::testing::Test {
 protected:
  void SetUp() override { (void)certificateText(); }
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
