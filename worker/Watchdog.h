#pragma once
// "-watchdog": lives as long as the monitor, then resets the programs.
namespace brix::worker {

// Runs until the monitor's single-instance lock is free (then starts the
// worker with "-reset"); false (reported) at once when another watchdog
// holds the watchdog lock.
bool watchdog();

// Toggles logging on each pulse of the debug-mode event; never returns.
void debugStatusUpdateThread();

}  // namespace brix::worker
