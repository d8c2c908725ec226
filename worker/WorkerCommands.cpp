#include "worker/WorkerCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "LumacrestMonitor/ProcessControl.h"
#include "platform/core/AsciiCase.h"
#include "platform/core/Folders.h"
#include "platform/core/Process.h"
#include "runtime/Message.h"
#include "runtime/Tool.h"
#include "worker/DeleteArea.h"
#include "worker/KeyToByte.h"
#include "worker/Names.h"
#include "worker/RootImport.h"
#include "worker/StartWatch.h"
#include "worker/UninstallDetect.h"
#include "worker/Watchdog.h"
#include "worker/WorkerLog.h"

#ifndef BRIX_GIT_TIME
#define BRIX_GIT_TIME "unknown"
#endif

namespace brix::worker {
namespace {

struct Row {
  const char* text;
  bool prefix;
  Command command;
};

constexpr Row kCommands[] = {
    {"-start", false, Command::Start},
    {"-stop", false, Command::Stop},
    {"-restart", false, Command::Restart},
    {"-monitorstart", false, Command::MonitorStart},
    {"-allstop", false, Command::AllStop},
    {"-reset", false, Command::Reset},
    {"-uninstalldetect", true, Command::UninstallDetect},
    {"-delete", true, Command::Delete},
    {"-KeyToByte", true, Command::KeyToByte},
    {"-watchdog", false, Command::Watchdog},
    {"-importRootCACert", false, Command::ImportRootCACert},
};

std::string g_prefix = kWorkerName;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::unique_ptr<NamedMutex> takeWorkerLock() {
  for (int i = 0; i < kLockTries; ++i) {
    if (auto lock = rt::getMutexLock(kWorkerLock, kLockWaitMs)) return lock;
    sleepMs(kLockPauseMs);
  }
  return nullptr;
}

// How long "-start" and "-restart" wait for the main program's word: its
// start-up on a loaded machine, and the monitor's pause between launches.
constexpr int kStartDeadlineMs = 20000;

// Said on standard error, and logged, for whoever ran the worker.
void tellNote(const char* text) {
  rt::logNormal(text, "");
  std::fprintf(stderr, "BrixLumacrestWorker: %s\n", text);
}

// How long a service asked to stop (SIGTERM) is given before the monitor's
// first round ends it outright.
constexpr int kServiceStopMs = 10000;
constexpr int kServiceStopPollMs = 100;

// A main program of this instance that runs without the monitor
// (./scripts/run in a terminal, say) would be killed outright by the
// monitor's first round. It is asked to stop first, and whoever ran the
// worker is told. The services of other IPC folders are not this worker's.
void stopServiceWithoutMonitor() {
  const std::vector<pid_t> pids = monitor::instanceProcesses(kMainProgram, true);
  if (pids.empty()) return;
  std::string list;
  for (const pid_t pid : pids) {
    if (!process::terminateProcess(pid)) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(pid);
  }
  if (list.empty()) return;
  int waited = 0;
  while (monitor::isProcessRunning(kMainProgram) && waited < kServiceStopMs) {
    sleepMs(kServiceStopPollMs);
    waited += kServiceStopPollMs;
  }
  std::string text = "stopped the service that ran without the monitor (process " + list +
                     ", started in a terminal, say); the monitor starts it again";
  if (monitor::isProcessRunning(kMainProgram)) {
    text = "asked the service that ran without the monitor to stop (process " + list + "); it still runs after " +
           std::to_string(kServiceStopMs / 1000) + " s, so the monitor ends it";
  }
  tellNote(text.c_str());
}

// Where the main program's lines will be followed from. A user temp folder
// that is not private keeps neither the programs' lines nor their log: that
// is said here, since nothing the programs say reaches anyone.
StartMark markOrTell() {
  const std::string temp = folders::userTempDir();
  if (!folders::isPrivateDir(temp)) {
    const std::string text = "the user temp folder " + temp +
                             " is not a private folder of yours (another user's, or writable by others): the "
                             "programs keep neither their lines nor their log there, so nothing tells whether "
                             "the service serves";
    tellNote(text.c_str());
  }
  return markChildErrors();
}

// Messages the running monitor, or starts it when it doesn't run. Where the
// main program's lines can be followed, `mark` says from where (else it
// stays empty and nobody waits for them).
void startOrTell(Command command, StartMark& mark) {
  const char* instruction = command == Command::Start ? rt::kInstructionStart : rt::kInstructionRestart;
  if (monitor::isProcessRunning(kMonitorProgram)) {
    if (command == Command::Start && monitor::isProcessRunning(kMainProgram)) {
      monitor::sendIPCMsg(kMonitorProgram, instruction);
      tellNote("the service runs already");
      return;
    }
    mark = markOrTell();
    monitor::sendIPCMsg(kMonitorProgram, instruction);
  } else {
    if (command == Command::Restart && !monitor::isProcessRunning(kMainProgram)) {
      tellNote("nothing was running: starting the monitor");
    }
    stopServiceWithoutMonitor();
    mark = markOrTell();
    rt::hideNOWaitCommand(kMonitorCommand);
  }
}

// "-stop" with nothing to stop says so (still a success).
void stop() {
  if (!monitor::isProcessRunning(kMonitorProgram)) {
    tellNote("nothing to stop: the monitor is not running");
    return;
  }
  if (!monitor::isProcessRunning(kMainProgram)) tellNote("the service was not running");
  monitor::sendIPCMsg(kMonitorProgram, rt::kInstructionStop);
}

void stopAll() {
  rt::logNormal("Stop area", "");
  monitor::sendIPCMsg(kWatchdogChannel, rt::kInstructionSuicide);
  sleepMs(500);
  monitor::shutdownProgram(kWorkerName, kMonitorProgram);
  monitor::shutdownProgram(kWorkerName, kMainProgram);
}

// Deletes the worker's own program file. Linux removes a running program's
// file at once, so this runs after the command finished, without a delay
// and without a shell.
void deleteSelf() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return;
  std::string self(buf, static_cast<std::size_t>(n));
  if (::unlink(self.c_str()) != 0) rt::logWarning("Delete self fail: ", self.c_str());
}

}  // namespace

