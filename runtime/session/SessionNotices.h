#pragma once
// The desktop session as the programs that follow it see it: the logind
// watch, started once, with what became of it in the log. A notice reaches
// the program's IPC receiver, which pauses or ends the program.
#include "platform/logind/LogindWatch.h"

namespace brix::rt {

// Starts the watch (after the IPC receivers, so the notices have a
// receiver). A session that is already locked, or not its seat's active
// one, when the program starts is told as the notice it would have been
// (lock, or console disconnect): no notice follows until it changes, and
// the program acts as if the lock came just after its start.
session::LogindStart startSessionNotices();

// True for a started watch that found the session locked or inactive.
bool sessionAwayAtStart(const session::LogindStart& started);

// Ends the watch: no notice afterwards.
void stopSessionNotices();

}  // namespace brix::rt
