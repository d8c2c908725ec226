// log N: switches logging on through the log ini and writes N front lines
// "probe line <pid> <i>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Probe.h"
#include "runtime/Tool.h"

namespace {

int runLog(const probe::Args& args) {
  if (args.size() != 1) return probe::kUsage;
  const int n = std::atoi(args[0].c_str());
  if (!brix::rt::setLog("rt_probe")) {
    std::fprintf(stderr, "rt_probe: logging is off\n");
    return 2;
  }
  const std::string pid = std::to_string(::getpid());
  for (int i = 0; i < n; ++i) {
    const std::string value = pid + " " + std::to_string(i);
    brix::rt::logNormal("probe line ", value.c_str());
  }
  return 0;
}

const probe::Registration kLog{"log", "log N", &runLog};

}  // namespace
