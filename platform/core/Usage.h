#pragma once
// How the programs answer their command lines: --help (or -h) prints the
// usage on standard output; an option or command a program does not know is
// refused with a line naming it and the usage on standard error, exit code 2.
#include <string_view>

#include "platform/core/Export.h"

namespace brix::usage {

inline constexpr int kBadUsage = 2;

inline bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Prints the usage on standard output; returns 0, the exit code.
BRIX_API int help(const char* text);

// Says what was refused (`what` empty: the command is missing) and the
// usage on standard error; returns kBadUsage, the exit code.
BRIX_API int refuse(const char* program, std::string_view what, const char* text);

}  // namespace brix::usage
