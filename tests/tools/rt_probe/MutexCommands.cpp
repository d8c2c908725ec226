// lock NAME [MS]: takes the user's mutex NAME (waiting up to MS ms), prints
//   "owned" and holds it until standard input ends (exit 0), or prints
//   "busy" (exit 1).
// named-lock NAME: the same for the named mutex NAME as the components
//   open it (no user prefix), taken at once or not at all.
// probe NAME: prints "held" (exit 0), "free" (exit 1) or "error" (exit 2)
//   for the user's mutex NAME, without taking it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Probe.h"
#include "platform/core/Folders.h"
#include "platform/core/NamedMutex.h"
#include "platform/core/Utf16.h"
#include "runtime/Tool.h"

namespace {

// Tells the caller the lock is held and keeps it until standard input ends.
template <class Lock>
int holdUntilInputEnds(Lock& lock) {
  std::printf("owned\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  lock->release();
  return 0;
}

int runLock(const probe::Args& args) {
  if (args.empty() || args.size() > 2) return probe::kUsage;
  const std::uint32_t waitMs = args.size() == 2 ? static_cast<std::uint32_t>(std::atol(args[1].c_str())) : 0;
  const std::u16string name = brix::utf8ToUtf16(args[0]);
  auto lock = brix::rt::getMutexLock(name.c_str(), waitMs);
  if (lock == nullptr) {
    std::printf("busy\n");
    return 1;
  }
  return holdUntilInputEnds(lock);
}

int runNamedLock(const probe::Args& args) {
  if (args.size() != 1) return probe::kUsage;
  auto lock = brix::NamedMutex::open(args[0]);
  if (lock == nullptr || lock->acquire(0) != brix::NamedMutex::Acquire::Owned) {
    std::printf("busy\n");
    return 1;
  }
  return holdUntilInputEnds(lock);
}

int runProbe(const probe::Args& args) {
  if (args.size() != 1) return probe::kUsage;
  switch (brix::NamedMutex::probe(brix::folders::userName() + "_" + args[0])) {
    case brix::NamedMutex::Probe::Held:
      std::printf("held\n");
      return 0;
    case brix::NamedMutex::Probe::Free:
      std::printf("free\n");
      return 1;
    default:
      std::printf("error\n");
      return 2;
  }
}

const probe::Registration kLock{"lock", "lock NAME [MS]", &runLock};
const probe::Registration kNamedLock{"named-lock", "named-lock NAME", &runNamedLock};
const probe::Registration kProbe{"probe", "probe NAME", &runProbe};

}  // namespace
