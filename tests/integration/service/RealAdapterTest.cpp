// The dispatcher over the real adapter libraries and the scripted test
// component registered under the components' class ids.
#include <vector>

#include "service/LumacrestValue.h"
#include "tests/testkit/HeapInUse.h"
#include "tests/integration/adapters/AdapterFixture.h"
#include "tests/unit/service/ServiceFixture.h"

namespace brix::service::testing {
namespace {

using adapter::test::runProgram;

// An unset variable gives an empty string, so regsvrPath would then be "/brix-regsvr".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
std::string componentPath() { return toolsDir() + "/brix_test_component.so"; }
std::string regsvrPath() { return env("BRIX_PROGRAM_DIR") + "/brix-regsvr"; }

// Every log file of the run, joined.
std::string allLogs() {
  std::string out;
  // Only regular files ending in ".log" are joined, in directory iteration order, so callers only
  // search the result for presence.
  for (const auto& e : fs::recursive_directory_iterator(runDir())) {
    if (e.is_regular_file() && e.path().extension() == ".log") out += readFile(e.path().string());
  }
  return out;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search restarts one character after each hit, so overlapping hits count: "aa" in "aaa"
  // counts 2.
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class RealAdapterTest : public ::testing::Test {
 protected:
  // The record is removed and the script emptied before each test, so creation counts start at
  // zero and no scripted answer carries over; tests that need answers overwrite the script
  // afterwards.
  void SetUp() override {
    script_ = adapter::test::scriptPath();
    record_ = adapter::test::recordPath();
    fs::remove(record_);
    std::ofstream(script_) << "";
    // Registers the component (and switches logging on).
    adapter::test::prepareRun();
    test::setProgramFolder(env("BRIX_PROGRAM_DIR"));
    initLumacrestSession();
  }
  void TearDown() override { releaseAllAdapters(); }

  // The extra fields follow the four fields of a standard Echo request.
  Answer open(const char* comName, Fields extra = {}) {
    Fields f = {{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", comName},
                {"minServerVersion", "1.0.22.0804"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return dispatch(f);
  }
  Answer call(const std::string& session, const std::string& function, Fields extra = {}) {
    // SessionId and FunctionName go in front of the caller's fields.
    extra.insert(extra.begin(), {{"SessionId", session}, {"FunctionName", function}});
    return dispatch(extra);
  }

  std::string script_;
  std::string record_;
};

TEST_F(RealAdapterTest, BothAdaptersOpenSessionsWithTheirVersions) {
  Answer gpki = open(kGpkiAdapter);
  EXPECT_EQ(gpki["result"], "0");
  EXPECT_EQ(gpki["LibVersion"], "1,0,19,1022");
  Answer webatm = dispatch({{"FunctionName", "Echo"}, {"PathID", "fea8df8d50064380bf60e9ea0adf4b30"},
                            {"minServerVersion", "1.0.22.0804"}, {"minLibVersion", "1.0.20.120"}});
  EXPECT_EQ(webatm["result"], "0");
  EXPECT_EQ(webatm["LibVersion"], "1,0,20,120");
  EXPECT_TRUE(test::sessionView(0).isSessionCopy);
  EXPECT_TRUE(test::sessionView(1).isSessionCopy);
}

TEST_F(RealAdapterTest, FailureTable) {
  struct Case {
    const char* name;
    Fields fields;
    const char* expected;
  };
  const Case cases[] = {
      {"pair outside the table",
       {{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", "BrixOther"}, {"minServerVersion", "1.0.22.0804"}},
       "61009"},
      {"no path", {{"FunctionName", "Echo"}, {"minServerVersion", "1.0.22.0804"}}, "61009"},
      {"no minServerVersion", {{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter}}, "61203"},
      {"minLibVersion above the adapter's",
       {{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kWebAtmAdapter},
        {"minServerVersion", "1.0.22.0804"}, {"minLibVersion", "1.0.20.121"}},
       "61204"},
  };
  for (const Case& c : cases) {
    Answer a = dispatch(c.fields);
    EXPECT_EQ(a["result"], c.expected) << c.name;
    // No failing request may leave a session in slot 0.
    EXPECT_FALSE(test::sessionView(0).occupied) << c.name;
  }

  // The component is not registered: the adapter's unlock answers 61905.
  ASSERT_EQ(runProgram({regsvrPath(), "-u", componentPath()}), 0);
  Answer noComponent = open(kGpkiAdapter);
  EXPECT_EQ(noComponent["result"], "61905");
  EXPECT_EQ(noComponent.size(), 1u);
  EXPECT_FALSE(test::sessionView(0).occupied);
  ASSERT_EQ(runProgram({regsvrPath(), componentPath()}), 0);

  // The service's own value functions.
  const std::string id = open(kGpkiAdapter)["SessionID"];
  // A call missing the other required fields answers 61005.
  EXPECT_EQ(call(id, "setLumacrestValue", {{"channel", "c"}})["result"], "61005");
  EXPECT_EQ(call(id, "getLumacrestValue")["result"], "61005");
  // kValueSiteShare values for one domain are accepted; the next one for the same domain answers
  // 61019.
  for (int i = 0; i < kValueSiteShare; ++i) {
    EXPECT_EQ(call(id, "setLumacrestValue",
                   {{"channel", "c" + std::to_string(i)}, {"domain_list", "bank.example.com"}, {"value", "v"},
                    {"timeout", "5"}})["result"],
              "0");
  }
  EXPECT_EQ(call(id, "setLumacrestValue",
                 {{"channel", "more"}, {"domain_list", "bank.example.com"}, {"value", "v"}, {"timeout", "5"}})["result"],
            "61019");
  EXPECT_EQ(call(id, "getLumacrestValue", {{"channel", "c3"}})["result"], "v");
  call(id, "LumacrestForceRelease");

  // An empty program folder: nothing to load.
  const std::string empty = runDir() + "/empty-program";
  // The folder has a Brix directory but no library, so after re-initialising the open answers
  // 61902.
  fs::create_directories(empty + "/Brix");
  test::setProgramFolder(empty);
  initLumacrestSession();
  EXPECT_EQ(open(kGpkiAdapter)["result"], "61902");
  // A library without either entry under an adapter's name.
  fs::copy_file(toolsDir() + "/brix_test_noentry.so", empty + "/Brix/" + kWebAtmAdapter + ".so");
  EXPECT_EQ(open(kWebAtmAdapter)["result"], "61906");
  EXPECT_FALSE(test::sessionView(0).occupied);
}

TEST_F(RealAdapterTest, EachSessionHasItsOwnComponentObject) {
  std::ofstream(script_) << "gpki.get_lastError ret=i:5908\n";
  const std::string a = open(kGpkiAdapter)["SessionID"];
  const std::string b = open(kGpkiAdapter)["SessionID"];
  EXPECT_EQ(call(a, "get_lastError")["result"], "5908");
  EXPECT_EQ(call(b, "get_lastError")["result"], "5908");
  EXPECT_EQ(call(a, "get_lastError")["result"], "5908");
  // Two sessions give two "create gpki" records, and each session's release or close adds one
  // "release gpki".
  EXPECT_EQ(countOf(readFile(record_), "create gpki"), 2);
  call(a, "LumacrestRelease");
  EXPECT_EQ(countOf(readFile(record_), "release gpki"), 1);
  call(b, "LumacrestClose");
  EXPECT_EQ(countOf(readFile(record_), "release gpki"), 2);
}

// Every session loads a fresh copy of the adapter and unloads it when it
// closes. Nothing of a copy may stay in the process: an exit handler a copy
// registers, for one, stays in the process's list for good once a handler of
// a library that is still loaded follows it.
TEST_F(RealAdapterTest, OpeningAndClosingSessionsLeavesTheHeapFlat) {
  std::ofstream(script_) << "gpki.get_lastError ret=i:0\n";
  auto churn = [&](int sessions) {
    for (int i = 0; i < sessions; ++i) {
      Answer opened = open(kGpkiAdapter);
      ASSERT_EQ(opened["result"], "0");
      call(opened["SessionID"], "get_lastError");
      call(opened["SessionID"], "LumacrestClose");
    }
  };
  // Thirty sessions first, so one-time caches are already counted in `before`.
  churn(30);  // first-use caches of the libraries, the log and the component
  const std::size_t before = testkit::heapInUse();
  constexpr int kSessions = 300;
  churn(kSessions);
  const std::size_t after = testkit::heapInUse();
  // One leaked exit-handler entry per session alone would be 300 x 32 bytes.
  EXPECT_LT(after, before + 2048) << (after - before) << " bytes more after " << kSessions << " sessions";
  EXPECT_FALSE(test::sessionView(0).occupied);
}

TEST_F(RealAdapterTest, DecryptedResultsAndHiddenResultsStayOutOfTheLog) {
  std::ofstream(script_) << "gpki.GPKI_Decrypt ret=s:CANARY-DECRYPTED-4711\n"
                            "gpki.GPKI_RSADecrypt ret=s:CANARY-RSA-4712\n"
                            "gpki.GPKI_GetCachedCert ret=s:CANARY-HIDDEN-4713\n"
                            "gpki.CryptGetVersion ret=s:PLAIN-ANSWER-4714\n";
  // Logging at level 5 into the run folder, in the service and the adapters.
  std::ofstream(env("BRIX_WINDOWS_DIR") + "/BrixLumacrest.ini")
      << "[BrixLumacrest]\nLog File=" << runDir() << "/service.log\nLog Level=5\n";
  // Called again after the ini is written, before the session is opened.
  initLumacrestSession();
  const std::string id = open(kGpkiAdapter)["SessionID"];
  EXPECT_EQ(call(id, "GPKI_Decrypt", {{"strCipher", "x"}, {"iFlags", "0"}, {"iKeyUsage", "0"}})["result"],
            "CANARY-DECRYPTED-4711");
  // The lower-case name still gets the GPKI_RSADecrypt answer from the script.
  EXPECT_EQ(call(id, "gpki_rsadecrypt", {{"strCipher", "x"}, {"iFlags", "0"}})["result"], "CANARY-RSA-4712");
  EXPECT_EQ(call(id, "GPKI_GetCachedCert", {{"hide_result", "true"}})["result"], "CANARY-HIDDEN-4713");
  call(id, "CryptGetVersion");
  const std::string logs = allLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.find("CANARY-DECRYPTED-4711"), std::string::npos);
  EXPECT_EQ(logs.find("CANARY-RSA-4712"), std::string::npos);
  EXPECT_EQ(logs.find("CANARY-HIDDEN-4713"), std::string::npos);
  // A component result that is kept out of the log shows in it as asterisks.
  EXPECT_NE(logs.find(" Component result: *********************"), std::string::npos);
}

}  // namespace
}  // namespace brix::service::testing
