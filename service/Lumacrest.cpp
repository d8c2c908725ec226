#include "service/Lumacrest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/Folders.h"
#include "platform/core/Ports.h"
#include "platform/core/ServiceSettings.h"
#include "platform/core/Utf16.h"
#include "platform/ui/Host.h"
#include "runtime/DebugModeEvent.h"
#include "runtime/IPCReceiver.h"
#include "runtime/Json.h"
#include "runtime/Tool.h"
#include "runtime/ZQLog.h"
#include "service/DesktopServices.h"
#include "service/HeadDeadline.h"
#include "service/HttpFront.h"
#include "service/Key.h"
#include "service/LumacrestSession.h"
#include "service/PortHolder.h"
#include "service/SeenLast.h"
#include "service/SessionCalls.h"
#include "service/ZQWhiteBoxUtilCore.h"

#ifndef BRIX_GIT_TIME
#define BRIX_GIT_TIME "unknown"
#endif

namespace brix::service {
namespace {

constexpr const char* kSourceName = "Lumacrest";
constexpr int kMapThreshold = 256 << 10;
constexpr const char* kProduct = "BrixLumacrest";
constexpr const char* kStarLine = "*************************************Lumacrest*********************************";
constexpr const char* kSeparator =
    "===============================================================================";

std::atomic<bool> g_quit{false};
// The main thread waits for the quit flag here; the debug-mode thread tells
// here that it has ended.
std::mutex g_quitLock;
std::condition_variable g_quitWake;
std::atomic<bool> g_debugEnded{false};

void setQuit() {
  {
    std::lock_guard<std::mutex> g(g_quitLock);
    g_quit.store(true);
  }
  g_quitWake.notify_all();
}
std::atomic<bool> g_logOn{false};
std::atomic<bool> g_ending{false};
// When the final function began, on the steady clock (0: not yet): the
// program's end waits for calls in progress once, up to kFinalCallWait
// from then.
std::atomic<std::chrono::steady_clock::rep> g_finalSince{0};

// The site of the origin the thread dispatched last.
thread_local TextSeenLast t_siteSeenLast;

// What is left of the one wait for calls in progress at the end.
std::chrono::milliseconds finalWaitLeft() {
  const auto since = g_finalSince.load();
  if (since == 0) return kFinalCallWait;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration(now - since));
  return passed >= kFinalCallWait ? std::chrono::milliseconds(0) : kFinalCallWait - passed;
}

// The dispatch of one request on the server's thread that read it: under
// the dispatcher's lock, so that the requests and the final function never
// change the session table together. Only a component call goes on to a
// worker thread, and leaves the lock while it runs. The answer is a new map
// of the request's own, serialised after the lock is left: other requests
// need not wait for it.
rt::Text serialise(rt::JsonMap* map) {
  const rt::JsonMapPtr answer(map);
  // The site and the files of the sites that answered right are worked out
  // and written outside of the lock: other pages need not wait for them.
  writeAnsweredSites();
  if (!answer) return nullptr;
  rt::Text text = rt::serializeJsonMap(answer.get());
  if (!text) rt::logAllocationFailure(kSourceName, __LINE__);
  return text;
}

FrontDispatch dispatchRequest(const rt::JsonMap* request, const char* origin, WaitingRequest* waiter) {
  const auto siteOf = [](const char* o) { return std::optional<std::string>(siteOfPage(o)); };
  std::string site = origin != nullptr ? *t_siteSeenLast.answerFromOneEntryCache(origin, siteOf) : std::string();
  const Dispatched dispatched = dispatchLumacrestSession(request, origin, site, waiter);
  FrontDispatch front;
  switch (dispatched.step) {
    case Dispatched::Step::Parked:
      front.step = FrontDispatch::Step::Parked;
      break;
    case Dispatched::Step::Call:
      front.step = FrontDispatch::Step::Call;
      front.call = [dispatched, request, site = std::move(site)] {
        return serialise(callLumacrestSession(dispatched, request, site));
      };
      break;
    case Dispatched::Step::Answered:
      front.answer = serialise(dispatched.answer);
      break;
  }
  return front;
}

void debugModeThread() {
  ipc::NamedEvent* event = rt::debugStatusUpdateEvent();
  while (!g_quit.load() && event != nullptr) {
    // Until the monitor pulses the event, or the program ends.
    if (event->wait(ipc::NamedEvent::kInfinite, {}, &g_quit) != ipc::NamedEvent::WaitResult::Signalled) continue;
    if (!g_logOn.load()) {
      g_logOn.store(rt::setLog(kProduct));
    } else {
      rt::logNormal("Log state: ", "Disable");
      rt::setLogOn(false);
      rt::setZQLog(nullptr, 0);  // so that the next setLog reads the ini again
      g_logOn.store(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard<std::mutex> g(g_quitLock);
    g_debugEnded.store(true);
  }
  g_quitWake.notify_all();
}

// Ends the debug-mode thread once the quit flag is set: its wait is woken
// until it has ended, since a wake just before it waits finds nobody.
void stopDebugModeThread(std::thread& thread) {
  if (!thread.joinable()) return;
  ipc::NamedEvent* event = rt::debugStatusUpdateEvent();
  {
    std::unique_lock<std::mutex> g(g_quitLock);
    while (!g_debugEnded.load()) {
      if (event != nullptr) event->wakeWaiters();
      g_quitWake.wait_for(g, std::chrono::milliseconds(10));
    }
  }
  thread.join();
}

// SIGTERM and SIGINT run the final function, as the Suicide instruction does.
void signalThread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_ending.load()) return;
    rt::logWarningNumber("Stop signal: ", sig);
    LumacrestFinal();
    return;
  }
}

