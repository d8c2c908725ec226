// BrixLumacrest: the local HTTPS signing service. The command line is empty
// or the attempt number with which the tray monitor started the program;
// --help and --version answer and exit without serving, anything else is
// refused.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/core/Usage.h"
#include "service/Lumacrest.h"
#include "service/LumacrestSession.h"

namespace {

constexpr const char kUsage[] =
    "Usage: BrixLumacrest [ATTEMPT]\n"
    "The local HTTPS signing service for internet banking pages. It serves on\n"
    "127.0.0.1 and ::1 until it is stopped (SIGTERM or SIGINT).\n"
    "\n"
    "  ATTEMPT     the restart number given by the tray monitor after a crash\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n";

// The attempt number: decimal digits, as many as a command line of the
// monitor may carry.
bool isAttemptNumber(std::string_view arg) {
  if (arg.empty() || arg.size() > 64) return false;
  for (char c : arg) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace usage = brix::usage;
  if (argc > 2) {
    std::string all = argv[1];
    for (int i = 2; i < argc; ++i) all += std::string(" ") + argv[i];
    return usage::refuse("BrixLumacrest", all, kUsage);
  }
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (usage::isHelp(arg)) return usage::help(kUsage);
  if (arg == "--version") {
    std::printf("BrixLumacrest %s\n", brix::service::kLumacrestVersion);
    return 0;
  }
  if (!arg.empty() && !isAttemptNumber(arg)) return usage::refuse("BrixLumacrest", arg, kUsage);
  return brix::service::WinMain(argc == 2 ? argv[1] : "");
}
