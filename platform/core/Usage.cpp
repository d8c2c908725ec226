#include "platform/core/Usage.h"

#include <cstdio>

namespace brix::usage {

// Kept out of line, in the shared library: a program that named stdout or
// stderr itself would export them (copy relocations).
int help(const char* text) {
  std::fputs(text, stdout);
  return 0;
}

int refuse(const char* program, std::string_view what, const char* text) {
  if (what.empty()) {
    std::fprintf(stderr, "%s: a command is missing\n", program);
  } else {
    std::fprintf(stderr, "%s: unknown option or command '%.*s'\n", program, static_cast<int>(what.size()),
                 what.data());
  }
  std::fputs(text, stderr);
  return kBadUsage;
}

}  // namespace brix::usage
