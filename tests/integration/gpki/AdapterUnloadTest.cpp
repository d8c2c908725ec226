// Sessions' copies of the GPKI adapter released and unloaded, as the service
// does at a session's end, while other sessions' token calls load and leave
// a PKCS#11 module in every call (each names a module file of its own): the
// unload runs under the loader's lock, and a token step that loads a module
// needs that lock, so no component work may wait for the token there. No
// token step ever misses its turn, and every call answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Folders.h"
#include "tests/integration/adapters/AdapterFixture.h"

namespace brix::adapter::test {
namespace {

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr int kLoopers = 3;
constexpr int kUnloads = 20;

std::string call(LoadedAdapter& a, const std::string& function, const std::string& index,
                 const std::string& args = "") {
  return a.call(R"({"FunctionName":")" + function + R"(","LumacrestFunctionIndex":")" + index + "\"" +
                (args.empty() ? "" : "," + args) + "}");
}
std::string lastError(LoadedAdapter& a) { return call(a, "get_lastError", "0"); }
std::string enumCerts(LoadedAdapter& a) {
  call(a, "GPKI_EnumCertsToString", "20", R"("iFlags":"0")");
  return lastError(a);
}

std::string componentLog() {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(runDir() + "/log")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

class AdapterUnload : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A copy of the SoftHSM fixture token, the module under a name of the
    // built-in list, the component registered, its log in the run folder.
    const std::string mine = runDir() + "/softhsm";
    fs::create_directories(mine);
    fs::copy(env("BRIX_SOFTHSM_FIXTURE") + "/tokens", mine + "/tokens", fs::copy_options::recursive);
    std::ofstream(mine + "/softhsm2.conf") << "directories.tokendir = " << mine << "/tokens\n"
                                           << "objectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (mine + "/softhsm2.conf").c_str(), 1);
    const std::string modules = folders::moduleDir();
    fs::create_directories(modules);
    for (const std::string name : {"HiCOSPKCS11.so", "Loop0.so", "Loop1.so", "Loop2.so"}) {
      fs::copy_file(kSoftHsm, modules + "/" + name, fs::copy_options::overwrite_existing);
      fs::permissions(modules + "/" + name, fs::perms(0755));
    }
    const std::string windows = folders::windowsDir();
    fs::create_directories(windows);
    fs::create_directories(runDir() + "/log");
    std::ofstream(windows + "/ZQLog.ini") << "[CBrixZQGPKICryptLMQ]\nLog File=" << runDir()
                                          << "/log/ZQLog.log\nLog Level=5\n";
    ASSERT_EQ(0, runProgram({env("BRIX_PROGRAM_DIR") + "/brix-regsvr",
                             env("BRIX_PROGRAM_DIR") + "/BrixZQGPKICryptATLLMQ.so"}));
    // A step that missed its turn would say so in the log well before the
    // test's time runs out.
    ::setenv("BRIX_GPKI_MUTEX_WAIT_MS", "20000", 1);
  }
};

TEST_F(AdapterUnload, SessionsUnloadWhileOtherSessionsStepsLoadAModule) {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::string> failures[kLoopers];
  std::vector<std::thread> loopers;
  for (int i = 0; i < kLoopers; ++i) {
    loopers.emplace_back([&, i] {
      LoadedAdapter a(kGpkiAdapter, "loop" + std::to_string(i));
      // The session's own module file: its calls load it and leave it.
      call(a, "GPKI_SetPKCS11Driver", "35", "\"bPath\":\"Loop" + std::to_string(i) + ".so\"");
      if (lastError(a) != "0") failures[i].push_back("driver " + lastError(a));
      while (!stop) {
        const std::string status = enumCerts(a);
        if (status != "0") failures[i].push_back(status);
        ++calls;
      }
      a.release();
    });
  }
  for (int r = 0; r < kUnloads; ++r) {
    SCOPED_TRACE(r);
    LoadedAdapter gone(kGpkiAdapter, "gone" + std::to_string(r));
    EXPECT_EQ("0", enumCerts(gone));
    EXPECT_EQ("", gone.release());
    EXPECT_TRUE(gone.unload());
    EXPECT_FALSE(gone.stillLoaded());
  }
  stop = true;
  for (std::thread& t : loopers) t.join();
  EXPECT_GT(calls.load(), kLoopers);
  for (int i = 0; i < kLoopers; ++i) EXPECT_TRUE(failures[i].empty()) << "looper " << i << ": " << failures[i].front();
  const std::string log = componentLog();
  EXPECT_EQ(std::string::npos, log.find("not had within its wait")) << "a token step missed its turn";
}

}  // namespace
}  // namespace brix::adapter::test
