// The component's side of the content worker against a worker taken over
// by its input (StandInWorker, in the worker's place through
// BRIX_PROGRAM_DIR): whatever it sends, the component signs at most once a
// call and only a canonical SignedInfo under the call's algorithm, waits
// for it within a bound, reads no more than the call can produce, and ends
// it with the call's refusal. It signals no process but itself, spends no
// CPU between calls, and is waited for while it works however slowly a
// busy machine lets it. A worker that ends by a fault's signal shares no
// secret with the next one, a worker sees nothing of this process's
// environment, and a worker's pid is not used once it may be another
// process's.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpki_component/GpkiObject.h"
#include "gpki_component/GpkiWorker.h"
#include "platform/codepage/CodePage.h"
#include "platform/core/BoundedChild.h"
#include "tests/integration/gpki/GpkiCalls.h"
#include "tests/integration/gpki/SoftXmlKeys.h"
#include "tests/testkit/RunCapture.h"
#include "xmldsig/XMLDSigAlgorithms.h"

namespace brix::gpki {
namespace {

constexpr int kRefusal = 5080;

// A status line's figure in KiB from /proc/self/status.
std::uint64_t statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The peak resident memory counted from now on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The signer of a call whose template names RSA-SHA256.
struct Signer {
  std::vector<std::string> signedBytes;
  std::vector<int> algorithms;
  WorkerSigner function() {
    return WorkerSigner(XMLDSig_RSA_SHA256, [this](int algorithm, const SecretBuffer& data, SecretBuffer& signature) {
      signedBytes.emplace_back(data.view());
      algorithms.push_back(algorithm);
      signature.assign("signature", 9);
      return 0;
    });
  }
};

// An XML request whose Id tells the stand-in what to do; `certificate` the
// process a signal mode aims at.
wire::Message request(const std::string& mode, const std::string& document, int flow = 1,
                      const std::string& certificate = "certificate") {
  wire::Message m;
  m.kind = wire::Kind::Xml;
  m.addNumber(flow);
  m.add(mode);
  m.add(document);
  m.addNumber(0);
  m.add(certificate);
  return m;
}
// The same with a document of `documentBytes`.
wire::Message request(const std::string& mode, std::size_t documentBytes = 1024, int flow = 1,
                      const std::string& certificate = "certificate") {
  return request(mode, std::string(documentBytes, 'd'), flow, certificate);
}

// The stand-in's pid from its answer ("pid N ...").
pid_t pidOf(const SecretBuffer& result) { return static_cast<pid_t>(std::atoi(result.c_str() + 4)); }

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Fields of /proc/<pid>/stat after the command's name, from the state on
// ("" when it is gone).
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  std::istringstream rest(text.substr(end + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}
char stateOf(pid_t pid) {
  const auto f = statFields(pid);
  return f.empty() ? '\0' : f[0][0];
}
pid_t parentOf(pid_t pid) {
  const auto f = statFields(pid);
  return f.size() > 1 ? static_cast<pid_t>(std::stol(f[1])) : -1;
}
// Running, sleeping or stopped: not ended (a child not yet reaped stays
// listed as a zombie).
bool living(pid_t pid) {
  const char s = stateOf(pid);
  return s != '\0' && s != 'Z' && s != 'X';
}
// The process's CPU clock in ns.
std::uint64_t cpuNs(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000 + static_cast<std::uint64_t>(t.tv_nsec);
}
// Waits until the process is in `state`, for a long while at most.
bool waitForState(pid_t pid, char state) {
  for (int i = 0; i < 3000; ++i) {
    if (stateOf(pid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A worker's answer of the "layout" mode: its parent's AT_RANDOM bytes and
// the load addresses of the program and the C library.
struct Layout {
  std::string random;
  std::string program;
  std::string libc;
};
Layout layoutOf(const SecretBuffer& result) {
  std::istringstream in{std::string(result.view())};
  std::string word;
  Layout l;
  while (in >> word) {
    if (word == "random") in >> l.random;
    if (word == "program") in >> l.program;
    if (word == "libc") in >> l.libc;
  }
  return l;
}
// Whether programs are loaded at random addresses here (the kernel's
// setting, and this process's personality, which its children inherit).
bool addressesRandom() {
  std::ifstream in("/proc/sys/kernel/randomize_va_space");
  int setting = 0;
  return (in >> setting) && setting != 0 && (::personality(0xffffffff) & ADDR_NO_RANDOMIZE) == 0;
}

class StandInWorker : public ::testing::Test {
 protected:
  // The pid of the worker `session` keeps after a call in `mode` that
  // answered (the calling thread in the session's scope).
  pid_t keptAfter(const std::string& mode) {
    EXPECT_EQ(runInWorker(request(mode), kRefusal, "test", signer.function(), result), 0);
    return pidOf(result);
  }
  Signer signer;
  SecretBuffer result;
  SessionWorker session;

  void TearDown() override {
    unsetenv("BRIX_GPKI_WORKER_STALL_S");
    unsetenv("BRIX_GPKI_WORKER_CPU_S");
  }
};

TEST_F(StandInWorker, AnAnswerAndOneSignatureOfASignedInfoGoThrough) {
  Signer signer;
  SecretBuffer result;
  ASSERT_EQ(runInWorker(request("answer"), kRefusal, "test", signer.function(), result), 0);
  EXPECT_TRUE(signer.signedBytes.empty());
  ASSERT_EQ(runInWorker(request("sign-once"), kRefusal, "test", signer.function(), result), 0);
  EXPECT_NE(result.view().find("signed 0"), std::string_view::npos) << result.view();
  ASSERT_EQ(signer.signedBytes.size(), 1u);
  EXPECT_EQ(signer.signedBytes[0].rfind("<ds:SignedInfo xmlns:ds=", 0), 0u);
}

// Each hostile worker, the session's kept one: the call answers the
// refusal, the component signed nothing it should not have, its memory
// stayed small, and the worker is gone (the session's next call gets
// another).
TEST_F(StandInWorker, AHostileWorkerEndsTheCallAndItself) {
  struct Case {
    const char* mode;
    int flow;         // 0: a flow that signs nothing
    bool signs;       // the call signs (a signer is given)
    bool lowWait;     // the bound on time without progress lowered to 1 s
    std::size_t document;
    std::size_t signatures;  // what the component may have signed
  } const cases[] = {
      {"oracle", 1, true, false, 1024, 0},
      {"not-signed-info", 1, true, false, 1024, 0},
      {"signed-info-and-more", 1, true, false, 1024, 0},
      {"second-sign", 1, true, false, 1024, 1},
      {"other-algorithm", 1, true, false, 1024, 0},
      {"sign-sha1", 1, true, false, 1024, 0},
      {"sign-once", 0, false, false, 1024, 0},
      {"stall", 1, true, true, 1024, 0},
      {"stop", 1, true, true, 1024, 0},
      {"announce-1-gib", 1, true, true, 1024, 0},
      {"announce-within-bound", 1, true, true, std::size_t{4} << 20, 0},
      {"send-64-mib", 1, true, true, 1024, 0},
      {"garbage", 1, true, true, 1024, 0},
      {"body-unfilled", 1, true, true, 1024, 0},
      {"body-overfilled", 1, true, true, 1024, 0},
      {"field-past-body", 1, true, true, 1024, 0},
      {"open", 1, true, true, 1024, 0},
      {"socket", 1, true, true, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SessionWorker session;
    const SessionWorkerScope scope(session);
    Signer signer;
    SecretBuffer result;
    ASSERT_EQ(runInWorker(request("answer", c.document), kRefusal, "test", signer.function(), result), 0);
    const pid_t kept = pidOf(result);
    if (c.lowWait) setenv("BRIX_GPKI_WORKER_STALL_S", "1", 1);
    resetPeak();
    const std::uint64_t before = statusKb("VmRSS");
    const int rc = runInWorker(request(c.mode, c.document, c.flow), kRefusal, "test",
                               c.signs ? signer.function() : WorkerSigner(), result);
    const std::uint64_t peak = statusKb("VmHWM");
    unsetenv("BRIX_GPKI_WORKER_STALL_S");
    EXPECT_EQ(rc, kRefusal) << result.view();
    EXPECT_EQ(signer.signedBytes.size(), c.signatures);
    for (const std::string& bytes : signer.signedBytes) EXPECT_EQ(bytes.rfind("<ds:SignedInfo", 0), 0u);
    EXPECT_LT(peak > before ? peak - before : 0, std::uint64_t{64} << 10) << "KiB over the call";
    EXPECT_TRUE(gone(kept)) << kept;
    ASSERT_EQ(runInWorker(request("answer", c.document), kRefusal, "test", signer.function(), result), 0);
    EXPECT_NE(pidOf(result), kept);
  }
}

// What the worker asks to have signed (here: the document it was given) is
// signed only when it is a SignedInfo exactly as canonicalisation writes
// it, of the call's algorithm; each other shape a taken-over worker could
// send ends the call with its refusal, unsigned.
TEST_F(StandInWorker, OnlyACanonicalSignedInfoOfTheCallsAlgorithmIsSigned) {
  const std::string ds = "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">";
  const std::string c14n =
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
      "</ds:CanonicalizationMethod>";
  const std::string withComments =
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments\">"
      "</ds:CanonicalizationMethod>";
  const std::string exclusive = "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
                                "</ds:CanonicalizationMethod>";
  const std::string method = "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\">"
                             "</ds:SignatureMethod>";
  const std::string sha1Method = "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\">"
                                 "</ds:SignatureMethod>";
  const auto reference = [](const std::string& attributes, const std::string& value) {
    return "<ds:Reference" + attributes + "><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
           "</ds:DigestMethod><ds:DigestValue>" + value + "</ds:DigestValue></ds:Reference>";
  };
  const std::string plain = reference(" URI=\"\"", "AAAA");
  const std::string end = "</ds:SignedInfo>";
  struct Case {
    const char* what;
    std::string bytes;
    bool signs;
  } const cases[] = {
      {"canonical", ds + c14n + method + plain + end, true},
      {"CR LF between the children, as canonicalisation writes it",
       ds + "&#xD;\n" + c14n + "&#xD;\n" + method + "&#xD;\n" + plain + "&#xD;\n" + end, true},
      {"RSA-SHA1 in a call of RSA-SHA256", ds + c14n + sha1Method + plain + end, false},
      {"a raw '>' in text", ds + c14n + method + reference(" URI=\"\"", "A>A") + end, false},
      {"&#xA; in text", ds + c14n + method + reference(" URI=\"\"", "A&#xA;A") + end, false},
      {"attributes out of order", ds + c14n + method + reference(" URI=\"\" Id=\"r\"", "AAAA") + end, false},
      {"a namespace declared again with its value",
       ds + c14n + method + reference(" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" URI=\"\"", "AAAA") + end,
       false},
      {"an attribute of an undeclared prefix", ds + c14n + method + reference(" URI=\"\" p:x=\"1\"", "AAAA") + end,
       false},
      {"a comment under a method without comments", ds + c14n + method + "<!-- -->" + plain + end, false},
      {"a comment ended by '--->', which a parser refuses",
       ds + withComments + method + "<!-- a --->" + reference(" URI=\"\"", "<!-- b -->") + end, false},
      {"an unused declaration under exclusive canonicalisation",
       "<ds:SignedInfo xmlns:a=\"urn:a\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" + exclusive + method +
           plain + end,
       false},
      {"a raw CR LF between the children", ds + "\r\n" + c14n + method + plain + end, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Signer signer;
    SecretBuffer result;
    const int rc = runInWorker(request("sign-document", c.bytes), kRefusal, "test", signer.function(), result);
    if (c.signs) {
      EXPECT_EQ(rc, 0);
      EXPECT_NE(result.view().find("signed 0"), std::string_view::npos) << result.view();
      EXPECT_EQ(signer.signedBytes, std::vector<std::string>{c.bytes});
      EXPECT_EQ(signer.algorithms, std::vector<int>{XMLDSig_RSA_SHA256});
    } else {
      EXPECT_EQ(rc, kRefusal) << result.view();
      EXPECT_TRUE(signer.signedBytes.empty());
    }
  }
}

// As a page calls the XML method: the call's algorithm is the one its own
// template names in the page's document, so a worker whose SignedInfo says
// RSA-SHA1 (and says so itself) gets nothing signed for a template of
// RSA-SHA256, while one of RSA-SHA256 does.
TEST_F(StandInWorker, APageGetsASignatureOnlyUnderItsTemplatesAlgorithm) {
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  ASSERT_NE(run, nullptr);
  const std::string key = std::string(run) + "/stand-in.key";
  const std::string cert = std::string(run) + "/stand-in.pem";
  const std::string der = std::string(run) + "/stand-in.der";
  ASSERT_EQ(testkit::runCapture({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days", "30", "-subj",
                                 "/CN=stand-in", "-keyout", key, "-out", cert})
                .status,
            0);
  ASSERT_EQ(testkit::runCapture({"openssl", "pkey", "-in", key, "-outform", "DER", "-out", der}).status, 0);
  ole::ServerModule module;
  testing::SoftXmlKeys::Record record;
  auto* object = new GpkiObject(module, std::make_unique<testing::SoftXmlKeys>(cert, der, record));
  object->AddRef();
  ASSERT_TRUE(openGate(object));
  // The template's Id tells the stand-in what to do.
  const auto page = [](const std::string& id) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\"><Amount>1000</Amount>"
           "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"" + id + "\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
           "<ds:Reference URI=\"\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
           "<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature></Order>\n";
  };
  Out signedXml;
  object->GPKI_XMLSignTemplate(Arg(""), Arg(page("sign-sha1")), Arg("sign-sha1"), 0, signedXml.put());
  EXPECT_EQ(lastErrorOf(object), kRefusal);
  EXPECT_EQ(signedXml.text(), "");
  object->GPKI_XMLSignTemplate(Arg(""), Arg(page("sign-once")), Arg("sign-once"), 0, signedXml.put());
  EXPECT_EQ(lastErrorOf(object), 0);
  EXPECT_NE(signedXml.text().find("signed 0"), std::string::npos) << signedXml.text();
  EXPECT_EQ(record.opens, record.closes);
  object->Release();
}

// A reference file the worker asks for outside the call's folders is not
// opened for it.
TEST_F(StandInWorker, AFileOutsideTheCallsFoldersIsNotGiven) {
  Signer signer;
  SecretBuffer result;
  ASSERT_EQ(runInWorker(request("file-outside"), kRefusal, "test", signer.function(), result), 0);
  EXPECT_NE(result.view().find("file 5902"), std::string_view::npos) << result.view();
}

// A worker that ignores SIGXCPU and spins is ended by the component at the
// call's CPU allowance (lowered to 1 s), not at the kernel's hard limit
// several seconds later. The allowance is the call's: the worker's CPU and
// this thread's own part of the call, which a busy machine makes larger.
TEST_F(StandInWorker, AWorkerIgnoringItsCpuLimitIsEndedAtTheAllowance) {
  setenv("BRIX_GPKI_WORKER_CPU_S", "1", 1);
  Signer signer;
  SecretBuffer result;
  const auto threadMs = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
  };
  const std::uint64_t before = process::childCpuMs();
  const std::uint64_t ownBefore = threadMs();
  EXPECT_EQ(runInWorker(request("ignore-cpu-limit"), kRefusal, "test", signer.function(), result), kRefusal);
  const std::uint64_t used = process::childCpuMs() - before + threadMs() - ownBefore;
  EXPECT_GE(used, 900u);
  EXPECT_LE(used, 1500u);
}

// A worker signals nothing but itself: not another session's worker, not
// the worker parent, not another process of the user. Each system call
// that sends a signal, aimed at each, ends the worker (its filter) and
// leaves the target running; a signal to itself still goes.
TEST_F(StandInWorker, AWorkerSignalsNoProcessButItself) {
  Signer signer;
  SecretBuffer result;
  SessionWorker other;
  pid_t otherWorker = -1;
  {
    const SessionWorkerScope scope(other);
    ASSERT_EQ(runInWorker(request("answer"), kRefusal, "test", signer.function(), result), 0);
    otherWorker = pidOf(result);
  }
  const pid_t parent = parentOf(otherWorker);
  ASSERT_GT(parent, 1);
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(bystander, 0);
  struct Target {
    const char* name;
    pid_t pid;
  } const targets[] = {{"another session's worker", otherWorker}, {"the worker parent", parent},
                       {"a process of the user", bystander}};
  for (const char* how : {"kill", "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo", "pidfd_open"}) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(how) + " at " + t.name);
      EXPECT_EQ(runInWorker(request(std::string("signal-") + how, 1024, 1, std::to_string(t.pid)), kRefusal, "test",
                            signer.function(), result),
                kRefusal)
          << result.view();
      for (const Target& u : targets) EXPECT_TRUE(living(u.pid)) << u.name;
    }
  }
  // Its process group is the parent's and every worker's.
  EXPECT_EQ(runInWorker(request("signal-kill-group"), kRefusal, "test", signer.function(), result), kRefusal);
  for (const Target& u : targets) EXPECT_TRUE(living(u.pid)) << u.name;
  ASSERT_EQ(runInWorker(request("raise-ignored"), kRefusal, "test", signer.function(), result), 0);
  EXPECT_NE(result.view().find("raised 0"), std::string_view::npos) << result.view();
  {
    const SessionWorkerScope scope(other);
    ASSERT_EQ(runInWorker(request("answer"), kRefusal, "test", signer.function(), result), 0);
    EXPECT_EQ(pidOf(result), otherWorker);
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// A kept worker that answers and then spins gets no CPU while no call runs
// (it is stopped as it is kept, whatever other calls run meanwhile), and
// what it spins once its next call takes it is that call's: the call's
// allowance (lowered to 1 s) ends it.
TEST_F(StandInWorker, AKeptWorkerSpendsNoCpuBetweenCalls) {
  const SessionWorkerScope scope(session);
  const pid_t kept = keptAfter("answer-then-spin");
  ASSERT_TRUE(waitForState(kept, 'T')) << "the kept worker was not stopped; state " << stateOf(kept);
  const std::uint64_t idle = cpuNs(kept);
  {
    SessionWorker other;
    const SessionWorkerScope otherScope(other);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(runInWorker(request("answer"), kRefusal, "test", signer.function(), result), 0);
  }
  EXPECT_EQ(cpuNs(kept), idle);
  EXPECT_EQ(stateOf(kept), 'T');
  setenv("BRIX_GPKI_WORKER_CPU_S", "1", 1);
  const std::uint64_t before = process::childCpuMs();
  EXPECT_EQ(runInWorker(request("answer"), kRefusal, "test", signer.function(), result), kRefusal);
  const std::uint64_t used = process::childCpuMs() - before;
  EXPECT_GE(used, 900u);
  EXPECT_LE(used, 1500u);
  EXPECT_TRUE(gone(kept));
}

// A worker that works but gets a small share of a CPU (pinned to one CPU
// beside three threads of this test that spin there, so its 400 ms of work
// take 1.6 s or more) is waited for until it answers, however long that
// takes, though the bound on time without progress is lowered to 1 s:
// waiting for a CPU is progress. Its share is that of one of four equals,
// so each of its waits for the CPU stays short however busy the machine.
TEST_F(StandInWorker, AStarvedWorkerThatWorksIsWaitedFor) {
  const SessionWorkerScope scope(session);
  const pid_t kept = keptAfter("answer");
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(kept, sizeof one, &one), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> hogs;
  for (int i = 0; i < 3; ++i)
    hogs.emplace_back([&] {
      (void)::sched_setaffinity(0, sizeof one, &one);
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  setenv("BRIX_GPKI_WORKER_STALL_S", "1", 1);
  const int rc = runInWorker(request("work-400"), kRefusal, "test", signer.function(), result);
  done = true;
  for (std::thread& h : hogs) h.join();
  EXPECT_EQ(rc, 0) << result.view();
  EXPECT_NE(result.view().find("worked"), std::string_view::npos) << result.view();
}

// A worker that ends by a fault's signal (a bad address, an abort, a
// smashed stack's canary) shares nothing made at its parent's start with
// the next worker: a page that tries a fault again, each time in a fresh
// worker, meets a new canary and new addresses. Workers of one parent share
// them (the fork server), and another session's kept worker of that parent
// goes on serving its session.
TEST_F(StandInWorker, AWorkerAfterAFaultSharesNoSecretWithTheOneThatFaulted) {
  for (const char* mode : {"segfault", "abort", "stack-smashed"}) {
    SCOPED_TRACE(mode);
    SessionWorker attacker;
    SessionWorker bystander;
    Layout before;
    pid_t faulted = -1;
    pid_t kept = -1;
    {
      const SessionWorkerScope scope(attacker);
      ASSERT_EQ(runInWorker(request("layout"), kRefusal, "test", signer.function(), result), 0);
      before = layoutOf(result);
      faulted = pidOf(result);
    }
    ASSERT_EQ(before.random.size(), 32u) << result.view();
    const pid_t parent = parentOf(faulted);
    {
      const SessionWorkerScope scope(bystander);
      ASSERT_EQ(runInWorker(request("layout"), kRefusal, "test", signer.function(), result), 0);
      kept = pidOf(result);
      // Forked by the same parent (unless it had forked its most): the
      // same secrets.
      if (parentOf(kept) == parent) {
        EXPECT_EQ(layoutOf(result).random, before.random);
      }
    }
    {
      const SessionWorkerScope scope(attacker);
      EXPECT_EQ(runInWorker(request(mode), kRefusal, "test", signer.function(), result), kRefusal);
      ASSERT_EQ(runInWorker(request("layout"), kRefusal, "test", signer.function(), result), 0);
    }
    const Layout after = layoutOf(result);
    EXPECT_NE(parentOf(pidOf(result)), parent);
    EXPECT_NE(after.random, before.random);
    if (addressesRandom()) {
      EXPECT_NE(after.program, before.program);
      EXPECT_NE(after.libc, before.libc);
    }
    const SessionWorkerScope scope(bystander);
    ASSERT_EQ(runInWorker(request("answer"), kRefusal, "test", signer.function(), result), 0);
    EXPECT_EQ(pidOf(result), kept);
  }
}

// However many workers a page has started, at most kWorkersPerParent of
// them share one parent's secrets; a new parent brings new ones.
TEST_F(StandInWorker, AParentsSecretsAreSharedByABoundedNumberOfWorkers) {
  std::map<std::string, unsigned> workersBySecret;
  for (unsigned i = 0; i < 2 * kWorkersPerParent + 2; ++i) {
    SessionWorker session;
    const SessionWorkerScope scope(session);
    ASSERT_EQ(runInWorker(request("layout"), kRefusal, "test", signer.function(), result), 0);
    ++workersBySecret[layoutOf(result).random];
  }
  EXPECT_GE(workersBySecret.size(), 2u);
  for (const auto& [secret, workers] : workersBySecret) EXPECT_LE(workers, kWorkersPerParent) << secret;
}

// A worker's environment is the one its parent was started with, made
// before this process ran any thread: none of this process's variables
// (its folders, the desktop session's, one set since), only the code page
// it converts text by and the loader's and allocator's settings of its
// own, and in a sanitizer build the sanitizer's options.
TEST_F(StandInWorker, AWorkerSeesNoneOfTheServicesEnvironment) {
  setenv("BRIX_TEST_PAGE_MUST_NOT_SEE", "secret", 1);
  {
    // A parent started after the variable was set: a fault replaces it.
    SessionWorker session;
    const SessionWorkerScope scope(session);
    EXPECT_EQ(runInWorker(request("abort"), kRefusal, "test", signer.function(), result), kRefusal);
    ASSERT_EQ(runInWorker(request("environment"), kRefusal, "test", signer.function(), result), 0);
  }
  unsetenv("BRIX_TEST_PAGE_MUST_NOT_SEE");
  std::istringstream lines{std::string(result.view())};
  std::string line;
  std::getline(lines, line);
  ASSERT_NE(line.find("environment"), std::string::npos) << line;
  const auto sanitizerOptions = [](const std::string& name) {
    constexpr std::string_view kSuffix = "SAN_OPTIONS";
    return name.size() > kSuffix.size() && std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix;
  };
  const std::set<std::string> own = {"BRIX_ACP=" + std::to_string(codepage::ansiCodePage()), "LD_BIND_NOW=1",
                                     "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find('='));
    if (!sanitizerOptions(name)) seen.insert(line);
  }
  EXPECT_EQ(seen, own);
}

// The worker parent ends (here: killed) while a session keeps a worker;
// the worker ends with it and is reaped by another process, and a stranger
// gets its pid. The session's next call gets a fresh worker and sets no
// limit on the stranger, nor stops it. Needs a pid namespace of its own
// (tests/tools/with-own-pids), where a pid can be chosen.
TEST_F(StandInWorker, AKeptWorkersPidTakenByAStrangerGetsNoLimit) {
  if (std::getenv("WITH_OWN_PIDS_INSIDE") == nullptr) GTEST_SKIP() << "needs a pid namespace of its own";
  const SessionWorkerScope scope(session);
  const pid_t kept = keptAfter("answer");
  ASSERT_TRUE(waitForState(kept, 'T'));
  const pid_t parent = parentOf(kept);
  ASSERT_GT(parent, 1);
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  // The worker ends with its parent and the namespace's first process
  // reaps it.
  for (int i = 0; i < 3000 && stateOf(kept) != '\0'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stateOf(kept), '\0') << "the worker was not reaped";
  pid_t stranger = -1;
  for (int attempt = 0; attempt < 20 && stranger != kept; ++attempt) {
    if (stranger > 0) {
      ::kill(stranger, SIGKILL);
      ::waitpid(stranger, nullptr, 0);
    }
    std::ofstream("/proc/sys/kernel/ns_last_pid") << kept - 1;
    stranger = ::fork();
    if (stranger == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(stranger, 0);
  }
  ASSERT_EQ(stranger, kept) << "no stranger at the worker's pid";
  rlimit cpuBefore{};
  rlimit memoryBefore{};
  ASSERT_EQ(::prlimit(stranger, RLIMIT_CPU, nullptr, &cpuBefore), 0);
  ASSERT_EQ(::prlimit(stranger, RLIMIT_AS, nullptr, &memoryBefore), 0);
  EXPECT_EQ(runInWorker(request("answer"), kRefusal, "test", signer.function(), result), 0);
  EXPECT_NE(parentOf(pidOf(result)), parent);
  rlimit cpuAfter{};
  rlimit memoryAfter{};
  ASSERT_EQ(::prlimit(stranger, RLIMIT_CPU, nullptr, &cpuAfter), 0);
  ASSERT_EQ(::prlimit(stranger, RLIMIT_AS, nullptr, &memoryAfter), 0);
  EXPECT_EQ(cpuAfter.rlim_cur, cpuBefore.rlim_cur);
  EXPECT_EQ(cpuAfter.rlim_max, cpuBefore.rlim_max);
  EXPECT_EQ(memoryAfter.rlim_cur, memoryBefore.rlim_cur);
  EXPECT_EQ(memoryAfter.rlim_max, memoryBefore.rlim_max);
  EXPECT_EQ(stateOf(stranger), 'S');
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace brix::gpki
