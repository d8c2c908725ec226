// BrixLumacrestWorker: performs one control command per run, given as its
// arguments (joined with blanks into the command line).
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/core/Usage.h"
#include "worker/WorkerCommands.h"

namespace {

constexpr const char kUsage[] =
    "Usage: BrixLumacrestWorker COMMAND\n"
    "Runs one control command of the local signing service and exits.\n"
    "\n"
    "  -start                  start the tray monitor, or tell the running one to start the service\n"
    "  -stop                   tell the monitor to stop the service\n"
    "  -restart                restart the service through the monitor\n"
    "  -monitorstart           only wait for the other workers' commands\n"
    "  -allstop                stop the watchdog, the monitor and the service\n"
    "  -reset                  -allstop, then start the monitor and the watchdog again\n"
    "  -watchdog               watch the monitor; reset the programs when it ends\n"
    "  -importRootCACert       trust this user's local roots (BRIX_TRUST_BACKEND: nss, dir, system)\n"
    "  -KeyToByte FILE         append the key file's bytes as a C array to Cert.h here\n"
    "  -uninstalldetect UNINSTALLER PATH, -delete PATH\n"
    "                          for uninstallers (the worker's own file is deleted afterwards,\n"
    "                          except in a build tree)\n"
    "  -h, --help              print this text and exit\n"
    "\n"
    "-start and -restart copy the service's lines to standard error until it serves\n"
    "(20 s at most; all its lines go to BrixLumacrest-stderr.log in the user temp folder).\n"
    "-start first asks a service of its own IPC folder that runs without the monitor\n"
    "to stop (SIGTERM).\n"
    "A failed command says why on standard error and exits with a non-zero code.\n";

}  // namespace

// Help text, refusals and runWorker's code all leave through this return value.
int main(int argc, char** argv) {
  namespace usage = brix::usage;
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Help is given only when it is the sole argument. "-h x" falls through to commandOf and is
  // refused as Unknown.
  if (argc == 2 && usage::isHelp(argv[1])) return usage::help(kUsage);
  std::string line;
  // Arguments are joined with single blanks, so "-delete" followed by "/a b" reads the same as
  // three arguments.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  // "-START" matches -start because whole-line commands ignore case. "-start x" is Unknown, while
  // "-delete /x" matches by its prefix.
  const brix::worker::Command command = brix::worker::commandOf(line);
  if (command == brix::worker::Command::Unknown) return usage::refuse("BrixLumacrestWorker", line, kUsage);
  // Refused before runWorker, so no log, lock or self-deletion happens. The reason and the usage
  // text go to standard error.
  if (const std::string why = brix::worker::refusalOf(command, line); !why.empty()) {
    std::fprintf(stderr, "BrixLumacrestWorker: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return usage::kBadUsage;
  }
  return brix::worker::runWorker(line);
}