std::string narrow(const rt::WideText& w) { return w ? utf16ToUtf8(w.get()) : std::string(); }

// A line on standard error, for the user who started the program; the log
// keeps its own lines.
void tell(const std::string& line) { std::fprintf(stderr, "%s: %s\n", kProduct, line.c_str()); }

// Idle connections each hold a descriptor: the servers get all the process
// may have.
void raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

enum class InstanceLock { Taken, Busy, Failed };

// One program per user: a lock file in the private IPC folder, held until
// the process ends. A second start must not clean up the first's session
// folders, so the lock comes before any clean-up.
InstanceLock takeInstanceLock() {
  const std::string path = folders::instanceLockPath();
  if (!folders::isPrivateDir(folders::ipcDir())) return InstanceLock::Failed;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? InstanceLock::Busy : InstanceLock::Failed;
  }
  return InstanceLock::Taken;  // the descriptor stays open: the lock lives with the process
}

// "Request Body Limit" (bytes) of the machine's settings; the default when
// it is missing or not a positive number.
std::size_t requestBodyLimit() { return static_cast<std::size_t>(settings::requestBodyLimit()); }

const char* familyAddress(const struct sockaddr* address) {
  return address->sa_family == AF_INET ? "127.0.0.1:" : "[::1]:";
}

int portOf(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
}

}  // namespace

unsigned eventLoopFlag() {
  return MHD_is_feature_supported(MHD_FEATURE_EPOLL) == MHD_YES ? MHD_USE_EPOLL : MHD_USE_POLL;
}

bool readPorts(int ports[kPortCount]) {
  std::string text = kPortText;
  if (const char* test = std::getenv("BRIX_TEST_PORTS"); test != nullptr && *test != '\0') {
    text = std::string("port=") + test;
  }
  return std::sscanf(text.c_str(), "port=%d %d %d", &ports[0], &ports[1], &ports[2]) == kPortCount;
}

MHD_Daemon* startDaemon(unsigned flags, const struct sockaddr* address, const char* certificate,
                        const char* key, const char* priorities) {
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) {
    rt::logErrorNumber("Unknow address family: ", address->sa_family);
    return nullptr;
  }
  const bool ipv4 = address->sa_family == AF_INET;
  const int port = portOf(address);
  const std::string detect = "Detect port " + std::to_string(port) + " state: ";
  if (rt::isPortInUse(port, !ipv4)) {
    rt::logNormal(detect.c_str(), "In use, try next port");
    tell(portHolderLine(port, !ipv4));
    return nullptr;
  }
  rt::logNormal(detect.c_str(), "Free");
  // epoll where the library has it (Linux), poll() otherwise, never
  // select(): select() cannot watch descriptors past FD_SETSIZE, so a
  // thousand idle connections would stop every server, and poll() walks
  // every idle connection on each wake-up. Either way one internal thread.
  // Connections wait suspended while their dispatch runs on a worker.
  MHD_Daemon* daemon = MHD_start_daemon(
      flags | eventLoopFlag() | MHD_ALLOW_SUSPEND_RESUME, static_cast<uint16_t>(port), acceptPolicy, acceptPolicyContext(port), requestHandler, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, externalLogger, nullptr, MHD_OPTION_SOCK_ADDR, address,
      MHD_OPTION_HTTPS_MEM_CERT, certificate, MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_HTTPS_PRIORITIES,
      priorities, MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
      headDeadlineNotify, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_END);
  const std::string state = std::string(kProduct) + " at " + familyAddress(address) + std::to_string(port) +
                            " launch state: ";
  if (daemon != nullptr) {
    rt::logNormal(state.c_str(), "Success");
  } else {
    rt::logWarning(state.c_str(), "Fail");
  }
  return daemon;
}

