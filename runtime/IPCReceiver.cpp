#include "runtime/IPCReceiver.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/NamedMutex.h"
#include "platform/core/Folders.h"
#include "platform/ipc/FolderWatch.h"
#include "platform/session/SessionEvents.h"
#include "runtime/Message.h"
#include "runtime/Tool.h"

namespace brix::rt {
namespace {

constexpr const char* kSource = "Message.cpp";
constexpr std::size_t kChannelMax = 511;
constexpr int kPollRoundMs = 50;
constexpr int kAfterSignalMs = 100;
// How long the locks are polled after an event of theirs.
constexpr int kSpellMs = 1000;
// The pause before a failed watch of the locks folder is tried again; the
// locks are polled every round meanwhile.
constexpr int kWatchRetryMs = 1000;
constexpr int kStartPauseMs = 500;  // longest wait for the receivers to be ready
constexpr int kStartedReceivers = 2;  // window receiver and Lock Mode poller
constexpr std::uint32_t kOsFlagWindowsXP = 0x1;
// Probe errors are logged once per this many rounds of one lock (~5 s).
constexpr unsigned kProbeErrorLogEvery = 100;

std::atomic<IPCFunction> g_final{nullptr};
std::atomic<IPCFunction> g_start{nullptr};
std::atomic<IPCFunction> g_stop{nullptr};
std::atomic<IPCFunction> g_restart{nullptr};
std::atomic<std::atomic<bool>*> g_pause{nullptr};
std::atomic<IPCFunction> g_pauseChanged{nullptr};

// Set by a Suicide message; ends the Lock Mode poller.
std::atomic<bool> g_receiverStop{false};

// The running receivers, for stopIPCReceiver. Never destroyed: the threads
// normally live as long as the process.
struct Receivers {
  std::mutex lock;
  std::condition_variable wake;  // cuts the poller's pauses short on shutdown
  bool shutdown = false;
  // Receivers of the current startIPCReceiver that have settled: set up and
  // about to serve, or given up. startIPCReceiver waits for both.
  int settled = 0;
  std::condition_variable settledWake;
  ipc::MsgEndpoint* endpoint = nullptr;
  // The folder watches the Lock Mode receivers wait on.
  std::vector<ipc::FolderWatch*> watches;
  std::thread window;
  std::thread poller;
  // Lock Mode pollers of further channels, by channel.
  std::vector<std::pair<std::string, std::thread>> lockOnly;

  // With no receiver thread left, a new start clears the stop state.
  bool idle() const {
    if (window.joinable() || poller.joinable()) return false;
    for (const auto& p : lockOnly) {
      if (p.second.joinable()) return false;
    }
    return true;
  }
};
Receivers& receivers() {
  static Receivers* r = new Receivers;
  return *r;
}

// Wakes every receiver that waits: on shutdown or once the receiver-stop
// flag is set.
void wakeReceivers() {
  Receivers& r = receivers();
  {
    std::lock_guard<std::mutex> g(r.lock);
    for (ipc::FolderWatch* w : r.watches) w->wake();
  }
  r.wake.notify_all();
}

// Waits up to ms, returning early once the receivers shut down or the
// receiver-stop flag is set.
void pause(int ms) {
  Receivers& r = receivers();
  std::unique_lock<std::mutex> g(r.lock);
  r.wake.wait_for(g, std::chrono::milliseconds(ms),
                  [&] { return r.shutdown || g_receiverStop.load(); });
}

bool shuttingDown() {
  Receivers& r = receivers();
  std::lock_guard<std::mutex> g(r.lock);
  return r.shutdown;
}

// One receiver of startIPCReceiver is ready (or failed): wakes the start.
void markSettled() {
  Receivers& r = receivers();
  {
    std::lock_guard<std::mutex> g(r.lock);
    ++r.settled;
  }
  r.settledWake.notify_all();
}

// Calls markSettled once when it leaves scope, unless done already: a
// receiver that fails before it serves still releases the start.
class SettleOnce {
 public:
  explicit SettleOnce(bool active) : active_(active) {}
  ~SettleOnce() { now(); }
  SettleOnce(const SettleOnce&) = delete;
  SettleOnce& operator=(const SettleOnce&) = delete;
  void now() {
    if (active_) markSettled();
    active_ = false;
  }

