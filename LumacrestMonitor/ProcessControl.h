#pragma once
// Sending instructions from the monitor and stopping programs by name.
#include <sys/types.h>

#include <string_view>
#include <vector>

namespace brix::monitor {

// The monitor's sender name and the programs it steers.
inline constexpr const char* kMonitorName = "BrixLumacrestMonitor.exe";
inline constexpr const char* kMainProgram = "BrixLumacrest.exe";
inline constexpr const char* kWatchdogChannel = "BrixLumacrestWatchdog";

// The sender name of sendIPCMsg and shutdownProgram: the monitor's unless a
// program that shares these tools (the worker) names itself once at start.
void setSenderName(const char* name);

// Sends one instruction to the channel `to` from the sender name. False for a
// missing `to` or an empty instruction (nothing is sent).
bool sendIPCMsg(const char* to, const char* instruction);

// The programs of this user with that file name (compared as findByName
// does) that belong to this instance. A main program or monitor that holds
// the single-instance lock of another IPC folder (the main program's lock
// file, the monitor's named mutex) belongs to another instance: a service
// a test or another desktop started with folders of its own.
std::vector<pid_t> instanceProcesses(const char* name, bool ignoreCase);

// Whether a program of this instance with that file name runs (name
// compared without regard to case, with or without ".exe").
bool isProcessRunning(const char* name);

// Kills every program of this instance whose file name is exactly `name`
// (case-sensitive). Always true.
bool killProcessByName(const char* name);

// Suicide instruction, kill by name, then a second kill round; true when the
// program no longer runs at the end. `caller` names the log lines.
bool shutdownProgram(const char* caller, const char* target);

// How often and how long shutdownProgram checks (30 x 100 ms per round).
inline constexpr int kShutdownChecks = 30;
inline constexpr int kShutdownCheckMs = 100;

}  // namespace brix::monitor
