// Hostile page XML read nothing and connects nowhere: the probe below loads
// and canonicalises documents naming local files and URLs, and runs again
// under `strace -f -e trace=openat,open,connect`; the trace must show no
// open of the named files and no connect at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/Utf16.h"
#include "platform/xmldom/DomDocument.h"
#include "tests/testkit/RunCapture.h"
#include "xmldsig/XMLDSigC14N.h"

namespace {

// Carries the folder of the decoy files and also switches the probe on. It is set only while the
// traced child runs.
constexpr char kProbeEnv[] = "BRIX_XML_HOSTILE_DIR";

// Six documents that reach dir's decoy files or a loopback URL through an external general entity,
// a parameter entity, or an external DTD. dir is spliced in as it is, so the names match the paths
// in the trace.
std::vector<std::string> hostileDocs(const std::string& dir) {
  return {
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + dir + "/secret.txt\">]><a>&e;</a>",
      "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a [<!ENTITY e SYSTEM \"" + dir +
          "/secret.txt\">]>\n<a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + dir + "/secret.dtd\"> %p;]><a/>",
      "<!DOCTYPE a SYSTEM \"" + dir + "/secret.dtd\"><a/>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/x.dtd\"><a/>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"http://127.0.0.1:9/e.xml\">]><a>&e;</a>",
  };
}

// Runs only inside the traced child.
TEST(XmlHostileProbe, LoadAndCanonicalise) {
  // Without the variable the probe was started directly rather than under the tracing test, so it
  // skips.
  const char* dir = std::getenv(kProbeEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs under XmlHostileTrace";
  for (const std::string& doc : hostileDocs(dir)) {
    SCOPED_TRACE(doc);
    // Converted straight to UTF-16, bypassing the code-page layer.
    const std::u16string text = brix::utf8ToUtf16(doc);
    // Each document must fail to load into the DOM. Canonicalising it must return 5002 and leave
    // out null.
    EXPECT_FALSE(brix::xmldom::DomDocument::create().loadXML(text));
    int n = 0;
    char16_t* out = nullptr;
    EXPECT_EQ(XMLDSig_Canonicalize(52, text.c_str(), -1, 0, nullptr, nullptr, &n, &out), 5002);
    EXPECT_EQ(out, nullptr);
  }
  // Printed so the parent can tell that the probe really ran rather than being filtered out or
  // skipped.
  std::cout << "probe-ran\n";
}

// Writes decoy files, reruns this same binary under strace limited to the probe, then searches the
// whole trace for the decoy names and for any connect call.
TEST(XmlHostileTrace, NothingOpenedOrConnected) {
  // The trial run on `true` finds hosts where strace is installed but cannot attach.
  if (!brix::testkit::onPath("strace") ||
      brix::testkit::runCapture({"strace", "-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const char* runDir = std::getenv("BRIX_TEST_RUN_DIR");
  char cwd[PATH_MAX];
  const std::string dir = runDir != nullptr ? runDir : getcwd(cwd, sizeof cwd);
  std::ofstream(dir + "/secret.txt") << "secret";
  std::ofstream(dir + "/secret.dtd") << "<!ENTITY leak 'secret'>";
  char self[PATH_MAX];
  // Path of the running binary, so the traced child is this same build. readlink does not
  // NUL-terminate, so one byte is kept free for the NUL written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string log = dir + "/strace.log";
  // Set before starting strace so the child inherits it, and unset afterwards so this process's
  // own probe keeps skipping.
  setenv(kProbeEnv, dir.c_str(), 1);
  // LeakSanitizer cannot run under ptrace; the untraced run checks leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan != nullptr ? asan : "";
  // Appends detect_leaks=0 to any existing options with a ':' separator, so "halt_on_error=1"
  // becomes "halt_on_error=1:detect_leaks=0". The old value is put back once the child has exited.
  setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  const auto run = brix::testkit::runCapture({"strace", "-f", "-o", log, "-e", "trace=openat,open,connect", self,
                                              "--gtest_filter=XmlHostileProbe.*"});
  unsetenv(kProbeEnv);
  setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_NE(run.out.find("probe-ran"), std::string::npos) << run.out;
  std::ifstream in(log);
  std::stringstream trace;
  trace << in.rdbuf();
  const std::string t = trace.str();
  // An empty log would mean nothing was traced, which would let the absence checks below pass
  // without meaning.
  ASSERT_FALSE(t.empty());
  // Any mention of a decoy name fails the test, whether or not that open succeeded.
  EXPECT_EQ(t.find("secret.txt"), std::string::npos) << t;
  EXPECT_EQ(t.find("secret.dtd"), std::string::npos) << t;
  EXPECT_EQ(t.find("connect("), std::string::npos) << t;
}

}  // namespace
