// spawn CMDLINE [--nowait]: runs a command line as the runtime does and
//   exits with its exit code (0 without waiting).
// fds: exits with the number of open descriptors other than 0, 1 and 2,
//   printing each one.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Probe.h"
#include "platform/core/Utf16.h"
#include "runtime/Tool.h"

namespace {

int runSpawn(const probe::Args& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--nowait")) return probe::kUsage;
  const std::u16string cmd = brix::utf8ToUtf16(args[0]);
  if (args.size() == 2) {
    brix::rt::hideNOWaitCommand(cmd.c_str());
    return 0;
  }
  const int code = brix::rt::hideWaitCommand(cmd.c_str(), false);
  std::printf("%d\n", code);
  return code;
}

int runFds(const probe::Args& args) {
  if (!args.empty()) return probe::kUsage;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 255;
  const int own = ::dirfd(dir);
  int extra = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    std::printf("%d\n", fd);
    ++extra;
  }
  ::closedir(dir);
  return extra;
}

const probe::Registration kSpawn{"spawn", "spawn CMDLINE [--nowait]", &runSpawn};
const probe::Registration kFds{"fds", "fds", &runFds};

}  // namespace