 private:
  bool active_;
};

// Ends the process as ExitProcess(0) would, from any thread.
[[noreturn]] void exitProcess() { ::_exit(0); }

std::string copyChannel(const char* channel) {
  std::string c(channel);
  if (c.size() > kChannelMax) c.resize(kChannelMax);
  return c;
}

void runHook(std::atomic<IPCFunction>& hook, const char* executeLine, const char* missingLine) {
  if (const IPCFunction f = hook.load()) {
    logNormal(executeLine, "");
    f();
  } else {
    logNormal(missingLine, "");
  }
}

void onCopyData(std::string_view channel, std::string_view data) {
  LumacrestMessagePtr m = parseLumacrestMessage(data);
  bool accepted = verifyLumacrestMessage(*m);
  if (accepted && *m->To != channel) {
    logWarning("LumacrestMessage verify fail: ", "Wrong receiver");
    accepted = false;
  }
  if (!accepted) {
    logWarning("[Warning] ", "Verify LumacrestMessage fail");
    return;
  }
  const std::string& instruction = *m->Instruction;
  logNormal("Receive COPYDATA message: ", instruction.c_str());
  if (instruction == kInstructionSuicide) {
    logNormal("Receive message: ", instruction.c_str());
    g_receiverStop.store(true);
    wakeReceivers();
    if (const IPCFunction f = g_final.load()) {
      logNormal("Execute final function", "");
      f();
    } else {
      logNormal("Execute exit", "");
      m.reset();
      exitProcess();
    }
  } else if (instruction == kInstructionStart) {
    logNormal("Receive message: ", instruction.c_str());
    runHook(g_start, "Execute start function", "No start function");
  } else if (instruction == kInstructionStop) {
    logNormal("Receive message: ", instruction.c_str());
    runHook(g_stop, "Execute stop function", "No stop function");
  } else if (instruction == kInstructionRestart) {
    logNormal("Receive message: ", instruction.c_str());
    runHook(g_restart, "Execute restart function", "No restart function");
  } else {
    logWarning("Receive UNKNOW instruction: ", instruction.c_str());
    logWarning("Receive UNKNOW message: ", m->Message->c_str());
  }
}

void setPause(bool paused) {
  if (std::atomic<bool>* p = g_pause.load()) {
    p->store(paused);
    if (const IPCFunction f = g_pauseChanged.load()) f();
  }
}

// Pause, or without a pause flag end: the final function, else exit.
void pauseOrEnd() {
  if (g_pause.load() != nullptr) {
    setPause(true);
  } else if (const IPCFunction f = g_final.load()) {
    f();
  } else {
    exitProcess();
  }
}

void onSessionChange(std::uint64_t code) {
  switch (code) {
    case session::kConsoleConnect:
      logNormal("Receive connect signal", "");
      setPause(false);
      break;
    case session::kRemoteConnect:
      logNormal("Receive remote connect signal", "");
      setPause(false);
      break;
    case session::kSessionUnlock:
      logNormal("Receive windows unlock signal", "");
      setPause(false);
      break;
    case session::kConsoleDisconnect:
      logNormal("Receive disconnect signal", "");
      pauseOrEnd();
      break;
    case session::kRemoteDisconnect:
      logNormal("Receive remote disconnect signal", "");
      pauseOrEnd();
      break;
    case session::kSessionLock:
      logNormal("Receive windows lock signal", "");
      pauseOrEnd();
      break;
    default:
      logNormalNumber("Receive unknow system signal: ", static_cast<int>(code));
      break;
  }
}

}  // namespace

void setIPCHooks(const IPCHooks& hooks) {
  g_final.store(hooks.finalFunction);
  g_start.store(hooks.startFunction);
  g_stop.store(hooks.stopFunction);
  g_restart.store(hooks.restartFunction);
  g_pause.store(hooks.pauseFlag);
  g_pauseChanged.store(hooks.pauseChanged);
}

bool isIPCReceiverStopped() { return g_receiverStop.load(); }

std::string lockModeName(std::string_view channel, std::string_view instruction) {
  return std::string(channel) + std::string(instruction);
}

std::string userMutexName(std::string_view name) {
  return folders::userName() + "_" + std::string(name);
}

void IPCReceiverWndProc(std::string_view channel, const ipc::MsgEndpoint::Message& message) {
  using Kind = ipc::MsgEndpoint::Kind;
  if (message.kind == Kind::CopyData) {
    onCopyData(channel, message.data);
  } else if (message.kind == Kind::Local && message.msg == kSessionChangeMessage) {
    onSessionChange(message.wParam);
  }
  // Anything else is left alone, as the default window procedure would.
}

namespace {

void runWindowReceiver(const char* inputChannel, bool announce) {
  SettleOnce settle(announce);
  if (inputChannel == nullptr) {
    logNullParameter("inputChannel", kSource, __LINE__);
    return;
  }
  const std::string channel = copyChannel(inputChannel);
  ipc::MsgEndpoint endpoint;
  if (!ipc::MsgEndpoint::exists(channel) &&
      endpoint.listen(
          channel,
          [&channel](const ipc::MsgEndpoint::Message& m) { IPCReceiverWndProc(channel, m); },
          [](std::string_view why) {
            logWarning("Drop IPC message: ", std::string(why).c_str());
          }) == ipc::MsgEndpoint::ListenResult::Ok) {
    logNormal("Windows API IPC message channel: ", channel.c_str());
    logNormal("Start Windows API IPC message receiver: ", "Success");
    Receivers& r = receivers();
    bool run;
    {
      std::lock_guard<std::mutex> g(r.lock);
      run = !r.shutdown;
      if (run) r.endpoint = &endpoint;
    }
    if (run) {
      const auto sub = session::SessionEvents::subscribe([&endpoint](std::uint32_t code) {
        endpoint.postLocal(kSessionChangeMessage, code, 0);
      });
      // Listening: senders queue from here on.
      settle.now();
      endpoint.run();
      session::SessionEvents::unsubscribe(sub);
      std::lock_guard<std::mutex> g(r.lock);
      r.endpoint = nullptr;
    }
  }
  settle.now();
  logWarning("[Catastrophic failure] Start Windows API IPC message receiver: ", "Fail");
}

// The instruction locks of one channel, tested in the order of the list.
struct LockTest {
  const char* instruction;
  NamedMutex::KeptProbe probe;
  bool acted = false;  // signalled and acted on; waits to be seen free
  unsigned errors = 0;
};

// Acts on the instruction of one held lock.
void actOnLockMode(const LockTest& t) {
  const std::string_view instruction(t.instruction);
  if (instruction == kInstructionSuicide) {
    logNormal("IPC Message Lock Mode: ", "Recivie Suicide message");
    if (const IPCFunction f = g_final.load()) {
      logNormal("IPC Message Lock Mode: ", "Exec final function");
      f();
    }
    exitProcess();
  }
  if (instruction == kInstructionMonitorStart) {
    logNormal("IPC Message Lock Mode: ", "Recivie MonitorStart message");
    hideNOWaitCommand(u"BrixLumacrestWorker.exe -start");
  } else if (instruction == kInstructionStart) {
    logNormal("IPC Message Lock Mode: ", "Recivie start message");
    runHook(g_start, "Execute start function", "No start function");
  } else if (instruction == kInstructionStop) {
    logNormal("IPC Message Lock Mode: ", "Recivie stop message");
    runHook(g_stop, "Execute stop function", "No stop function");
  } else {
    logNormal("IPC Message Lock Mode: ", "Recivie restart message");
    runHook(g_restart, "Execute restart function", "No restart function");
  }
}

// One pass over the locks: each one held by someone else is acted on once
// per hold. Tells whether a lock acted on is still held.
bool lockModeRound(LockTest* tests, std::size_t count) {
  bool held = false;
  for (std::size_t i = 0; i < count && !g_receiverStop.load() && !shuttingDown(); ++i) {
    LockTest& t = tests[i];
    const NamedMutex::Probe probe = t.probe.probe();
    if (probe == NamedMutex::Probe::Free) {
      t.acted = false;
      continue;
    }
    if (probe == NamedMutex::Probe::Error) {
      // Only a lock held by someone else is a signal.
      if (t.errors++ % kProbeErrorLogEvery == 0) {
        logWarning("IPC Message Lock Mode: probe fail: ", t.probe.fileName().c_str());
      }
      continue;
    }
    t.errors = 0;
    held = true;
    // One hold is one instruction, however long the sender holds it.
    if (t.acted) continue;
    t.acted = true;
    actOnLockMode(t);
    pause(kAfterSignalMs);
  }
  return held;
}

// The watch of the locks folder that a Lock Mode receiver waits on; stop
// requests wake it.
class WatchSlot {
 public:
  WatchSlot() = default;
  WatchSlot(const WatchSlot&) = delete;
  WatchSlot& operator=(const WatchSlot&) = delete;
  ~WatchSlot() { set(nullptr); }
  ipc::FolderWatch* get() const { return watch_.get(); }
  void set(std::unique_ptr<ipc::FolderWatch> watch) {
    Receivers& r = receivers();
    std::lock_guard<std::mutex> g(r.lock);
    if (watch_) std::erase(r.watches, watch_.get());
    watch_ = std::move(watch);
    if (watch_) r.watches.push_back(watch_.get());
  }