void LumacrestFinal() {
  std::chrono::steady_clock::rep expected = 0;
  g_finalSince.compare_exchange_strong(expected, std::chrono::steady_clock::now().time_since_epoch().count());
  // No request is dispatched from now on, and no call begins, not even one
  // that waited for its session or its component's turn.
  beginFinal();
  // A dialog that waits for the user would hold its call: every dialog
  // ends unanswered, and none opens from now on. The calls then end, and
  // their sessions are released with the others; one still running after
  // the bound keeps its session loaded, and the program ends without it.
  ui::endAllDialogs();
  releaseAllAdapters(finalWaitLeft());
  // No request changes the kept sites now: a change whose writer found
  // another still writing, or whose write failed, is in the file before the
  // program ends.
  writeAllAnsweredSites();
  rt::logNormal("[LumacrestFinal] ", "Release adapters success");
  rt::logNormal("[LumacrestFinal] ", "Ready to suicide");
  setQuit();
}

int WinMain(const char* commandLine) {
  // Stop signals go to one thread that waits for them; a peer that closes
  // its connection must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread signals(signalThread, stopSignals);
  const pthread_t signalsHandle = signals.native_handle();

  MHD_Daemon* daemons4[kPortCount] = {};
  MHD_Daemon* daemons6[kPortCount] = {};
  bool receivers = false;
  bool served = false;
  std::thread debugThread;
  raiseDescriptorLimit();
  // Each request and its answer make a map: their blocks are used again.
  rt::keepJsonMapBlocks(true);
  // Large blocks (request bodies, documents) are mapped and given back to
  // the system as they are freed: the allocator's threshold would otherwise
  // grow with them and keep their memory in its heaps.
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);

  do {
    // 1-2: shared data folder and logging.
    std::string copyPath = narrow(rt::getCopyPath(kProduct));
    if (copyPath.empty()) {
      rt::logError("Extract copy path: ", "Fail");
      tell("no data folder: the home folder is unusable");
      break;
    }
    g_logOn.store(rt::setLog(kProduct));
    if (g_logOn.load()) rt::writeZQLog(rt::kLogDebug, 0, "%s", kStarLine);
    rt::logNormal("Execute setting: ", "Brix");
    rt::logNormal("Compile time: ", __DATE__ " " __TIME__);
    rt::logNormal("Git time: ", BRIX_GIT_TIME);

    // 3: a restart after a crash.
    const std::string attempt = commandLine != nullptr ? std::string(commandLine).substr(0, 64) : "";
    if (!attempt.empty() && attempt != "0") {
      rt::logNormal(kSeparator, nullptr);
      rt::logWarning("Detected Lumacrest crash", nullptr);
      rt::logNormal(kSeparator, nullptr);
    }

    // The single-instance lock, before anything is cleaned up.
    const InstanceLock lock = takeInstanceLock();
    if (lock != InstanceLock::Taken) {
      const char* why = lock == InstanceLock::Busy ? "another instance is running for this user"
                                                   : "the IPC folder is unusable";
      rt::logError("Instance lock: ", why);
      tell(std::string("not started: ") + why + " (" + folders::ipcDir() + ")");
      break;
    }

    // 4-5: environment and the final function.
    const std::uint32_t osFlag = rt::getOSFlag();
    if (osFlag != 0) {
      rt::Text name = rt::getOSName(osFlag);
      const std::string env = std::string(name ? name.get() : "") + " " +
                              ((osFlag & rt::kOs64Bit) != 0 ? "64 bit" : "32 bit");
      rt::logNormal("Environment: ", env.c_str());
    }
    rt::IPCHooks hooks;
    hooks.finalFunction = LumacrestFinal;
    rt::setIPCHooks(hooks);

    // 6-7: program folder and ports.
    const std::string programPath = narrow(rt::getExecutePath());
    if (programPath.empty()) {
      rt::logError("Extract execute path: ", "Fail");
      tell("the program's folder can't be found");
      break;
    }
    rt::logNormal("CopyPath: ", copyPath.c_str());
    rt::logNormal("Execute path: ", programPath.c_str());
    int ports[kPortCount] = {};
    if (!readPorts(ports)) {
      rt::logError("Support port: ", "Fail");
      tell("no ports to serve");
      break;
    }
    const std::string portList =
        std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " + std::to_string(ports[2]);
    rt::logNormal("Support port: ", portList.c_str());

    // 8-10: IPC receivers and sessions.
    rt::startIPCReceiver(kLumacrestChannel);
    receivers = true;
    startDesktopServices();
    copyPath = narrow(rt::getCopyPath(programFile(kLumacrestChannel).c_str()));
    initLumacrestSession();
    const std::string dataFolder = folders::commonAppDataDir() + "/BrixLumacrest";
    if (folders::sharedDataDir().empty()) {
      tell("data folder " + dataFolder + " is not private (another user's, or writable by others): not used");
    }
    setRequestBodyLimit(requestBodyLimit());
    rt::logNormal("Lumacrest Version: ", kLumacrestVersion);
    setDispatchFunction(dispatchRequest);

    // 11: certificate and key.
    rt::Text certificate;
    rt::Text key;
    if (prepareServerKeys()) {
      certificate = getServerCertificate();
      key = getServerPrivateKey();
    }
    if (!certificate || !key) {
      // What failed was logged with its file and cause.
      tell("no usable server certificate and key (see the log); nothing is served");
      if (key) {
        char* kept = key.release();
        char* wiped = kept;
        ZQWhiteBoxResultFinal(&wiped);
        std::free(kept);
      }
      break;
    }

    // 12: the servers.
    const std::string priorities = std::string(kPriorityBase) + kPriorityTls12 + kPriorityTls13 +
                                   kPriorityNoSha1Signatures + kPriorityNoStaticRsa;
    int started = 0;
    std::string addresses;
    // The six port checks read each family's connection table once.
    const ports::PortScanScope portScan;
    for (int i = 0; i < kPortCount; ++i) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<uint16_t>(ports[i]));
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      daemons4[i] = startDaemon(kDaemonFlagsIpv4, reinterpret_cast<sockaddr*>(&v4), certificate.get(),
                                key.get(), priorities.c_str());
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<uint16_t>(ports[i]));
      v6.sin6_addr = in6addr_loopback;
      daemons6[i] = startDaemon(kDaemonFlagsIpv6, reinterpret_cast<sockaddr*>(&v6), certificate.get(),
                                key.get(), priorities.c_str());
      started += (daemons4[i] != nullptr) + (daemons6[i] != nullptr);
      if (daemons4[i] != nullptr) addresses += " https://127.0.0.1:" + std::to_string(ports[i]);
      if (daemons6[i] != nullptr) addresses += " https://[::1]:" + std::to_string(ports[i]);
    }

    // 13: the key text is needed no more.
    {
      char* kept = key.release();
      char* wiped = kept;
      ZQWhiteBoxResultFinal(&wiped);
      std::free(kept);
      certificate.reset();
    }
    rt::logNormal("HTTPS Mode", nullptr);

    // 14: serve until the final function ends it.
    if (started == 0) {
      rt::logWarning("BrixLumacrest initialization: ", "Fail");
      tell("nothing is served: ports " + portList + " are in use on 127.0.0.1 and ::1");
      break;
    }
    rt::logNormal("BrixLumacrest initialization: ", "Success");
    served = true;
    {
      std::string line = "serving" + addresses;
      const std::string root = rootCertificatePath();
      if (!root.empty()) line += "; root certificate to trust: " + root;
      const rt::ZQLogSetting log = rt::zqLogSetting();
      if (g_logOn.load() && log.enabled) line += "; log: " + log.fileName + " (dated)";
      tell(line);
    }
    if (rt::openDebugStatusUpdateEvent()) {
      g_debugEnded.store(false);
      debugThread = std::thread(debugModeThread);
    } else {
      rt::logError("Lumacrest debugStatusUpdateEvent init failed. ", "event not found");
    }
    if (g_logOn.load()) rt::writeZQLog(rt::kLogDebug, 0, "%s", kSeparator);
    std::unique_lock<std::mutex> g(g_quitLock);
    g_quitWake.wait(g, [] { return g_quit.load(); });
  } while (false);

  // 15: stop every server, then the program's own threads. A dispatch that
  // the final function's wait left running is abandoned.
  // The final function waited for the calls already: what is left of its
  // one wait, not a second one.
  const bool dispatchesEnded = stopDispatching(finalWaitLeft());
  for (int i = 0; i < kPortCount; ++i) {
    if (daemons4[i] != nullptr) MHD_stop_daemon(daemons4[i]);
    if (daemons6[i] != nullptr) MHD_stop_daemon(daemons6[i]);
  }
  stopHeadDeadlines();
  setDispatchFunction(nullptr);
  setQuit();
  stopDebugModeThread(debugThread);
  if (receivers) stopDesktopServices();
  if (receivers) rt::stopIPCReceiver();
  g_ending.store(true);
  pthread_kill(signalsHandle, SIGTERM);
  signals.join();
  if (!dispatchesEnded) {
    // A thread is still inside an adapter's call: the program's own
    // clean-up would run under it.
    rt::logWarning("[LumacrestFinal] ", "A call did not end: the program ends without it");
    std::fflush(nullptr);
    std::_Exit(served ? 0 : 1);
  }
  return served ? 0 : 1;
}

}  // namespace brix::service
