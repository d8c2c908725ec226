/*
 * Starts the logind session watch, logs how it started, and when a running watch finds the session
 * already locked or inactive, injects the matching session event so the program reacts as if it
 * had just been notified.
 */
#include "runtime/session/SessionNotices.h"

#include "platform/session/SessionEvents.h"
#include "runtime/Tool.h"

namespace brix::rt {

bool sessionAwayAtStart(const session::LogindStart& started) {
  // A watch in any state other than Running counts as not away, whatever its locked and active
  // fields hold.
  return started.state == session::LogindStart::State::Running && (started.locked || !started.active);
}

session::LogindStart startSessionNotices() {
  using State = session::LogindStart::State;
  const session::LogindStart started = session::startLogindWatch();
  switch (started.state) {
    case State::Running:
      logNormal("Session notices: logind session ", started.detail.c_str());
      break;
    case State::Off:
      logNormal("Session notices: ", "Off (BRIX_LOGIND=0)");
      break;
    case State::NoBus:
      logWarning("Session notices: no system bus: ", started.detail.c_str());
      break;
    case State::NoSession:
      logWarning("Session notices: no logind session: ", started.detail.c_str());
      break;
    case State::Failed:
      logWarning("Session notices: logind watch fail: ", started.detail.c_str());
      break;
  }
  if (sessionAwayAtStart(started)) {
    logNormal("Session notices: ", started.locked ? "locked at start" : "not active at start");
    // Locked wins over inactive: a locked and inactive session injects the lock notice, not the
    // console disconnect.
    session::SessionEvents::inject(started.locked ? session::kSessionLock : session::kConsoleDisconnect);
  }
  return started;
}

void stopSessionNotices() { session::stopLogindWatch(); }

}  // namespace brix::rt
