// port PORT [--ipv6]: prints "in use" (exit 0) or "free" (exit 1).
#include <cstdio>
#include <cstdlib>

#include "Probe.h"
#include "runtime/Tool.h"

namespace {

int runPort(const probe::Args& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--ipv6")) return probe::kUsage;
  const bool inUse = brix::rt::isPortInUse(std::atoi(args[0].c_str()), args.size() == 2);
  std::printf("%s\n", inUse ? "in use" : "free");
  return inUse ? 0 : 1;
}

const probe::Registration kPort{"port", "port PORT [--ipv6]", &runPort};

}  // namespace
