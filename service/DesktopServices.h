#pragma once
// What the program takes from the desktop it runs on: session notices from
// logind (a lock or a disconnect runs the final function through the IPC
// receiver; a session already locked at start ends the program as a lock
// just after its start would) and the X11 window system of the top-most watcher. Each one
// that can't be had is logged once and left out; the service runs without.

namespace brix::service {

// Called once at start-up, after the logger and the IPC receivers.
void startDesktopServices();
// Called at shutdown, after the servers stopped: no notice and no top-most
// watch runs afterwards.
void stopDesktopServices();

}  // namespace brix::service
