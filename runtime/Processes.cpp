// Hidden child processes and per-user named mutexes.
#include <string>

#include "platform/core/ChildErrors.h"
#include "platform/core/Folders.h"
#include "platform/core/Process.h"
#include "platform/core/Utf16.h"
#include "runtime/Tool.h"
#include "runtime/ToolText.h"

namespace brix::rt {
using detail::narrowOf;

int hideWaitCommand(const char16_t* command, bool throughShell) {
  // A null command returns 1 without starting anything.
  if (command == nullptr) return 1;
  const std::string line = narrowOf(command);
  // The shell flag changes nothing but this warning, and the command runs the same either way.
  if (throughShell) logWarning("hideWaitCommand: no shell is started, the command runs by itself: ", line.c_str());
  const childerrors::Sink errors;
  const int code = process::spawnAndWait(line, errors.fd());
  // A negative result means the child never started, and is mapped to kCommandNotStarted. Any
  // other value is the child's own exit code.
  if (code < 0) {
    logWarning("hideWaitCommand: start fail: ", line.c_str());
    return kCommandNotStarted;
  }
  return code;
}

void hideNOWaitCommand(const char16_t* inputCommand) {
  if (inputCommand == nullptr) {
    logNullParameter("inputCommand", kToolSource, __LINE__);
    return;
  }
  const std::string command = narrowOf(inputCommand);
  logNormal("hideNOWaitCommand: ", command.c_str());
  const childerrors::Sink errors;
  // Nothing reports whether the start worked.
  process::spawnDetached(command, errors.fd());
}

std::unique_ptr<NamedMutex> getMutexLock(const char16_t* inputMutexLock, std::uint32_t waitMs) {
  if (inputMutexLock == nullptr) {
    logNullParameter("inputMutexLock", kToolSource, __LINE__);
    return nullptr;
  }
  // The user name goes in front, so two users asking for the same name get separate mutexes.
  const std::string name = folders::userName() + "_" + narrowOf(inputMutexLock);
  std::unique_ptr<NamedMutex> mutex = NamedMutex::open(name);
  if (mutex == nullptr) {
    logAllocationFailure(kToolSource, __LINE__);
    return nullptr;
  }
  // Only an owned mutex is returned. On any other result the object is destroyed here and null
  // comes back.
  if (mutex->acquire(waitMs) != NamedMutex::Acquire::Owned) return nullptr;
  return mutex;
}

bool waitMutexFree(const char16_t* inputMutexLock) {
  if (inputMutexLock == nullptr) {
    logNullParameter("inputMutexLock", kToolSource, __LINE__);
    return false;
  }
  // True only when the probe reports the mutex free, not on a timeout or an error.
  return NamedMutex::waitFree(folders::userName() + "_" + narrowOf(inputMutexLock)) == NamedMutex::Probe::Free;
}

}  // namespace brix::rt
