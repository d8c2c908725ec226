#pragma once
// A program folder with stand-in adapter libraries under "Brix/", the
// session module started on it, and helpers that send requests through the
// dispatcher and read the answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Json.h"
#include "service/LumacrestSession.h"

namespace brix::service::testing {

namespace fs = std::filesystem;

inline constexpr char kGpkiAdapter[] = "BrixZQGPKICryptATLLMQAdapter";
inline constexpr char kWebAtmAdapter[] = "BrixZQWebATMLMQAdapter";
inline constexpr char kGpkiPathId[] = "712ABD3EF76D4A82B64EA429DC13076C";
inline constexpr char kPageOrigin[] = "https://bank.example.com";

using Answer = std::map<std::string, std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string runDir() {
  const char* d = std::getenv("BRIX_TEST_RUN_DIR");
  return d != nullptr ? d : fs::temp_directory_path().string();
}
inline std::string toolsDir() {
  const char* d = std::getenv("BRIX_TEST_TOOLS");
  return d != nullptr ? d : "";
}
inline std::string sharedDataDir() { return runDir() + "/data/BrixLumacrest"; }
inline std::string sessionCopy(int index, const std::string& comName = kGpkiAdapter) {
  return sharedDataDir() + "/Tempfile/Session_" + std::to_string(index) + "/" + comName + ".so";
}

inline std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// Sends one request (as the HTTP front would after parsing) and returns the
// answer's keys and texts; `sent` tells whether there was an answer at all.
inline Answer dispatch(const Fields& fields, const char* origin = kPageOrigin, bool* sent = nullptr) {
  std::string json = "{";
  for (const auto& [k, v] : fields) {
    if (json.size() > 1) json += ",";
    json += jsonQuote(k) + ":" + jsonQuote(v);
  }
  json += "}";
  rt::JsonMapPtr request(rt::parseJsonMap(json.c_str()));
  EXPECT_NE(request, nullptr) << json;
  rt::JsonMapPtr answer(handleLumacrestSession(request.get(), origin));
  if (sent != nullptr) *sent = answer != nullptr;
  Answer out;
  if (!answer) return out;
  for (int i = 0; i < answer->count; ++i) {
    const rt::JsonMapEntry& e = answer->entries[i];
    out[e.key] = e.text != nullptr ? e.text : "";
  }
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceTest : public ::testing::Test {
 protected:
  // Puts `library` (a file name in the tools folder) under Brix/ as both
  // adapters and starts the session module on that program folder.
  void startWith(const std::string& library) {
    program_ = runDir() + "/program";
    fs::remove_all(program_);
    fs::create_directories(program_ + "/Brix");
    for (const char* name : {kGpkiAdapter, kWebAtmAdapter}) {
      fs::copy_file(toolsDir() + "/" + library, program_ + "/Brix/" + name + ".so");
    }
    test::setProgramFolder(program_);
    initLumacrestSession();
  }
  void SetUp() override {
    record_ = runDir() + "/adapter-record.txt";
    fs::remove(record_);
    ::setenv("BRIX_FAKE_ADAPTER_RECORD", record_.c_str(), 1);
    ::unsetenv("BRIX_FAKE_ADAPTER_UNLOCK");
    ::unsetenv("BRIX_FAKE_ADAPTER_VERSION");
    startWith("brix_fake_adapter_full.so");
    // Sessions age only as a test moves the clock.
    test::stopSessionClock();
  }
  void TearDown() override { releaseAllAdapters(); }

  // A new session by echo; its generated id.
  std::string newSession(const std::string& comName = kGpkiAdapter) {
    Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", comName},
                         {"minServerVersion", "1.0.22.0804"}});
    EXPECT_EQ(a["result"], "0");
    return a["SessionID"];
  }
  Answer call(const std::string& session, const std::string& function, Fields extra = {}) {
    extra.insert(extra.begin(), {{"SessionId", session}, {"FunctionName", function}});
    return dispatch(extra);
  }

  std::string program_;
  std::string record_;
};

}  // namespace brix::service::testing
