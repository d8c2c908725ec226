// BrixLumacrest: the local HTTPS signing service. The command line is empty
// or the attempt number with which the tray monitor started the program;
// --help and --version answer and exit without serving.
#include <cstdio>
#include <cstring>
#include <string>

#include "service/Lumacrest.h"
#include "service/LumacrestSession.h"

namespace {

constexpr const char kUsage[] =
    "Usage: BrixLumacrest [ATTEMPT]\n"
    "The local HTTPS signing service for internet banking pages. It serves on\n"
    "127.0.0.1 and ::1 until it is stopped (SIGTERM or SIGINT).\n"
    "\n"
    "  ATTEMPT    the restart number given by the tray monitor after a crash\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("BrixLumacrest %s\n", brix::service::kLumacrestVersion);
    return 0;
  }
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return brix::service::WinMain(commandLine.c_str());
}
