// A session's kept worker after a large document: once idle it is taken
// out, trims its heap and is stopped and kept again; it stays the session's
// and the session's next large document, laid out over the pages the trim
// gave back, digests as the first did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/gpki/HeldWorkerCalls.h"
#include "tests/testkit/ProcessTree.h"
#include "tests/testkit/WaitFor.h"

namespace brix::gpki {
namespace {

struct WorkerState {
  char state = 0;           // as /proc/<pid>/stat shows it: 'T' while stopped
  long long switches = -1;  // voluntary and not: each wake-up counts
};

WorkerState stateOf(pid_t pid) {
  WorkerState s;
  const std::string stat = testkit::procText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return s;
  s.state = stat[close + 2];
  const std::string status = testkit::procText("/proc/" + std::to_string(pid) + "/status");
  s.switches = 0;
  for (const char* field : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
    const auto at = status.find(field);
    if (at != std::string::npos) s.switches += std::atoll(status.c_str() + at + std::strlen(field));
  }
  return s;
}

// The content workers below this process that are stopped: kept ones.
std::vector<pid_t> stoppedWorkers() {
  std::vector<pid_t> stopped;
  for (const auto& [pid, name] : testkit::processesBelow(::getpid())) {
    if (name.rfind("BrixContentWork", 0) == 0 && stateOf(pid).state == 'T') stopped.push_back(pid);
  }
  return stopped;
}

// The held template with items before it, about `bytes` long.
std::string order(std::size_t bytes) {
  const std::string held = kHeldTemplate;
  const std::size_t at = held.find("<Order>") + 7;
  std::string items;
  for (int i = 0; items.size() + held.size() < bytes; ++i)
    items += "<Item no=\"" + std::to_string(i) + "\"><Amount>" + std::to_string(i * 7) + "</Amount></Item>\n";
  return held.substr(0, at) + items + held.substr(at);
}

// The template's digest in the session's worker; its answer, or "" when
// the call failed.
std::string digest(const std::string& document) {
  wire::Message request;
  request.kind = wire::Kind::Xml;
  request.addNumber(static_cast<int>(XmlEngineFlow::Calc));
  request.add("sig1");
  request.add(document);
  request.addNumber(0);
  request.add("");
  SecretBuffer result;
  if (runInWorker(request, 5080, "XML template", nullptr, result) != 0) return {};
  return std::string(result.view());
}

TEST(KeptWorkerTrim, ATrimmedWorkerStaysTheSessionsAndDigestsItsNextLargeDocument) {
  const CallingPage page("https://bank.example");
  SessionWorker session;
  const SessionWorkerScope scope(session);
  // Large enough that the worker grows past the trim's threshold, small
  // enough that it is kept (a sanitizer build's worker grows more).
  const std::string document = order(std::size_t{256} << 10);
  const std::string first = digest(document);
  ASSERT_FALSE(first.empty());
  const std::vector<pid_t> kept = stoppedWorkers();
  ASSERT_EQ(kept.size(), 1u);
  const pid_t worker = kept[0];
  const WorkerState before = stateOf(worker);
  ASSERT_EQ(before.state, 'T');
  // The trim runs it (it wakes for its request and waits for the next)
  // and stops it again; the wait's deadline only bounds a broken run.
  WorkerState after = before;
  (void)testkit::waitFor(
      [&] {
        after = stateOf(worker);
        return after.switches != before.switches && after.state == 'T';
      },
      std::chrono::milliseconds(kIdleTrimMs) + std::chrono::seconds(30));
  ASSERT_NE(after.switches, before.switches) << "the kept worker was never trimmed";
  ASSERT_EQ(after.state, 'T') << "the trimmed worker was not stopped again";
  // Still the session's, and its next call, in it, digests as the first.
  // (Whether it is kept after that call is the keep bound's: a sanitizer
  // build's worker holds what its quarantine keeps and may be replaced.)
  ASSERT_EQ(stoppedWorkers(), std::vector<pid_t>{worker});
  EXPECT_EQ(digest(document), first);
  EXPECT_FALSE(digest(order(1024)).empty());
}

}  // namespace
}  // namespace brix::gpki
