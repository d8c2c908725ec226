#pragma once
// The worker's command table and one run of it.
#include <string>
#include <string_view>

namespace brix::worker {

enum class Command {
  Start, Stop, Restart, MonitorStart, AllStop, Reset,  // these take the worker lock
  UninstallDetect, Delete, KeyToByte, Watchdog, ImportRootCACert,
  Unknown
};

// The command of a command line: whole-line commands compared without regard
// to case, the others by their (case-sensitive) prefix.
Command commandOf(std::string_view commandLine);
bool takesLock(Command command);

// Why a command line cannot run as it stands ("" when it can): "-KeyToByte"
// without a key file, and "-delete" without a path from a build tree (there
// it would delete only the worker's own file, which the tree keeps).
std::string refusalOf(Command command, std::string_view commandLine);

// True when the worker runs from a cmake build tree, not from an installed
// program folder: the tree's CMakeCache.txt lies beside its bin/ folder.
bool runsFromBuildTree();

// Runs one command; returns the exit code. The worker's program file is
// deleted afterwards when the command asks for it.
int runWorker(std::string_view commandLine);

}  // namespace brix::worker
