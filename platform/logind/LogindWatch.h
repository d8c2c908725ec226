#pragma once
// Session notices from logind. The desktop session of this process is
// followed on the system bus and each change of its state reaches
// SessionEvents with the Windows code: locked 7 and unlocked 8 (the Lock and
// Unlock signals, or the LockedHint property that desktops locking on their
// own set), Active false 2 and true 1 (a session that stops being its seat's
// active one is disconnected from the console, as in a user switch). Each
// signal is a notice; a property is one when it changes the known state (a
// hint that follows the Lock signal is none).
#include <string>

namespace brix::session {

struct LogindStart {
  enum class State {
    Running,    // notices of `detail` (the session's object path) are followed
    Off,        // BRIX_LOGIND=0
    NoBus,      // no system bus (`detail`: why)
    NoSession,  // no logind, or no session of this process or user
    Failed,     // the bus refused the watch (`detail`: why)
  };
  State state = State::Failed;
  std::string detail;
  // While Running: the session's state when the watch started, which no
  // notice tells (a notice is a change).
  bool locked = false;
  bool active = true;
};

// Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket), finds the session ($XDG_SESSION_ID, else the session of this
// process, else the user's display session) and starts the thread that
// follows it. One watch per process: while one runs, a start answers
// Running with its session and its state as last known.
LogindStart startLogindWatch();

// Ends the watch and its thread; no notice is delivered after it returns.
void stopLogindWatch();

}  // namespace brix::session
