#pragma once
// Names and timings of the worker's commands.
namespace brix::worker {

inline constexpr const char* kWorkerName = "LumacrestWorker";        // sender name and lock
inline constexpr const char16_t* kWorkerLock = u"LumacrestWorker";
inline constexpr const char* kMonitorProgram = "BrixLumacrestMonitor.exe";
inline constexpr const char16_t* kMonitorCommand = u"BrixLumacrestMonitor.exe";
inline constexpr const char16_t* kMonitorLock = u"BrixLumacrestMonitor.exe";
inline constexpr const char* kMainProgram = "BrixLumacrest.exe";
inline constexpr const char* kWatchdogChannel = "BrixLumacrestWatchdog";
inline constexpr const char16_t* kWatchdogLock = u"BrixLumacrestWatchdog";
inline constexpr const char16_t* kWatchdogCommand = u"BrixLumacrestWorker.exe -watchdog";
inline constexpr const char16_t* kResetCommand = u"BrixLumacrestWorker.exe -reset";
inline constexpr const char* kSharedDataName = "BrixLumacrest";
// The uninstaller's processes the worker waits for.
inline constexpr const char* kUninstallerProcesses[] = {"Au_.exe", "Un_A.exe"};

// The worker lock: 11 tries of a 200 ms wait, 500 ms apart.
inline constexpr int kLockTries = 11;
inline constexpr int kLockWaitMs = 200;
inline constexpr int kLockPauseMs = 500;
// Deleting: 11 tries, 500 ms apart.
inline constexpr int kDeleteTries = 11;
inline constexpr int kDeletePauseMs = 500;

// The exit code of a malformed "-uninstalldetect"; of any other failed command.
inline constexpr int kParameterError = 61005;
inline constexpr int kFailed = 1;

}  // namespace brix::worker