 private:
  std::unique_ptr<ipc::FolderWatch> watch_;
};

void runLockModeReceiver(const char* inputChannel, bool announce) {
  SettleOnce settle(announce);
  if (inputChannel == nullptr) {
    logNullParameter("inputChannel", kSource, __LINE__);
    return;
  }
  const std::string channel = copyChannel(inputChannel);
  const auto name = [&channel](const char* instruction) {
    return userMutexName(lockModeName(channel, instruction));
  };
  LockTest tests[] = {{kInstructionSuicide, NamedMutex::KeptProbe(name(kInstructionSuicide))},
                      {kInstructionMonitorStart, NamedMutex::KeptProbe(name(kInstructionMonitorStart))},
                      {kInstructionStart, NamedMutex::KeptProbe(name(kInstructionStart))},
                      {kInstructionStop, NamedMutex::KeptProbe(name(kInstructionStop))},
                      {kInstructionRestart, NamedMutex::KeptProbe(name(kInstructionRestart))}};
  constexpr std::size_t kTests = std::size(tests);
  std::vector<std::string> files;
  for (const LockTest& t : tests) files.push_back(t.probe.fileName());

  // The lock files are watched rather than polled: a sender opens a lock
  // file, takes its lock and gives it back, and each step is an event of
  // the file. The locks are tested after each event of theirs, every
  // round while a lock acted on is still held, and for a short spell after
  // an event: a sender outside this system opens the file before it takes
  // the lock, and only ours tell when they do. The folder is made when the
  // watch starts, and again when it goes away.
  WatchSlot watch;
  bool watchFailLogged = false;
  bool roundDue = true;
  bool held = false;
  auto spellEnd = std::chrono::steady_clock::time_point{};
  std::vector<ipc::FolderWatch::Change> changes;
  bool settled = false;
  auto nextWatchTry = std::chrono::steady_clock::time_point{};
  while (!g_receiverStop.load() && !shuttingDown()) {
    if (watch.get() == nullptr && std::chrono::steady_clock::now() >= nextWatchTry) {
      const std::string folder = NamedMutex::locksFolder();
      watch.set(folder.empty() ? nullptr : ipc::FolderWatch::open(folder, files));
      if (watch.get() == nullptr) {
        if (!watchFailLogged) logWarning("IPC Message Lock Mode: watch fail: ", folder.c_str());
        watchFailLogged = true;
        nextWatchTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchRetryMs);
      } else {
        watchFailLogged = false;
      }
      // A lock file made, or held, before the watch began counts as well.
      for (LockTest& t : tests) t.probe.reopen();
      roundDue = true;
    }
    if (!settled) {
      // Watching: a sender from here on is seen.
      settle.now();
      settled = true;
    }
    if (roundDue) {
      held = lockModeRound(tests, kTests);
      roundDue = false;
      continue;  // the round may have lasted: stop requests first
    }
    if (watch.get() == nullptr) {
      // No watch to wait on: the locks are polled every round, as during a
      // spell, since a sender holds its lock only briefly.
      pause(kPollRoundMs);
      roundDue = true;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool polling = held || now < spellEnd;
    const ipc::FolderWatch::Result got = watch.get()->wait(polling ? kPollRoundMs : -1, changes);
    switch (got) {
      case ipc::FolderWatch::Result::Changed:
        for (const ipc::FolderWatch::Change& c : changes) {
          for (LockTest& t : tests) {
            if (!c.name.empty() && c.name != t.probe.fileName()) continue;
            if (c.replaced) t.probe.reopen();
            roundDue = true;
            spellEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSpellMs);
          }
        }
        break;
      case ipc::FolderWatch::Result::TimedOut:
        roundDue = true;
        break;
      case ipc::FolderWatch::Result::Woken:
        break;
      case ipc::FolderWatch::Result::Gone:
        watch.set(nullptr);
        break;
      case ipc::FolderWatch::Result::Error:
        logWarning("IPC Message Lock Mode: watch fail: ", channel.c_str());
        watch.set(nullptr);
        nextWatchTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchRetryMs);
        break;
    }
  }
}

}  // namespace

