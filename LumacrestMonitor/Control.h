#pragma once
// Start-up pieces, the Keeper thread, the control operations and debug mode.
#include <string>

#include "runtime/IPCReceiver.h"

namespace brix::monitor {

// Control operations (also the IPC receivers' hooks).
void startLumacrest();
void stopLumacrest();
void restartLumacrest();
void MonitorFinal();
// The Keeper's state or the pause flag changed: wakes the Keeper, which
// sleeps while it is stopped, asleep or waiting for a restart to be done.
void keeperStateChanged();
// The IPC receivers' hooks: the control operations above and the Keeper's
// pause flag.
rt::IPCHooks monitorIPCHooks();

// The Keeper: starts the main program up to eight times in a row.
void Keeper();
inline constexpr int kKeeperAttempts = 8;

// Debug mode: the log ini file in the user's temp folder and logging.
std::string makeLogIniText(const std::string& desktopFolder);
void startDebugMode();
void stopDebugMode();
void toggleDebugMode();
bool initDebugStatusUpdateEvent();
void pulseDebugStatusUpdateEvent();

// Reads the settings file of the shared data folder into the flags (start
// values when the folder fails the private-folder check; nothing is then
// read or written there).
void loadSharedSettings();
// Rewrites the settings file from the flags in memory.
void saveSettings();

// Called by MonitorFinal once the monitor is to end (the program's main loop
// stops its endpoint here).
void setQuitFunction(void (*quit)());

// The log prefix setLog is given when debug mode switches logging on.
void setLogPrefix(const std::string& prefix);

}  // namespace brix::monitor
