#pragma once
// Loading adapter libraries the way the service does (a copy per session,
// dlopen, the two exports by name) against the scripted test component
// registered in the run's registry, with logging on into the run folder.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define BRIX_HAVE_LSAN 1
#endif

#include "adapters/AdapterExports.h"
#include "platform/ole/Bstr.h"
#include "runtime/Json.h"
#include "tests/testkit/RunProgram.h"
#include "tests/tools/test_component/TestComponentProtocol.h"

extern char** environ;

namespace brix::adapter::test {

namespace fs = std::filesystem;
namespace tc = brix::testcomponent;

inline constexpr const char* kGpkiAdapter = "BrixZQGPKICryptATLLMQAdapter";
inline constexpr const char* kWebAtmAdapter = "BrixZQWebATMLMQAdapter";

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
inline std::string runDir() { return env("BRIX_TEST_RUN_DIR"); }
inline std::string recordPath() { return runDir() + "/component.record"; }
inline std::string scriptPath() { return runDir() + "/component.script"; }

using testkit::runProgram;
using testkit::writeFile;

// Registers the test component and switches adapter logging on (level 5,
// into the run folder). Once per test program.
inline void prepareRun() {
  ::setenv(tc::kRecordEnv, recordPath().c_str(), 1);
  ::setenv(tc::kScriptEnv, scriptPath().c_str(), 1);
  ASSERT_EQ(runProgram({env("BRIX_PROGRAM_DIR") + "/brix-regsvr",
                        env("BRIX_TEST_TOOLS") + "/brix_test_component.so"}),
            0);
  writeFile(env("BRIX_WINDOWS_DIR") + "/BrixLumacrest.ini",
            "[BrixLumacrest]\nLog File=" + runDir() + "/adapter.log\nLog Level=5\n");
}

// Every adapter log line written so far.
inline std::string readLog() {
  std::string all;
  for (const auto& e : fs::directory_iterator(runDir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("adapter_", 0) != 0) continue;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// Whether the process lost memory so far (always false without the leak
// checker).
inline bool leaksFound() {
#ifdef BRIX_HAVE_LSAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// One session's copy of an adapter library, loaded.
class LoadedAdapter {
 public:
  LoadedAdapter(const std::string& library, const std::string& session) {
    const fs::path dir = fs::path(runDir()) / "sessions" / session;
    fs::create_directories(dir);
    path_ = (dir / (library + ".so")).string();
    fs::copy_file(env("BRIX_PROGRAM_DIR") + "/Brix/" + library + ".so", path_,
                  fs::copy_options::overwrite_existing);
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    if (handle_ != nullptr) {
      callJsonMapMethod_ =
          reinterpret_cast<CallJsonMapMethodFn>(::dlsym(handle_, kCallJsonMapMethodName));
      callMethod_ = reinterpret_cast<CallMethodFn>(::dlsym(handle_, kCallMethodName));
    }
    EXPECT_TRUE(callJsonMapMethod_ != nullptr && callMethod_ != nullptr);
  }
  LoadedAdapter(const LoadedAdapter&) = delete;
  LoadedAdapter& operator=(const LoadedAdapter&) = delete;
  ~LoadedAdapter() { unload(); }

  bool ready() const { return callJsonMapMethod_ != nullptr && callMethod_ != nullptr; }

  // callMethod with a JSON text.
  std::string call(const std::string& json) { return text(callMethod_(json.c_str())); }
  const char* rawCall(const char* json) { return callMethod_(json); }
  // callJsonMapMethod with the map parsed from `json`, as the service calls.
  std::string callMap(const std::string& json, const char* functionName) {
    const rt::JsonMapPtr map(rt::parseJsonMap(json.c_str()));
    EXPECT_NE(map, nullptr) << json;
    return text(callJsonMapMethod_(map.get(), functionName));
  }
  const char* rawCallMap(const rt::JsonMap* map, const char* functionName) {
    return callJsonMapMethod_(map, functionName);
  }

  // Release (-3) then unload, as the service does at the end of a session.
  std::string release() {
    return call(R"({"FunctionName":"Lumacrest_Release","LumacrestFunctionIndex":"-3"})");
  }
  bool unload() {
    if (handle_ == nullptr) return true;
    const int rc = ::dlclose(handle_);
    handle_ = nullptr;
    callJsonMapMethod_ = nullptr;
    callMethod_ = nullptr;
    return rc == 0;
  }
  // Whether the copy is still mapped into the process.
  bool stillLoaded() const {
    void* h = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    ::dlclose(h);
    return true;
  }

 private:
  static std::string text(const char* r) { return r != nullptr ? r : "<NULL>"; }
  std::string path_;
  void* handle_ = nullptr;
  CallJsonMapMethodFn callJsonMapMethod_ = nullptr;
  CallMethodFn callMethod_ = nullptr;
};

// Every BSTR freed while it watches, with whether it had been zeroed.
class FreedTexts {
 public:
  FreedTexts() : id_(ole::addBstrFreeObserver(&FreedTexts::seen, this)) {}
  FreedTexts(const FreedTexts&) = delete;
  FreedTexts& operator=(const FreedTexts&) = delete;
  ~FreedTexts() { ole::removeBstrFreeObserver(id_); }
  std::vector<bool> zeroed;

 private:
  static void seen(void* self, const ole::OLECHAR*, ole::UINT, bool allZero) {
    static_cast<FreedTexts*>(self)->zeroed.push_back(allZero);
  }
  int id_;
};

class AdapterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { prepareRun(); }
  void SetUp() override {
    writeFile(recordPath(), "");
    writeFile(scriptPath(), "");
  }
};

}  // namespace brix::adapter::test