void windowsAPIReceiver(const char* channel) { runWindowReceiver(channel, false); }
void lockModeReceiver(const char* channel) { runLockModeReceiver(channel, false); }

void startIPCReceiver(const char* inputChannel) {
  if (inputChannel == nullptr) {
    logNullParameter("inputChannel", kSource, __LINE__);
    return;
  }
  Receivers& r = receivers();
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.window.joinable() || r.poller.joinable()) {
      logWarning("IPC receiver already started: ", inputChannel);
      return;
    }
    if (r.idle()) {
      r.shutdown = false;
      g_receiverStop.store(false);
    }
    r.settled = 0;
    // Each thread gets its own copy of the channel.
    r.window = std::thread([c = copyChannel(inputChannel)] { runWindowReceiver(c.c_str(), true); });
    r.poller = std::thread([c = copyChannel(inputChannel)] { runLockModeReceiver(c.c_str(), true); });
  }
  if ((getOSFlag() & kOsFlagWindowsXP) != 0) {
    logNormal("IPC mode: ", "Windows API mode");
  } else {
    logNormal("IPC mode: ", "Cross platform + Windows API mode");
    // Both receivers ready, at most the start pause.
    std::unique_lock<std::mutex> g(r.lock);
    r.settledWake.wait_for(g, std::chrono::milliseconds(kStartPauseMs),
                           [&] { return r.settled >= kStartedReceivers || r.shutdown; });
  }
}

