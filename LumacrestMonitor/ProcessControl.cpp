#include "LumacrestMonitor/ProcessControl.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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

bool isProcessRunning(const char* name) {
  if (name == nullptr) {
    rt::logNullParameter("processName", kSource, __LINE__);
    return false;
  }
  return !process::findByName(name, true).empty();
}

bool killProcessByName(const char* name) {
  if (name == nullptr) {
    rt::logNullParameter("filename", kSource, __LINE__);
    return true;
  }
  // Only programs of this user; never the monitor itself by accident of a
  // matching name, since the monitor's own file name differs.
  process::killByName(name, false);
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
    process::killByName(target, true);
    gone = waitGone(caller, target, true);
  }
  if (rt::isLogOn()) {
    std::snprintf(line, sizeof(line), "[%s] kill %s shutdown state: ", caller, target);
    rt::logNormal(line, gone ? "Success" : "Fail");
  }
  return gone;
}

}  // namespace brix::monitor
