#pragma once
// The X server going away (the user logged out, or the server died) ends
// the monitor as its Quit does. Xlib ends a process whose connection breaks
// unless the I/O error handler never returns; this one hands the ending to
// a thread of its own and keeps the thread that met the error where it is.

namespace brix::monitor {

// Installs the handler for every Xlib connection of the process. Call it
// after the connections are opened: GTK sets its own (which exits) when it
// opens the display. `onLost` runs once, on a new thread, and must end the
// process.
void installDisplayLossHandler(void (*onLost)());

// True once a connection to the X server broke; desktop calls then return
// at once instead of waiting for a thread that can no longer answer.
bool displayLost();

}  // namespace brix::monitor
