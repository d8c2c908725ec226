/*
 * Runs the rt_probe command named by the first argument, passing it the remaining arguments; a
 * missing or unknown command prints usage and exits 2.
 */
#include <cstdio>
#include <cstring>

#include "Probe.h"

namespace probe {
std::vector<Command>& commands() {
  // A function-local static is built on its first use, so it exists even when another file's
  // static initialization reaches it before main.
  static std::vector<Command> table;
  return table;
}
}  // namespace probe

namespace {

void usage(std::FILE* to) {
  std::fprintf(to, "Usage: rt_probe COMMAND ARGS...\n");
  for (const probe::Command& c : probe::commands()) std::fprintf(to, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc >= 2) {
    for (const probe::Command& c : probe::commands()) {
      // The first command whose name matches exactly runs, and its exit code is the program's.
      if (std::strcmp(c.name, argv[1]) == 0) return c.run(probe::Args(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "rt_probe: unknown command '%s'\n", argv[1]);
  } else {
    std::fprintf(stderr, "rt_probe: a command is missing\n");
  }
  usage(stderr);
  return 2;
}
