// The session store and the request dispatcher.
#include "service/LumacrestSession.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "adapters/AdapterExports.h"
#include "adapters/AdapterResult.h"
#include "platform/core/AsciiCase.h"
#include "platform/core/CallingPage.h"
#include "platform/core/ErrnoText.h"
#include "platform/core/Folders.h"
#include "platform/core/GateAnswerLimit.h"
#include "platform/core/Publish.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "runtime/Tool.h"
#include "service/AdapterLibrary.h"
#include "service/LumacrestQueue.h"
#include "service/LumacrestValue.h"
#include "service/CallTurn.h"
#include "service/SessionCalls.h"
#include "service/SessionOrder.h"
#include "service/SessionStamps.h"
#include "service/SiteCache.h"
#include "service/TopUI.h"
#include "service/WaitingRequests.h"

namespace brix::service {
namespace {

constexpr const char* kSource = "LumacrestSession";
constexpr char kVersionFileName[] = "BrixLumacrestMainVersion";
constexpr char kVersionFileText[] = "Lumacrest version=1.0.22.0804";

constexpr int kPathRefused = 61009;
constexpr int kServerVersionRefused = 61203;
constexpr int kLibVersionRefused = 61204;
constexpr int kAdapterNotLoaded = 61902;
constexpr int kNoCallEntry = 61906;

constexpr std::size_t kSessionIdSize = 64;
constexpr std::size_t kFunctionNameSize = 512;
constexpr std::size_t kPathIdSize = 512;
constexpr std::size_t kVersionSize = 64;

using adapter::CallJsonMapMethodFn;
using adapter::CallMethodFn;

struct LumacrestSessionSlot {
  rt::Text sessionId;  // NULL or empty: the slot is free
  rt::Text adapterName;
  rt::Text adapterVersion;
  rt::Text installerVersion;
  std::string libraryPath;
  bool isSessionCopy = false;
  // A session copy is loaded through its descriptor, kept open while the
  // copy is loaded; loadName is the name the loader knows it by.
  int copyFd = -1;
  std::string loadName;
  void* module = nullptr;
  CallMethodFn callMethod = nullptr;
  CallJsonMapMethodFn callJsonMapMethod = nullptr;
  std::int32_t browserMode = 0;
  std::int64_t initTime = 0;
  // The service drew the id; only such ids may be found inside a longer
  // SessionId text. A page-chosen id must be sent back exactly.
  bool generatedId = false;
  // The origin of the page that created the session: only that origin
  // reaches it. Another page that learns the id gets a session of its own.
  std::string origin;
  // The origin's site, by which full slots are shared.
  std::string site;
};

LumacrestSessionSlot g_slots[kSessionSlotCount];
std::string g_sharedDataDir;
// False when the data folder or a session folder failed its check: then no
// copy is made, and sessions load the installed library.
bool g_sessionFoldersPrivate = false;
// Set by releaseAllAdapters until the next initLumacrestSession: a request
// that waited for a session's call finds the table released.
bool g_finalReleased = false;
// Set by beginFinal until the next initLumacrestSession: no request is
// dispatched and no call begins.
bool g_finalBegan = false;
std::string g_programDir;
std::string g_programDirOverride;
// Origins seen lately and their sites; it has a lock of its own.
constexpr std::size_t kSitesCached = 1024;
SiteCache g_siteCache(kSitesCached);

bool isOccupied(const LumacrestSessionSlot& s) { return s.sessionId && *s.sessionId != '\0'; }

bool validIndex(int index) { return index >= 0 && index < kSessionSlotCount; }

// Functions whose answers are decrypted data: their result is never logged.
constexpr std::string_view kSecretResultFunctions[] = {"GPKI_Decrypt", "GPKI_DecryptEx",
                                                       "GPKI_RSADecrypt"};

bool isSecretResultFunction(const char* name) {
  for (std::string_view f : kSecretResultFunctions) {
    if (asciiCaseEqual(name, f)) return true;
  }
  return false;
}

bool isFunction(const char* name, const char* builtIn) { return asciiCaseEqual(name, builtIn); }

// The JSON text of a map built in code, for a library that only has
// callMethod (such maps have no source text).
std::string jsonTextOf(const rt::JsonMap* map) {
  auto quote = [](std::string& out, const char* s) {
    out.push_back('"');
    for (const char* p = s != nullptr ? s : ""; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('"');
  };
  std::string out = "{";
  for (int i = 0; i < map->count; ++i) {
    if (i > 0) out.push_back(',');
    quote(out, map->entries[i].key);
    out.push_back(':');
    quote(out, map->entries[i].text);
  }
  out.push_back('}');
  return out;
}

// Calls one of the adapter's system functions (unlock, version, release)
// through the bound entry. `called` is false when no entry is bound or the
// map can't be built.
const char* callSystemFunction(LumacrestSessionSlot& s, const char* name, const char* index,
                               const char* url, bool* called) {
  *called = false;
  rt::JsonMapPtr map(rt::newJsonMap());
  if (!map || rt::setJsonMapValue(map.get(), "functionname", name) != 0 ||
      (url != nullptr && rt::setJsonMapValue(map.get(), "url", url) != 0) ||
      rt::setJsonMapValue(map.get(), "AdapterJsonKeyCheck", "true") != 0 ||
      rt::setJsonMapValue(map.get(), "LumacrestFunctionIndex", index) != 0) {
    rt::logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  if (s.callJsonMapMethod != nullptr) {
    *called = true;
    return s.callJsonMapMethod(map.get(), name);
  }
  if (s.callMethod != nullptr) {
    *called = true;
    const std::string text = jsonTextOf(map.get());
    return s.callMethod(text.c_str());
  }
  return nullptr;
}

void releaseSlot(int index) {
  if (!validIndex(index)) return;
  LumacrestSessionSlot& s = g_slots[index];
  if (!s.sessionId) return;
  s.browserMode = 0;
  rt::logNormal("Release Session id: ", s.sessionId.get());
  s.sessionId.reset();
  s.generatedId = false;
  s.origin.clear();
  s.site.clear();
  rt::logNormal("Release AdapterName: ", s.adapterName.get());
  s.adapterName.reset();
  rt::logNormal("Release Adapter Version: ", s.adapterVersion.get());
  s.adapterVersion.reset();
  rt::logNormal("Release Installer Version: ", s.installerVersion.get());
  s.installerVersion.reset();

  if (s.module != nullptr) {
    bool called = false;
    callSystemFunction(s, "Lumacrest_Release", "-3", nullptr, &called);
    if (!called && (s.callJsonMapMethod != nullptr || s.callMethod != nullptr)) {
      // The request could not be built: the adapter was not told, so it must
      // not be unloaded under it. The slot is free already.
      return;
    }
  }
  s.callJsonMapMethod = nullptr;
  s.callMethod = nullptr;
  s.initTime = 0;
  void* module = s.module;
  s.module = nullptr;

  bool released = true;
  if (module != nullptr) {
    released = unloadAdapterLibrary(module, s.isSessionCopy ? s.loadName : s.libraryPath, s.isSessionCopy);
  } else {
    rt::logWarning("FreeLibrary: ", "NULL");
  }
  if (released) {
    rt::logNormal("Release adapter state: ", "Success");
  } else {
    rt::logWarning("Release adapter state: ", "Fail");
  }
  if (s.isSessionCopy && !s.libraryPath.empty()) {
    // A copy that stays loaded keeps its file: the loader finds objects by
    // path, so a new copy under the same name would hand the slot's next
    // session this instance. With the file in place the next copy fails and
    // that session loads the installed library instead.
    if (!released) {
      rt::logWarning("Delete adapter state: ", "Fail");
    } else if (::unlink(s.libraryPath.c_str()) == 0) {
      rt::logNormal("Delete adapter state: ", "Success");
    } else {
      rt::logWarning("Delete adapter state: ", "Fail");
    }
  }
  // A copy that stays loaded keeps its descriptor too: its number names it.
  if (released && s.copyFd >= 0) ::close(s.copyFd);
  s.copyFd = -1;
  s.loadName.clear();
  s.libraryPath.clear();
  s.isSessionCopy = false;
}

void releaseAndUnstamp(int index) {
  rt::logNormalNumber("Release session index: ", index);
  releaseSlot(index);
  clearSessionStamp(index);
  // Requests parked for it find it gone.
  waitingRequests().wakeNext(index);
}

// Frees the answer and replaces it by a map holding only "result".
rt::JsonMap* resetAnswer(rt::JsonMap* answer, const char* result, int line) {
  rt::logNormal("reset Lumacrest Json at file: ", kSource);
  rt::logNormalNumber("reset Lumacrest Json at line: ", line);
  rt::freeJsonMap(answer);
  rt::JsonMap* fresh = rt::newJsonMap();
  if (fresh == nullptr) {
    rt::logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  rt::setJsonMapValue(fresh, "result", result);
  return fresh;
}

rt::JsonMap* resetAnswer(rt::JsonMap* answer, int code, int line) {
  return resetAnswer(answer, std::to_string(code).c_str(), line);
}

int findSession(const char* requested, const char* origin) {
  for (int i = 0; i < kSessionSlotCount; ++i) {
    const LumacrestSessionSlot& s = g_slots[i];
    if (!s.sessionId || s.origin != origin) continue;
    const char* id = s.sessionId.get();
    if (s.generatedId ? std::strstr(requested, id) != nullptr : std::strcmp(requested, id) == 0) {
      return i;
    }
  }
  return -1;
}

bool isGeneratedIdTaken(const char* id) {
  for (int i = 0; i < kSessionSlotCount; ++i) {
    if (isOccupied(g_slots[i]) && std::strcmp(g_slots[i].sessionId.get(), id) == 0) {
      rt::logNormalNumber("Session id collision index: ", i);
      return true;
    }
  }
  return false;
}

// The place of a new session of `site` for the adapter `comName`
// (service/SessionOrder.h).
Place placeFor(const std::string& site, const char* comName) {
  const GateAnswerLimit& limit = gateAnswerLimit();
  const Opening opening{site, comName, limit.answeredRightAnywhere(site), sessionClockMs(), sessionLifeMs()};
  SlotShare shares[kSessionSlotCount];
  for (int i = 0; i < kSessionSlotCount; ++i) {
    const LumacrestSessionSlot& s = g_slots[i];
    if (!isOccupied(s)) continue;
    const bool inCall = sessionCalls().inCall(i);
    shares[i] = SlotShare{true,
                          s.site,
                          s.adapterName ? std::string_view(s.adapterName.get()) : std::string_view(),
                          limit.answeredRightAnywhere(s.site),
                          sessionStamp(i),
                          inCall ? std::max(sessionLastUsedMs(i), opening.nowMs) : sessionLastUsedMs(i),
                          sessionCreatedMs(i),
                          sessionHoldsPlace(i),
                          sessionGateOpened(i),
                          inCall};
  }
  return placeForNewSession(shares, kSessionSlotCount, opening);
}

// The sites' standing as the value store asks for it: kept for a right
// answer with the user's own values.
class SessionSiteStanding final : public ValueSiteStanding {
 public:
  bool kept(const std::string& site) const override { return gateAnswerLimit().answeredRightAnywhere(site); }
};

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void writeVersionFile() {
  if (g_sharedDataDir.empty()) {
    rt::logWarning("Write Lumacrest version: ", "no data folder");
    return;
  }
  const std::string path = g_sharedDataDir + kPathSep + kVersionFileName;
  if (const int err = publish::replaceFile(path, kVersionFileText, 0644); err != 0)
    rt::logWarning("Write Lumacrest version: ", (path + ": " + errnoText(err)).c_str());
}

// An adapter that could not create its component answers every call with
// 61905; the user who started the program is told once per adapter, since
// the usual cause (components not registered) is a step of the install.
void noticeComponentNotCreated(const char* adapterName, const char* result) {
  if (std::strcmp(result, adapter::kComponentNotCreated) != 0) return;
  static std::mutex lock;
  static std::set<std::string> told;
  const std::string name = adapterName != nullptr ? adapterName : "";
  std::lock_guard<std::mutex> guard(lock);
  if (!told.insert(name).second) return;
  std::fprintf(stderr,
               "BrixLumacrest: the component of %s could not be created: it is not registered in %s "
               "(brix-register does that after an install) or it does not load; its calls answer %s\n",
               name.c_str(), folders::registryDir(true).c_str(), adapter::kComponentNotCreated);
}

// The session created first of those not in a call; -1 for none.
int oldestSessionOutOfCall() {
  int oldest = -1;
  for (int i = 0; i < kSessionSlotCount; ++i) {
    if (sessionStamp(i) == kNoStamp || sessionCalls().inCall(i)) continue;
    if (oldest < 0 || sessionStamp(i) < sessionStamp(oldest)) oldest = i;
  }
  return oldest;
}

// The session of slot `index` is still the one stamped `stamp`, and calls
// may begin: the final function did not begin.
bool mayBegin(int index, std::uint64_t stamp) {
  return !g_finalBegan && !g_finalReleased && sessionStamp(index) == stamp && isOccupied(g_slots[index]);
}

// A call handed on ends, begun or not: its session is free, and its next
// parked request is woken.
void endCall(int index, std::uint64_t stamp, bool begun) {
  sessionCalls().end(index, stamp, begun);
  waitingRequests().wakeNext(index);
}

// The answer of a call that did not begin: its session gave way meanwhile
// (the page may try again), or none at the end.
rt::JsonMap* notBegun(rt::JsonMap* answer) {
  if (g_finalBegan || g_finalReleased) {
    rt::logWarning("The final function began: no call begins", "");
    rt::freeJsonMap(answer);
    return nullptr;
  }
  rt::logWarning("The session gave way before its call began: ", "Reject");
  return resetAnswer(answer, kResultNoSessionPlace, __LINE__);
}

// The function call through the session's adapter, with the window watcher
// around it when the page asks for it.
// Under the dispatcher's lock, for a call queued (SessionCalls::queue) for
// the session stamped `stamp`: it ends here, begun or not.
rt::JsonMap* callAdapter(rt::JsonMap* answer, int index, std::uint64_t stamp, const rt::JsonMap* request,
                         const char* functionName) {
  if (!mayBegin(index, stamp)) {
    endCall(index, stamp, false);
    return notBegun(answer);
  }
  LumacrestSessionSlot& s = g_slots[index];
  struct WatchScope {
    bool started = false;
    // The watcher is stopped and joined on every way out of the call.
    ~WatchScope() {
      if (started) stopTopUI();
    }
  } watch;
  if (rt::isJsonMapTrue(request, "topuidetect")) {
    rt::logNormal("Set top component UI: ", "Enable");
    startTopUI(static_cast<std::int32_t>(::getpid()), false);
    watch.started = true;
  } else if (rt::isJsonMapTrue(request, "topuialldetect")) {
    rt::logNormal("Set top all system UI: ", "Enable");
    startTopUI(static_cast<std::int32_t>(::getpid()), true);
    watch.started = true;
  }

  if (s.callJsonMapMethod == nullptr && s.callMethod == nullptr) {
    endCall(index, stamp, false);
    releaseAndUnstamp(index);
    return resetAnswer(answer, kNoCallEntry, __LINE__);
  }
  // The call itself runs outside the dispatcher's lock. While it waits for
  // its component's turn it is queued only: its session may give way, and
  // the final function may begin. Once it has the turn it begins, its
  // session in a call (SessionCalls.h), so nothing releases it under the
  // call. The answer is copied before the component's turn passes on: the
  // adapter keeps it in a buffer of its own.
  std::string resultText;
  bool begun = false;
  {
    const std::string adapterName = s.adapterName ? s.adapterName.get() : "";
    const DispatchLock::Outside outside(dispatchLock());
    const CallTurn turn(adapterName);
    {
      std::lock_guard begin(dispatchLock());
      begun = mayBegin(index, stamp);
      if (begun) sessionCalls().begin(index);
    }
    const char* result = nullptr;
    if (!begun) {
      // Nothing of it runs.
    } else if (s.callJsonMapMethod != nullptr) {
      result = s.callJsonMapMethod(request, functionName);
    } else {
      // A map whose text was dropped (an internal key removed) is written out again.
      const std::string text = request->source != nullptr ? std::string() : jsonTextOf(request);
      result = s.callMethod(request->source != nullptr ? request->source : text.c_str());
    }
    if (result != nullptr) resultText = result;
  }
  struct WipeResult {
    std::string& text;
    ~WipeResult() {
      if (!text.empty()) secureZero(text.data(), text.size());
    }
  } wipeResult{resultText};
  endCall(index, stamp, begun);
  if (!begun) return notBegun(answer);
  if (watch.started) {
    stopTopUI();
    watch.started = false;
  }
  // A call that waited for the user (a PIN) counts as use at its end.
  noteSessionUsed(index);

  const char* text = resultText.c_str();
  noticeComponentNotCreated(s.adapterName.get(), text);
  const bool hide = rt::isJsonMapTrue(request, "hide_result") || isSecretResultFunction(functionName);
  const char* head = std::strchr(text, '\n') != nullptr ? " Component result:\n" : " Component result: ";
  if (hide) {
    rt::logText(head, std::string(std::strlen(text), '*').c_str());
  } else {
    rt::logText(head, text);
  }
  rt::setJsonMapValue(answer, "result", text);
  return answer;
}

// The page's lowest acceptable version against the real one: equal or lower
// passes; higher, empty or of another shape fails.
bool meetsMinimum(const char* what, const char* minimum, const char* real) {
  const std::string kind(what);
  rt::logWarning(("Mini " + kind + " version: ").c_str(), minimum);
  rt::logWarning(("Real " + kind + " version: ").c_str(), real);
  const int cmp = rt::compareVersion(minimum, real);
  const bool pass = cmp == 0 || cmp == -1;
  rt::logWarning(("Verify " + kind + " version: ").c_str(), pass ? "Pass" : "Fail");
  return pass;
}

// A session whose page opened a gate on it keeps a kept place it waits in
// (service/SessionOrder.h). Under the CallingPage of the request.
// A session whose page opened a gate on it with the user's own values keeps
// a kept place it waits in (service/SessionOrder.h); the built-in values are
// anyone's, so a gate opened with them earns nothing.
void noteGateOpened(int index) {
  if (callingPageOpenedGate() == GateOpened::WithOwnValues && validIndex(index) && isOccupied(g_slots[index])) {
    noteSessionGateOpened(index);
  }
}

// The session's call is queued and handed on (callLumacrestSession, on
// another thread or after the dispatch) with its session and stamp.
rt::JsonMap* callOrHandOn(rt::JsonMap* answer, int index, const rt::JsonMap* request, const char* functionName,
                          Dispatched* handedOn) {
  const std::uint64_t stamp = sessionStamp(index);
  sessionCalls().queue(index, stamp);
  handedOn->step = Dispatched::Step::Call;
  handedOn->index = index;
  handedOn->stamp = stamp;
  handedOn->origin = g_slots[index].origin;
  handedOn->session = std::to_string(index) + ":" + std::to_string(stamp);
  return answer;
}

rt::JsonMap* handleNewSession(rt::JsonMap* answer, const rt::JsonMap* request, const char* origin,
                              const std::string& site, const char* sessionId, bool generated,
                              const char* functionName, Dispatched* handedOn) {
  if (isFunction(functionName, "LumacrestClose") || isFunction(functionName, "LumacrestForceRelease") ||
      isFunction(functionName, "LumacrestRelease")) {
    rt::logNormal("No specific adapter to release", "");
    rt::setJsonMapValue(answer, "result", "0");
    return answer;
  }

  char pathId[kPathIdSize];
  char libDir[kPathNameSize];
  char comName[kPathNameSize];
  rt::copyJsonMapValue(request, "PathID", pathId, sizeof pathId);
  rt::copyJsonMapValue(request, "LibDir", libDir, sizeof libDir);
  rt::copyJsonMapValue(request, "ComName", comName, sizeof comName);
  sanitizePathName(libDir, sizeof libDir);
  sanitizePathName(comName, sizeof comName);
  rt::logNormal("Adapter folder: ", libDir);
  rt::logNormal("Adapter name: ", comName);

  if (*pathId != '\0') {
    rt::logNormal("Path id mode: ", "Active");
    mapPathID(pathId, libDir, comName);
  } else {
    rt::logNormal("Path id check location mode: ", "Active");
  }
  // The table applies in both modes: an unknown PathID leaves the page's own
  // pair, which must still be one of the table's.
  if (*libDir == '\0' || *comName == '\0') {
    rt::logNormal("No path information connection: ", "Reject");
    return resetAnswer(answer, kPathRefused, __LINE__);
  }
  if (!checkPathTable(libDir, comName)) {
    rt::logNormal("Out of path table connection: ", "Reject");
    return resetAnswer(answer, kPathRefused, __LINE__);
  }
  // The table matches without case, the file system does not: the files
  // are looked for under the table's own spelling of the pair.
  for (const PathTableEntry& row : kPathTable) {
    if (asciiCaseEqual(libDir, row.libDir) && asciiCaseEqual(comName, row.comName)) {
      rt::copyToBuffer(libDir, sizeof libDir, row.libDir);
      rt::copyToBuffer(comName, sizeof comName, row.comName);
      break;
    }
  }

  const Place place = placeFor(site, comName);
  if (place.index < 0) {
    rt::logWarning("Lumacrest slot is full, every session in use: ", "Reject");
    return resetAnswer(answer, kResultNoSessionPlace, __LINE__);
  }
  const int index = place.index;
  for (const int givesWay : place.givingWay) {
    // The order never picks a session in a call (it is in use); were one
    // picked, unloading it under its call would end the program.
    if (sessionCalls().inCall(givesWay)) {
      rt::logWarning("Lumacrest slot is full, the session that would give way is in a call: ", "Reject");
      return resetAnswer(answer, kResultNoSessionPlace, __LINE__);
    }
  }
  for (const int givesWay : place.givingWay) {
    rt::logWarning("Lumacrest slot is full, release the session that gives way", "");
    releaseAndUnstamp(givesWay);
  }
  if (!validIndex(index)) return answer;
  // A slot whose id is empty but not NULL counts as free; drop what is left.
  if (g_slots[index].sessionId) releaseSlot(index);
  if (!stampSession(index)) return answer;
  // The flow's held place is taken, or this session holds one for the
  // site's other component (a session that fails below frees both).
  setSessionHoldsPlace(place.takesHeldPlaceOf, false);
  setSessionHoldsPlace(index, place.holdsPlace);
  rt::logNormalNumber("Session index: ", index);
  LumacrestSessionSlot& s = g_slots[index];
  s.sessionId = rt::duplicateString(sessionId);
  if (!s.sessionId) {
    clearSessionStamp(index);
    return answer;
  }
  s.generatedId = generated;
  s.origin = origin;
  s.site = site;
  s.initTime = nowSeconds();
  rt::logNormal("Init time: ", std::to_string(s.initTime).c_str());

  const std::string fileName = std::string(comName) + std::string(kLibExt);
  const std::string installed = g_programDir + kPathSep + libDir + kPathSep + fileName;
  const std::string copy = sessionFolder(g_sharedDataDir, index) + kPathSep + fileName;
  rt::logNormal("Original adapter: ", installed.c_str());
  rt::logNormal("Copy adapter: ", copy.c_str());

  void* module = nullptr;
  bool fromCopy = false;
  int copyFd = g_sessionFoldersPrivate ? copyAdapterFile(installed, copy) : -1;
  std::string loadName;
  if (copyFd >= 0) {
    rt::logNormal("Copy adapter state: ", "Success");
    module = loadAdapterDescriptor(copyFd, &loadName);
    if (module != nullptr) {
      rt::logNormal("Copied adapter: ", "Active");
      fromCopy = true;
    } else {
      rt::logWarning("Copied adapter: ", "Inactive");
      ::close(copyFd);
      copyFd = -1;
      ::unlink(copy.c_str());
    }
  } else {
    rt::logWarning("Copy adapter state: ", "Fail");
  }
  if (module == nullptr) {
    module = loadAdapterLibrary(installed);
    if (module != nullptr) rt::logNormal("Origin adapter: ", "Active");
  }
  if (module == nullptr) {
    rt::logWarning("Origin adapter: ", "Inactive");
    rt::logExist("Origin adpater: ", ::access(installed.c_str(), F_OK) == 0);
    rt::logExist("Copied adpater: ", ::access(copy.c_str(), F_OK) == 0);
    rt::logError("Adapter load error reason: ", lastLoadError().c_str());
    releaseAndUnstamp(index);
    return resetAnswer(answer, kAdapterNotLoaded, __LINE__);
  }

  s.libraryPath = fromCopy ? copy : installed;
  s.isSessionCopy = fromCopy;
  s.copyFd = copyFd;
  s.loadName = std::move(loadName);
  s.module = module;
  s.adapterName = rt::duplicateString(comName);
  s.callMethod = reinterpret_cast<CallMethodFn>(::dlsym(module, adapter::kCallMethodName));
  s.callJsonMapMethod = reinterpret_cast<CallJsonMapMethodFn>(::dlsym(module, adapter::kCallJsonMapMethodName));
  rt::logNormal("Json string callMethod: ", s.callMethod != nullptr ? "Active" : "Inactive");
  rt::logNormal("Json map callMethod: ", s.callJsonMapMethod != nullptr ? "Active" : "Inactive");
  if (s.callJsonMapMethod != nullptr) {
    rt::logNormal("Json map init: ", "Active");
  } else if (s.callMethod != nullptr) {
    rt::logNormal("Json string init: ", "Active");
  } else {
    rt::logWarning("All callMethod load fail", "");
    releaseAndUnstamp(index);
    return resetAnswer(answer, kNoCallEntry, __LINE__);
  }

  // Unlock with the page's origin.
  bool called = false;
  const char* unlock = callSystemFunction(s, "Lumacrest_Unlock", "-2", origin, &called);
  if (!called) {
    releaseAndUnstamp(index);
    return resetAnswer(answer, kNoCallEntry, __LINE__);
  }
  if (unlock == nullptr || !asciiCaseEqual(unlock, "0")) {
    const std::string text = unlock != nullptr ? unlock : "";
    rt::logWarning("Unlock result: ", text.c_str());
    noticeComponentNotCreated(s.adapterName.get(), text.c_str());
    answer = resetAnswer(answer, text.c_str(), __LINE__);
    releaseAndUnstamp(index);
    return answer;
  }
  rt::logNormal("Unlock: ", "Success");

  // Version.
  char version[kVersionSize] = {};
  rt::copyToBuffer(version, sizeof version, callSystemFunction(s, "Lumacrest_GetVersion", "-1", nullptr, &called));
  if (*version == '\0') {
    rt::logWarning("Init adapter: ", "Fail");
    releaseAndUnstamp(index);
    return answer;
  }
  s.adapterVersion = rt::duplicateString(version);
  const std::int32_t code = rt::stringToLong(version, false);
  if (!rt::isLastConvertError() && code >= 61000 && code <= 61999) {
    rt::logWarning("Parse component version error: ", version);
    releaseAndUnstamp(index);
    return resetAnswer(answer, code, __LINE__);
  }
  rt::logNormal("Extract component version: ", "Success");

  char installerName[kInstallerNameSize];
  char minServer[kVersionSize];
  char minLib[kVersionSize];
  rt::copyJsonMapValue(request, "InstallerName", installerName, sizeof installerName);
  sanitizePathName(installerName, sizeof installerName);
  rt::copyJsonMapValue(request, "minServerVersion", minServer, sizeof minServer);
  rt::copyJsonMapValue(request, "minLibVersion", minLib, sizeof minLib);
  if (*minLib == '\0') rt::copyToBuffer(minLib, sizeof minLib, "0.0.0.0");
  rt::setJsonMapValue(answer, "ServerVersion", kLumacrestVersion);
  rt::setJsonMapValue(answer, "LibVersion", version);
  if (!meetsMinimum("server", minServer, kLumacrestVersion)) {
    releaseAndUnstamp(index);
    return resetAnswer(answer, kServerVersionRefused, __LINE__);
  }
  if (!meetsMinimum("adapter", minLib, version)) {
    releaseAndUnstamp(index);
    return resetAnswer(answer, kLibVersionRefused, __LINE__);
  }

  if (*installerName != '\0') {
    rt::logNormal("InstallerName: ", installerName);
    const std::string file = g_sharedDataDir + kPathSep + installerName + "Version.txt";
    rt::WideText wide = rt::removeExeExtension(utf8ToUtf16(file).c_str());
    const std::string path = wide ? utf16ToUtf8(wide.get()) : std::string();
    rt::logNormal("InstallerVersionFile: ", path.c_str());
    char installerVersion[kVersionSize] = {};
    rt::copyToBuffer(installerVersion, sizeof installerVersion, rt::readTextFile(wide.get()).get());
    rt::logNormal("InstallerVersion: ", installerVersion);
    rt::setJsonMapValue(answer, "InstallerVersion", installerVersion);
    s.installerVersion = rt::duplicateString(installerVersion);
  }

  if (isFunction(functionName, "LumacrestEcho") || isFunction(functionName, "Echo")) {
    s.browserMode = rt::getLumacrestMode(request) == 1 ? 1 : 0;
    rt::setJsonMapValue(answer, "result", "0");
    return answer;
  }
  return callOrHandOn(answer, index, request, functionName, handedOn);
}

rt::JsonMap* handleExistingSession(rt::JsonMap* answer, int index, const rt::JsonMap* request,
                                   const char* origin, const std::string& site, const char* functionName,
                                   Dispatched* handedOn) {
  LumacrestSessionSlot& s = g_slots[index];
  rt::logNormal("Find the loaded adapter", "");
  noteSessionUsed(index);
  if (isFunction(functionName, "LumacrestForceRelease")) {
    rt::logNormal("Force release: ", "Active");
    releaseAndUnstamp(index);
    rt::setJsonMapValue(answer, "result", "0");
    return answer;
  }
  if (isFunction(functionName, "LumacrestClose") || isFunction(functionName, "LumacrestRelease")) {
    if (s.browserMode == 1) {
      rt::logNormal("[Browser mode] Skip release process", "");
    } else {
      releaseAndUnstamp(index);
    }
    rt::setJsonMapValue(answer, "result", "0");
    return answer;
  }
  if (isFunction(functionName, "setLumacrestValue")) {
    rt::Text channel = rt::getJsonMapValue(request, "channel");
    rt::Text domains = rt::getJsonMapValue(request, "domain_list");
    rt::Text value = rt::getJsonMapValue(request, "value");
    int code = kResultMissingArgument;
    if (channel && domains && value) {
      code = setLumacrestValue(site, channel.get(), domains.get(), rt::getJsonMapTimeout(request), value.get(),
                               SessionSiteStanding());
    }
    if (value) secureZero(value.get(), std::strlen(value.get()));
    return resetAnswer(answer, code, __LINE__);
  }
  if (isFunction(functionName, "getLumacrestValue")) {
    rt::Text channel = rt::getJsonMapValue(request, "channel");
    if (!channel) return resetAnswer(answer, kResultMissingArgument, __LINE__);
    rt::Text value = getLumacrestValue(site, channel.get(), origin);
    if (!value) return resetAnswer(answer, kResultDecipherFailed, __LINE__);
    answer = resetAnswer(answer, value.get(), __LINE__);
    secureZero(value.get(), std::strlen(value.get()));
    return answer;
  }
  if (isFunction(functionName, "LumacrestEcho") || isFunction(functionName, "Echo")) {
    rt::logNormal("Browser mode: ", "Active");
    rt::setJsonMapValue(answer, "ServerVersion", kLumacrestVersion);
    rt::setJsonMapValue(answer, "LibVersion", s.adapterVersion ? s.adapterVersion.get() : "");
    if (s.installerVersion) rt::setJsonMapValue(answer, "InstallerVersion", s.installerVersion.get());
    rt::setJsonMapValue(answer, "result", "0");
    return answer;
  }
  return callOrHandOn(answer, index, request, functionName, handedOn);
}

}  // namespace

DispatchLock& dispatchLock() {
  static DispatchLock lock;
  return lock;
}

void initLumacrestSession() {
  std::lock_guard lock(dispatchLock());
  rt::setLog(kSource);
  for (LumacrestSessionSlot& s : g_slots) s = LumacrestSessionSlot{};
  g_finalReleased = false;
  g_finalBegan = false;
  waitingRequests().reset();
  clearAllSessionStamps();
  readSessionLife();
  g_sharedDataDir = folders::sharedDataDir();
  if (g_sharedDataDir.empty()) rt::logError("Data folder: ", "Not private, no session copies");
  g_programDir = g_programDirOverride.empty() ? folders::programDir() : g_programDirOverride;
  initLumacrestValueKey();
  for (int i = 0; i < kValueSlotCount; ++i) clearLumacrestValue(i);
  writeVersionFile();
  g_sessionFoldersPrivate =
      !g_sharedDataDir.empty() && prepareSessionFolders(g_sharedDataDir, kSessionSlotCount);
  // The sites that answered a gate right in earlier runs of this user.
  gateAnswerLimit().keepAnsweredSitesIn(g_sharedDataDir);
}

void releaseSession(int index) {
  std::lock_guard lock(dispatchLock());
  if (sessionCalls().inCall(index)) return;
  releaseSlot(index);
}

void releaseAllAdapters(std::chrono::milliseconds callWait) {
  std::lock_guard lock(dispatchLock());
  rt::logNormal("[LumacrestFinal] ", "Start release all adapters");
  g_finalReleased = true;
  if (!sessionCalls().waitForNone(dispatchLock(), callWait)) {
    rt::logWarning("[LumacrestFinal] ", "Calls still in progress: their sessions stay loaded");
  }
  // The oldest first; a session still in a call is left as it is (the
  // program ends without unloading it).
  for (int index = oldestSessionOutOfCall(); index >= 0; index = oldestSessionOutOfCall()) {
    releaseAndUnstamp(index);
  }
  if (!g_sharedDataDir.empty() && !sessionCalls().any()) deleteLibraryFiles(g_sharedDataDir);
}

std::string siteOfPage(const char* origin) { return origin != nullptr ? g_siteCache.siteOf(origin) : std::string(); }

void writeAnsweredSites() {
  std::string failure;
  if (!gateAnswerLimit().writeAnsweredSites(&failure)) rt::logWarning("Write answered sites: ", failure.c_str());
}

void writeAllAnsweredSites() {
  std::string failure;
  if (!gateAnswerLimit().writeAllAnsweredSites(&failure)) {
    rt::logError("Write answered sites at the end, this run's changes are lost: ", failure.c_str());
  }
}

rt::JsonMap* handleLumacrestSession(const rt::JsonMap* request, const char* origin) {
  return handleLumacrestSession(request, origin, siteOfPage(origin));
}

void beginFinal() {
  std::lock_guard lock(dispatchLock());
  g_finalBegan = true;
}

Dispatched dispatchLumacrestSession(const rt::JsonMap* request, const char* origin, const std::string& site,
                                    WaitingRequest* waiter) {
  std::lock_guard lock(dispatchLock());
  Dispatched dispatched;
  if (request == nullptr) {
    rt::logNullParameter("JsonMap", kSource, __LINE__);
    return dispatched;
  }
  if (origin == nullptr) {
    rt::logNullParameter("Origin", kSource, __LINE__);
    return dispatched;
  }
  // A request woken from its place leaves it once dispatched (unless it
  // parks again): the next one of its session is woken while it is free.
  bool parked = false;
  struct LeaveScope {
    WaitingRequest* waiter;
    const bool& parked;
    ~LeaveScope() {
      if (waiter != nullptr && !parked) waitingRequests().leave(waiter);
    }
  } leaveScope{waiter, parked};
  // Nothing is dispatched after the final function began: the connection
  // is closed without an answer.
  if (g_finalBegan || g_finalReleased) return dispatched;
  // Full slots are shared, and the components count challenge answers, per
  // site: a page's subdomains are one. Its dialogs name the origin too.
  const CallingPage page(site.c_str(), origin);
  rt::JsonMap* answer = rt::newJsonMap();
  if (answer == nullptr) {
    rt::logAllocationFailure(kSource, __LINE__);
    return dispatched;
  }
  // A value to store is kept enciphered: it is masked in the listing too.
  char functionName[kFunctionNameSize];
  rt::copyJsonMapValue(request, "FunctionName", functionName, sizeof functionName);
  rt::displayJsonMapParameterHiding(request, isFunction(functionName, "setLumacrestValue") ? "value" : nullptr);

  char sessionId[kSessionIdSize];
  rt::copyJsonMapValue(request, "SessionId", sessionId, sizeof sessionId);
  int index = -1;
  bool generated = false;
  if (*sessionId != '\0') {
    // One call at a time per session, in the order the requests came: a
    // request naming a busy session, or one with requests parked before it,
    // waits for it.
    index = findSession(sessionId, origin);
    const auto mustWait = [&] {
      return index >= 0 && (sessionCalls().busy(index, sessionStamp(index)) ||
                            waitingRequests().othersAhead(index, waiter));
    };
    if (waiter != nullptr && mustWait()) {
      rt::freeJsonMap(answer);
      if (!waitingRequests().park(waiter, index, site)) {
        rt::logWarning("Session busy, too many requests of the site waiting: ", "Reject");
        dispatched.answer = resetAnswer(nullptr, kResultNoSessionPlace, __LINE__);
        return dispatched;
      }
      rt::logNormal("Session busy, the request waits: ", sessionId);
      parked = true;
      dispatched.step = Dispatched::Step::Parked;
      return dispatched;
    }
    while (waiter == nullptr && mustWait()) {
      rt::logNormal("Session in a call, wait for its end: ", sessionId);
      sessionCalls().waitForAnEnd(dispatchLock());
      // The final function began meanwhile: nothing is opened after it.
      if (g_finalBegan || g_finalReleased) {
        rt::freeJsonMap(answer);
        return dispatched;
      }
      index = findSession(sessionId, origin);
    }
  } else {
    rt::logNormal("Generate new session id", "");
    do {
      rt::Text id = rt::generateSessionId();
      if (!id) {
        rt::logAllocationFailure(kSource, __LINE__);
        dispatched.answer = answer;
        return dispatched;
      }
      rt::copyToBuffer(sessionId, sizeof sessionId, id.get());
    } while (isGeneratedIdTaken(sessionId));
    generated = true;
    rt::setJsonMapValue(answer, "SessionID", sessionId);
  }
  rt::logNormal("Session id: ", sessionId);

  // The value methods work on the page's session: a request that names none
  // of the page's opens none for them.
  if (index < 0 && (isFunction(functionName, "setLumacrestValue") || isFunction(functionName, "getLumacrestValue"))) {
    rt::logWarning("Value method without a session of the page: ", functionName);
    dispatched.answer = resetAnswer(answer, kResultMissingArgument, __LINE__);
    return dispatched;
  }
  if (index < 0) {
    dispatched.answer = handleNewSession(answer, request, origin, site, sessionId, generated, functionName, &dispatched);
    return dispatched;
  }
  dispatched.answer = handleExistingSession(answer, index, request, origin, site, functionName, &dispatched);
  if (dispatched.step == Dispatched::Step::Answered) noteGateOpened(index);
  return dispatched;
}

rt::JsonMap* callLumacrestSession(const Dispatched& handed, const rt::JsonMap* request, const std::string& site) {
  std::lock_guard lock(dispatchLock());
  const CallingPage page(site.c_str(), handed.origin.c_str(), handed.session.c_str());
  char functionName[kFunctionNameSize];
  rt::copyJsonMapValue(request, "FunctionName", functionName, sizeof functionName);
  rt::JsonMap* answer = callAdapter(handed.answer, handed.index, handed.stamp, request, functionName);
  noteGateOpened(handed.index);
  return answer;
}

rt::JsonMap* handleLumacrestSession(const rt::JsonMap* request, const char* origin, const std::string& site) {
  std::lock_guard lock(dispatchLock());
  Dispatched dispatched = dispatchLumacrestSession(request, origin, site, nullptr);
  if (dispatched.step != Dispatched::Step::Call) return dispatched.answer;
  return callLumacrestSession(dispatched, request, site);
}

namespace test {

void setProgramFolder(const std::string& folder) { g_programDirOverride = folder; }

SessionView sessionView(int index) {
  std::lock_guard lock(dispatchLock());
  SessionView v;
  if (!validIndex(index)) return v;
  const LumacrestSessionSlot& s = g_slots[index];
  v.occupied = isOccupied(s);
  if (s.sessionId) v.sessionId = s.sessionId.get();
  if (s.adapterName) v.adapterName = s.adapterName.get();
  if (s.adapterVersion) v.adapterVersion = s.adapterVersion.get();
  if (s.installerVersion) v.installerVersion = s.installerVersion.get();
  v.libraryPath = s.libraryPath;
  v.isSessionCopy = s.isSessionCopy;
  v.module = s.module;
  v.browserMode = s.browserMode;
  v.generatedId = s.generatedId;
  v.stamp = sessionStamp(index);
  v.site = s.site;
  return v;
}

}  // namespace test

}  // namespace brix::service
