#pragma once
// What "-start" and "-restart" tell the user: the programs they start have
// no terminal, so the worker follows the main program's lines in the file of
// children's errors (platform/core/ChildErrors.h) until it says it serves,
// ends without serving, or a deadline passes, and copies them to its own
// standard error.
#include <sys/types.h>

#include <string>

namespace brix::worker {

enum class StartOutcome {
  Serving,     // the main program said it serves
  NotServing,  // it said why not and no longer runs
  NoWord,      // nothing conclusive before the deadline
};

// Where the watch starts: the file's end now, before anything is started.
struct StartMark {
  std::string path;  // empty: no file to follow
  off_t end = 0;
};

// The mark, or an empty one when this process's own standard error is that
// file (a worker started by the other programs tells nobody).
StartMark markChildErrors();

// Follows the file from the mark for at most `deadlineMs`, copying every
// line of the programs ("BrixLumacrest...") to standard error.
StartOutcome watchStart(const StartMark& mark, int deadlineMs);

// The worker's own word on an outcome (nothing for Serving); the exit code.
int tellStartOutcome(StartOutcome outcome, const StartMark& mark, int deadlineMs);

}  // namespace brix::worker
