#pragma once
// rt_probe: drives the runtime from the shell for tests. Each subcommand
// lives in its own file and registers itself with a static Registration:
//
//   static const probe::Registration kLog{"log", "log N", &runLog};
//
// run() gets the arguments behind the subcommand name and returns the exit
// code.
#include <string>
#include <vector>

namespace probe {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* usage;
  int (*run)(const Args& args);
};

// Exit code of a command given wrong arguments (some commands answer 2 as a
// result; a command rt_probe doesn't know is refused with 2).
inline constexpr int kUsage = 64;

std::vector<Command>& commands();

struct Registration {
  Registration(const char* name, const char* usage, int (*run)(const Args&)) {
    commands().push_back({name, usage, run});
  }
};

}  // namespace probe