const std::string& logPrefix() { return g_prefix; }
void setLogPrefix(std::string prefix) { g_prefix = std::move(prefix); }

void tellFailure(const char* text, const char* detail) {
  std::fprintf(stderr, "BrixLumacrestWorker: %s%s\n", text, detail);
}

void reportFailure(const char* text, const char* detail) {
  rt::logError(text, detail);
  tellFailure(text, detail);
}

Command commandOf(std::string_view line) {
  for (const Row& row : kCommands) {
    const std::string_view text = row.text;
    if (row.prefix ? line.substr(0, text.size()) == text : asciiCaseEqual(line, text)) return row.command;
  }
  return Command::Unknown;
}

bool takesLock(Command command) { return command <= Command::Reset; }

bool runsFromBuildTree() {
  struct stat st{};
  return ::stat((folders::programDir() + "/../CMakeCache.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string refusalOf(Command command, std::string_view commandLine) {
  // Text after the command's first blank, as the command itself reads it.
  const std::size_t blank = commandLine.find(' ');
  const bool bare = blank == std::string_view::npos ||
                    commandLine.find_first_not_of(' ', blank) == std::string_view::npos;
  if (command == Command::KeyToByte && bare) return "-KeyToByte needs a key file";
  if (command == Command::Delete && bare && runsFromBuildTree()) {
    return "-delete needs a path (without one it deletes only the worker's own file, which a build tree keeps)";
  }
  return {};
}

int runWorker(std::string_view commandLine) {
  rt::Text sid = rt::generateSessionId();
  setLogPrefix(std::string(kWorkerName) + "-" + (sid ? sid.get() : ""));
  rt::setLog(logPrefix().c_str());
  monitor::setSenderName(kWorkerName);
  const std::string line(commandLine);
  rt::logNormal("Compile time: ", BRIX_GIT_TIME);
  rt::logNormal("Command: ", line.c_str());

  const Command command = commandOf(line);
  std::unique_ptr<NamedMutex> lock;
  if (takesLock(command)) {
    lock = takeWorkerLock();
    if (!lock) {
      reportFailure("Get mutex lock time out", " (another worker's command kept the worker lock)");
      return kFailed;
    }
  }
  int code = 0;
  bool selfDelete = false;
  StartMark watch;
  switch (command) {
    case Command::Start:
    case Command::Restart:
      startOrTell(command, watch);
      break;
    case Command::Stop:
      stop();
      break;
    case Command::MonitorStart:
      break;
    case Command::AllStop:
      stopAll();
      break;
    case Command::Reset:
      stopAll();
      rt::hideNOWaitCommand(kMonitorCommand);
      rt::logNormal("Reset complete", "");
      rt::hideNOWaitCommand(kWatchdogCommand);
      break;
    case Command::UninstallDetect:
      code = uninstallDetect(line, selfDelete);
      break;
    case Command::Delete: {
      selfDelete = true;
      // The walk upwards ends below the parent of the install folder.
      const std::string install = folders::programDir();
      const std::size_t slash = install.rfind('/');
      if (!deleteArea(line, slash == 0 || slash == std::string::npos ? "/" : install.substr(0, slash))) {
        code = kFailed;
      }
      break;
    }
    case Command::KeyToByte:
      if (!keyToByte(line)) code = kFailed;
      break;
    case Command::Watchdog:
      if (!watchdog()) code = kFailed;
      break;
    case Command::ImportRootCACert:
      if (!importRootCACert()) code = kFailed;
      break;
    case Command::Unknown:
      break;
  }
  if (lock) lock->release();
  // A build tree keeps its worker, whatever the command did with its path.
  if (selfDelete && runsFromBuildTree()) {
    tellNote("a build tree keeps its worker: its own file was not deleted");
  } else if (selfDelete) {
    deleteSelf();
  }
  // Followed without the lock: the programs started meanwhile may run a
  // worker command of their own.
  if (!watch.path.empty()) code = tellStartOutcome(watchStart(watch, kStartDeadlineMs), watch, kStartDeadlineMs);
  return code;
}

}  // namespace brix::worker
