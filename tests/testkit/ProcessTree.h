#pragma once
// What /proc shows of the processes below one process (proc(5)): tests and
// benches find the content workers below the process that started them,
// and read their state and memory.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace brix::testkit {

// A /proc file's text ("" when it cannot be read, as when the process ended).
inline std::string procText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The processes below `root` at any depth, each with its name (the comm
// field of /proc/<pid>/stat).
inline std::map<pid_t, std::string> processesBelow(pid_t root) {
  std::map<pid_t, pid_t> parentOf;
  std::map<pid_t, std::string> nameOf;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
      nameOf[pid] = stat.substr(open + 1, close - open - 1);
      parentOf[pid] = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
    }
    ::closedir(proc);
  }
  std::map<pid_t, std::string> below;
  for (const auto& [pid, name] : nameOf) {
    pid_t up = parentOf[pid];
    while (up > 1 && up != root) up = parentOf.count(up) != 0 ? parentOf[up] : 0;
    if (up == root) below[pid] = name;
  }
  return below;
}

// The PSS of a process in KiB (smaps_rollup), 0 when it cannot be read.
inline double pssKib(pid_t pid) {
  const std::string rollup = procText("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const auto at = rollup.find("\nPss:");
  return at == std::string::npos ? 0 : std::atof(rollup.c_str() + at + 5);
}

}  // namespace brix::testkit