void startLockModeReceiver(const char* inputChannel) {
  if (inputChannel == nullptr) {
    logNullParameter("inputChannel", kSource, __LINE__);
    return;
  }
  const std::string channel = copyChannel(inputChannel);
  Receivers& r = receivers();
  std::lock_guard<std::mutex> g(r.lock);
  for (const auto& p : r.lockOnly) {
    if (p.first == channel && p.second.joinable()) {
      logWarning("IPC Message Lock Mode receiver already started: ", channel.c_str());
      return;
    }
  }
  if (r.idle()) {
    r.shutdown = false;
    g_receiverStop.store(false);
  }
  try {
    // Room first: a thread must never be dropped while it runs.
    r.lockOnly.reserve(r.lockOnly.size() + 1);
    std::pair<std::string, std::thread> entry(channel, std::thread());
    entry.second = std::thread([c = entry.first] { lockModeReceiver(c.c_str()); });
    r.lockOnly.push_back(std::move(entry));
  } catch (const std::exception&) {
    logAllocationFailure(kSource, __LINE__);
  }
}

void stopIPCReceiver() {
  Receivers& r = receivers();
  std::thread window, poller;
  std::vector<std::pair<std::string, std::thread>> lockOnly;
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.shutdown = true;
    if (r.endpoint != nullptr) r.endpoint->stop();
    window = std::move(r.window);
    poller = std::move(r.poller);
    lockOnly.swap(r.lockOnly);
  }
  wakeReceivers();
  if (window.joinable()) window.join();
  if (poller.joinable()) poller.join();
  for (auto& p : lockOnly) {
    if (p.second.joinable()) p.second.join();
  }
}

}  // namespace brix::rt
