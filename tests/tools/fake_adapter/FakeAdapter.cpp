// A stand-in adapter library for the service's tests. It answers the three
// system functions and a few test functions; its behaviour is set through
// the environment, read at every call:
//   BRIX_FAKE_ADAPTER_UNLOCK   answer of Lumacrest_Unlock (default "0")
//   BRIX_FAKE_ADAPTER_VERSION  answer of Lumacrest_GetVersion (default
//                              "1,0,19,1022"; "-" for an empty answer)
//   BRIX_FAKE_ADAPTER_RECORD   file to which every call appends a line
//                              "<instance> <function> [url]"
// Functions: "Count" answers how often this loaded instance counted (each
// session copy has its own), "Instance" the instance's address tag, "Wait"
// returns once the file named by "gate" exists (5 s at most), "Lines"
// answers "a\nb", "Site" the site the service named for the call,
// "OpenGate" tells the service that the page opened this session's gate
// (as a component's right challenge answer to values of the user's own
// does) and answers "0", "OpenGateBuiltIn" the same with the built-in
// values; any other
// function answers "called:<name>:<data>". "Wait" records "Wait-end" as it
// returns, and waits a minute at most: only a test that forgot its gate
// meets that bound.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core/CallingPage.h"
#include "runtime/Json.h"

namespace {

using brix::rt::JsonMap;

std::string g_result;
int g_count = 0;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string value(const JsonMap* map, const char* key) {
  brix::rt::Text t = brix::rt::getJsonMapValue(map, key);
  return t ? t.get() : "";
}

std::string instanceTag() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(&g_count));
  return buf;
}

void record(const std::string& line) {
  const std::string path = env("BRIX_FAKE_ADAPTER_RECORD", "");
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s %s\n", instanceTag().c_str(), line.c_str());
    std::fclose(f);
  }
}

const char* dispatch(const JsonMap* map, const std::string& name) {
  const std::string index = value(map, "LumacrestFunctionIndex");
  record(name + (index == "-2" ? " " + value(map, "url") : std::string()));
  if (index == "-2" || name == "Lumacrest_Unlock") {
    g_result = env("BRIX_FAKE_ADAPTER_UNLOCK", "0");
  } else if (index == "-1" || name == "Lumacrest_GetVersion") {
    g_result = env("BRIX_FAKE_ADAPTER_VERSION", "1,0,19,1022");
    if (g_result == "-") g_result.clear();
  } else if (index == "-3" || name == "Lumacrest_Release") {
    g_result.clear();
  } else if (name == "Count") {
    g_result = std::to_string(++g_count);
  } else if (name == "Instance") {
    g_result = instanceTag();
  } else if (name == "Site") {
    g_result = brix::callingPageSite();
  } else if (name == "OpenGate" || name == "OpenGateBuiltIn") {
    brix::noteCallingPageOpenedGate(name == "OpenGateBuiltIn");
    g_result = "0";
  } else if (name == "Lines") {
    g_result = "a\nb";
  } else if (name == "Wait") {
    const std::string gate = value(map, "gate");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(gate.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    record("Wait-end");
    g_result = "0";
  } else {
    g_result = "called:" + name + ":" + value(map, "data");
  }
  return g_result.c_str();
}

}  // namespace

extern "C" {

#ifndef FAKE_ADAPTER_STRING_ONLY
__attribute__((visibility("default"))) const char* callJsonMapMethod(JsonMap* map,
                                                                     const char* functionName) {
  if (map == nullptr || functionName == nullptr) return "";
  return dispatch(map, functionName);
}
#endif

__attribute__((visibility("default"))) const char* callMethod(const char* json) {
  brix::rt::JsonMapPtr map(brix::rt::parseJsonMap(json));
  if (!map) {
    g_result = "61005";
    return g_result.c_str();
  }
  return dispatch(map.get(), "json:" + value(map.get(), "FunctionName"));
}

}  // extern "C"
