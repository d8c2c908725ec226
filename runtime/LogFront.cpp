// The log front: setLog and the "[Normal]", "[Error]" and "[Warning]" lines.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/core/Folders.h"
#include "runtime/Tool.h"
#include "runtime/ToolText.h"
#include "runtime/ZQLog.h"

namespace brix::rt {
namespace {

// Off until setLog succeeds. While it is off, every frontLine call is dropped, but logText still
// writes.
std::atomic<bool> g_logOn{false};
// One setLog at a time: a second caller must not read the writer's "already
// enabled" answer as a failure and clear the flag the first one set.
std::mutex g_setLogLock;
// Guards g_prefix, which setLog writes and every log line reads.
std::mutex g_prefixLock;
char g_prefix[64] = "";
// Per thread, so only a nested report on the same thread is cut off and other threads still
// report.
thread_local bool t_reportingAllocFailure = false;
// Makes sure the refusal of the temp folder is logged once per process, however often setLog runs.
std::atomic<bool> g_tempRefusalLogged{false};

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Returns a copy so the lock isn't held while formatting and writing.
std::string prefix() {
  std::lock_guard<std::mutex> guard(g_prefixLock);
  return g_prefix;
}

// Formats into a new malloc block sized to fit; NULL on exhaustion.
char* formatNew(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* formatNew(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // A null buffer of size 0 only measures the text. The measuring pass uses a copy of the va_list
  // because a va_list can't be walked twice.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  char* out = nullptr;
  if (n >= 0) {
    out = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (out != nullptr) std::vsnprintf(out, static_cast<std::size_t>(n) + 1, format, args);
  }
  va_end(args);
  return out;
}

void frontLine(const char* kind, const char* message, const char* value) {
  if (!g_logOn.load()) return;
  const std::string pre = prefix();
  // The kind carries its own brackets, so with prefix "svc", logNormal("Log state: ", "Enable")
  // gives "[svc][Normal] Log state: Enable".
  char* head = formatNew("[%s]%s %s", pre.c_str(), kind, orEmpty(message));
  if (head == nullptr) {
    // This calls back into frontLine, and the thread-local flag in logAllocationFailure stops a
    // second round.
    logAllocationFailure(kToolSource, __LINE__);
    return;
  }
  writeZQLog(kLogDebug, 0, "%s%s", head, orEmpty(value));
  std::free(head);
}

}  // namespace

bool isLogOn() { return g_logOn.load(); }
void setLogOn(bool on) { g_logOn.store(on); }

// Writes even while the log is off, with no prefix or kind.
void logText(const char* message, const char* value) {
  writeZQLog(kLogDebug, 0, "%s%s", orEmpty(message), orEmpty(value));
}

void logNormal(const char* message, const char* value) { frontLine("[Normal]", message, value); }
void logError(const char* message, const char* value) { frontLine("[Error]", message, value); }
void logWarning(const char* message, const char* value) { frontLine("[Warning]", message, value); }

void logNormalNumber(const char* message, int number) {
  const std::string v = std::to_string(number);
  frontLine("[Normal]", message, v.c_str());
}
void logErrorNumber(const char* message, int number) {
  const std::string v = std::to_string(number);
  frontLine("[Error]", message, v.c_str());
}
void logWarningNumber(const char* message, int number) {
  const std::string v = std::to_string(number);
  frontLine("[Warning]", message, v.c_str());
}

void logNormalWide(const char* message, const char16_t* value) {
  // Checked early to skip the UTF-16 conversion when the line would be dropped anyway.
  if (!g_logOn.load()) return;
  const std::string v = detail::narrowOf(value);
  frontLine("[Normal]", message, v.c_str());
}

void logExist(const char* message, bool flag) {
  if (flag) {
    logNormal(message, "Exist");
  } else {
    logError(message, "Not Exist");
  }
}

void logChoice(const char* message, bool flag, const char* ifTrue, const char* ifFalse) {
  logNormal(message, flag ? ifTrue : ifFalse);
}

// Sent as a warning, so it is silent until the log is on.
void logNullParameter(const char* name, const char* file, int line) {
  char* text = formatNew("Parameter %s is null at %s %d", orEmpty(name), orEmpty(file), line);
  if (text == nullptr) {
    logAllocationFailure(kToolSource, __LINE__);
    return;
  }
  logWarning("", text);
  std::free(text);
}

void logAllocationFailure(const char* file, int line) {
  // A failure while reporting a failure is not reported again.
  if (t_reportingAllocFailure) return;
  t_reportingAllocFailure = true;
  logError("Memory allocate fail at file: ", file);
  logErrorNumber("Memory allocate fail at line: ", line);
  t_reportingAllocFailure = false;
}

bool setLog(const char* inputPrefixName) {
  std::lock_guard<std::mutex> serialise(g_setLogLock);
  // A second call while the log is on returns true and leaves the first prefix and ini choice in
  // place.
  if (g_logOn.load()) return true;
  if (inputPrefixName == nullptr) {
    logNullParameter("inputPrefixName", kToolSource, __LINE__);
    g_logOn.store(false);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(g_prefixLock);
    // The prefix is cut to 63 characters plus the terminating zero.
    copyToBuffer(g_prefix, sizeof g_prefix, inputPrefixName);
  }
  const std::string iniName = std::string(kLogProduct) + ".ini";

  struct Place {
    const char* note;
    std::string path;
  };
  // Searched in this order, and the first file that exists wins.
  const Place places[] = {
      {"Find log ini file in around: ", folders::programDir() + "/" + iniName},
      {"Find log ini file in Windows: ", folders::windowsDir() + "/" + iniName},
      {"Find log ini file in getUserPath temp: ", folders::userTempDir() + iniName},
  };
  // An ini in a temp folder that someone else owns or can write would
  // decide where this user's log goes: that folder is not searched.
  const bool tempPrivate = folders::isPrivateDir(folders::userTempDir());
  int rc = -1;
  bool found = false;
  for (const Place& p : places) {
    if (&p == &places[2]) {
      if (!tempPrivate) continue;
      logNormal("Start find log ini file in getUserPath temp: ", p.path.c_str());
    }
    // isFileExist also answers true when stat fails for reasons other than a missing path.
    if (isFileExist(detail::wideOf(p.path).get())) {
      logNormal(p.note, p.path.c_str());
      rc = initZQLog(kLogProduct, p.path.c_str());
      found = true;
      break;
    }
  }
  if (!found) {
    logNormal("Log search path: ", iniName.c_str());
    // With no ini found, the bare file name is handed to initZQLog.
    rc = initZQLog(kLogProduct, iniName.c_str());
    if (rc != 0) logErrorNumber("Init log error code: ", rc);
  }
  // Written straight to the log, so it doesn't depend on g_logOn.
  writeZQLog(kLogDebug, 0, "%s %d %s Compile Time : %s %s", kToolSource, __LINE__, "setLog", __DATE__, __TIME__);
  // The log turns on only when initZQLog returned 0.
  g_logOn.store(rc == 0);
  if (g_logOn.load()) logNormal("Log state: ", "Enable");
  // exchange marks the refusal as logged, so it is reported at most once. It appears only if the
  // log is on.
  if (!tempPrivate && !g_tempRefusalLogged.exchange(true)) {
    logError("User temp folder: ", "Not private, not used");
  }
  return g_logOn.load();
}

}  // namespace brix::rt
