#pragma once
// Child processes without a shell, and running programs found by name.
//
// A command line is split by the Windows rules into argv; the program is
// looked up in the program folder, then in PATH (never the current folder),
// as given and without ".exe". Children start in their own session with
// stdin, stdout and stderr on /dev/null (stderr on `errorFd` when one is
// given) and no other descriptor, with the
// default signal mask and dispositions. Children nobody waits for are reaped
// by a thread of this library, so none stays a zombie.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Export.h"

namespace brix::process {

// Windows command-line rules: blanks separate arguments outside quotes;
// 2n backslashes before a quote give n and the quote toggles quoting,
// 2n+1 give n and a literal quote; "" inside quotes is a literal quote. The
// first argument ends at the first blank, or at the closing quote when it
// begins with one, and takes backslashes literally.
BRIX_API std::vector<std::string> splitCommandLine(std::string_view cmdline);

// The file that argv[0] names: an absolute path as it stands; a relative
// path with '/' below the program folder; a bare name in the program folder,
// then in each absolute PATH folder. Empty when there is no executable file.
BRIX_API std::string findProgram(std::string_view argv0);

// Starts the command and returns at once; -1 when it can't be started.
BRIX_API pid_t spawnDetached(std::string_view cmdline, int errorFd = -1);

// Starts the command and waits for it. Its exit code (128 + signal when a
// signal ended it); -1 when it can't be started.
BRIX_API int spawnAndWait(std::string_view cmdline, int errorFd = -1);

// The same with the arguments given one by one (nothing is split or
// quoted); argv[0] is looked up as findProgram says.
BRIX_API pid_t spawnArgvDetached(const std::vector<std::string>& argv, int errorFd = -1);
BRIX_API int spawnArgvAndWait(const std::vector<std::string>& argv, int errorFd = -1);

// Processes of this uid whose program file name equals `name`; both sides
// compared without ".exe".
BRIX_API std::vector<pid_t> findByName(std::string_view name, bool ignoreCase);

// True when the process holds open a file of the same name as `file` (its
// last path component) that is not `file` itself: the lock file of another
// instance of a program, say, also one removed while held (its folder
// gone). False when its descriptors can't be read.
BRIX_API bool holdsOtherFileNamed(pid_t pid, const std::string& file);

// SIGKILL to a process of this uid. False when it isn't ours or is gone.
BRIX_API bool killProcess(pid_t pid);

// SIGTERM to a process of this uid: it may end in its own way. False when
// it isn't ours or is gone.
BRIX_API bool terminateProcess(pid_t pid);

// SIGKILL to every process of this uid that findByName finds (the calling
// process last, when it is one of them). The number of processes killed.
BRIX_API int killByName(std::string_view name, bool ignoreCase);

}  // namespace brix::process
