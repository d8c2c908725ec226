#pragma once
// How the programs answer their command lines: --help (or -h) prints the
// usage on standard output; an option or command a program does not know is
// refused with a line naming it and the usage on standard error, exit code 2.
#include <cstdio>
#include <string_view>

namespace brix::usage {

inline constexpr int kBadUsage = 2;

inline bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

inline int help(const char* text) {
  std::fputs(text, stdout);
  return 0;
}

// `what` is empty when the command is missing altogether.
inline int refuse(const char* program, std::string_view what, const char* text) {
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
