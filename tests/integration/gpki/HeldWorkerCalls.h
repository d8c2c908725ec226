#pragma once
// Calls of pages' sites in real content workers that stay at work as long
// as a test or benchmark wants: each is an XML signature whose sign request
// is held (the worker waits for its signature) until it is answered.
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiXmlEngine.h"
#include "platform/core/CallingPage.h"
#include "tests/integration/capi/ToolRun.h"
#include "xmldsig/XMLDSigAlgorithms.h"

namespace brix::gpki {

inline constexpr char kHeldTemplate[] =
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

// A self-signed certificate's base64 text for the signatures; "" when the
// openssl command line could not make it.
inline std::string certificateText() {
  static const std::string text = [] {
    const char* run = std::getenv("BRIX_TEST_RUN_DIR");
    const std::string dir = run != nullptr ? run : "/tmp";
    const std::string pem = dir + "/held-calls.pem";
    const std::string der = dir + "/held-calls.der";
    if (brix::test::runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                             "/CN=held calls", "-keyout", dir + "/held-calls.key", "-out", pem})
                .status != 0 ||
        brix::test::runTool({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der}).status != 0)
      return std::string();
    const auto b64 = brix::test::runTool({"openssl", "base64", "-A", "-in", der});
    return b64.status == 0 ? b64.out : std::string();
  }();
  return text;
}

// The worker's request for the flow over the held template.
inline wire::Message templateRequest(XmlEngineFlow flow, const std::string& certificate) {
  wire::Message request;
  request.kind = wire::Kind::Xml;
  request.addNumber(static_cast<int>(flow));
  request.add("sig1");
  request.add(kHeldTemplate);
  request.addNumber(0);
  request.add(certificate);
  return request;
}

// One page's XML signature in a content worker, on a thread of its own.
class SiteCall {
 public:
  SiteCall(SignRequests& requests, std::string site)
      : site_(std::move(site)), thread_([this, &requests] {
          const CallingPage page(site_.c_str());
          SecretBuffer result;
          const WorkerSigner signer(XMLDSig_RSA_SHA256, [&](int, const SecretBuffer&, SecretBuffer&) {
            requests.arrived(site_);
            return 5061;  // no signature: the call ends with it
          });
          status_ = runInWorker(templateRequest(XmlEngineFlow::Sign, certificateText()), 5080, "XML template", signer,
                                result);
        }) {}
  ~SiteCall() { thread_.join(); }
  int status() const { return status_; }

 private:
  std::string site_;
  int status_ = -1;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace brix::gpki
