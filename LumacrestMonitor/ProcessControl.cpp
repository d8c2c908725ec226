#include "LumacrestMonitor/ProcessControl.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/core/AsciiCase.h"
#include "platform/core/Folders.h"
#include "platform/core/NamedMutex.h"
#include "platform/core/Process.h"
#include "runtime/IPCSender.h"
#include "runtime/Message.h"
#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

constexpr const char* kSource = "Tool.cpp";
const char* g_sender = kMonitorName;

bool waitGone(const char* caller, const char* target, bool logRounds) {
  for (int round = 0; round < kShutdownChecks; ++round) {
    if (!isProcessRunning(target)) return true;
    if (logRounds) {
      char line[512];
      std::snprintf(line, sizeof(line), "[%s] Wait for %s shutdown: ", caller, target);
      rt::logNormalNumber(line, round);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownCheckMs));
  }
  return !isProcessRunning(target);
}

// SIGKILL to the programs of this instance of that name, the calling
// process last when it is one of them.
void killInstance(const char* name, bool ignoreCase) {
  bool self = false;
  for (const pid_t pid : instanceProcesses(name, ignoreCase)) {
    if (pid == ::getpid()) {
      self = true;
    } else {
      process::killProcess(pid);
    }
  }
  if (self) process::killProcess(::getpid());
}

}  // namespace

void setSenderName(const char* name) { g_sender = name != nullptr ? name : kMonitorName; }

bool sendIPCMsg(const char* to, const char* instruction) {
  if (to == nullptr) {
    rt::logNullParameter("kcstrInputTo", "Message.cpp", __LINE__);
    return false;
  }
  if (instruction == nullptr || *instruction == '\0') {
    rt::logWarning("[Warning] ", "Instruction is empty");
    return false;
  }
  rt::logNormal("Send message mode: ", "Windows api mode");
  const bool ok = rt::sendIPCMsgWin(g_sender, to, instruction);
  if (rt::isLogOn()) rt::logNormal("Send message final result: ", ok ? "Success" : "Fail");
  return ok;
}

std::vector<pid_t> instanceProcesses(const char* name, bool ignoreCase) {
  std::vector<pid_t> pids = process::findByName(name, ignoreCase);
  // The lock that makes one program of its name per IPC folder.
  std::string lock;
  if (asciiCaseEqual(name, kMainProgram)) {
    lock = folders::instanceLockPath();
  } else if (asciiCaseEqual(name, kMonitorName)) {
    lock = NamedMutex::lockPath(folders::userName() + "_" + kMonitorName);
  }
  if (lock.empty()) return pids;
  std::erase_if(pids, [&lock](pid_t pid) { return process::holdsOtherFileNamed(pid, lock); });
  return pids;
}

bool isProcessRunning(const char* name) {
  if (name == nullptr) {
    rt::logNullParameter("processName", kSource, __LINE__);
    return false;
  }
  return !instanceProcesses(name, true).empty();
}

bool killProcessByName(const char* name) {
  if (name == nullptr) {
    rt::logNullParameter("filename", kSource, __LINE__);
    return true;
  }
  // Only programs of this user and instance; never the monitor itself by
  // accident of a matching name, since the monitor's own file name differs.
  killInstance(name, false);
  return true;
}

bool shutdownProgram(const char* caller, const char* target) {
  if (target == nullptr) {
    rt::logNullParameter("inputTo", kSource, __LINE__);
    return false;
  }
  if (caller == nullptr) caller = g_sender;
  sendIPCMsg(target, rt::kInstructionSuicide);
  killProcessByName(target);
  char line[512];
  bool gone = waitGone(caller, target, false);
  if (gone) {
    std::snprintf(line, sizeof(line), "[%s] %s kill %s success", caller, caller, target);
    rt::logNormal(line, "");
  } else {
    std::snprintf(line, sizeof(line), "%s kill %s fail", caller, target);
    rt::logWarning(line, "");
    // The forced kill: by name again, this time without regard to case (the
    // system's forced termination matches names so). No shell, no
    // outside program: the log names what is done.
    rt::logNormal("Start command kill mode", "");
    rt::logNormal("Kill by name, any case: ", target);
    killInstance(target, true);
    gone = waitGone(caller, target, true);
  }
  if (rt::isLogOn()) {
    std::snprintf(line, sizeof(line), "[%s] kill %s shutdown state: ", caller, target);
    rt::logNormal(line, gone ? "Success" : "Fail");
  }
  return gone;
}

}  // namespace brix::monitor
