// BrixLumacrestWorker: performs one control command per run, given as its
// arguments (joined with blanks into the command line).
#include <signal.h>

#include <string>

#include "worker/WorkerCommands.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return brix::worker::runWorker(line);
}
