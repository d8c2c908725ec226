// BrixContentWorker: the GPKI component's worker for what a page sends (XML
// documents, PFX files). The component starts it with one end of a socket
// pair as descriptor 3, sets its CPU and memory limits before each request
// of one session, sends it and reads the answer. The worker exits when the
// component closes its end, which its death does too. It is not meant to be
// run by hand.
#include <unistd.h>

#include <new>

#include "crypto/ZQCryptLib.h"
#include "gpki_component/GpkiWorker.h"
#include "platform/core/Usage.h"
#include "support/ZQLog.h"

namespace {

constexpr const char kUsage[] =
    "Usage: BrixContentWorker\n"
    "Serves the requests of one session of the GPKI component on descriptor 3\n"
    "under the limits the component sets, and exits when the component closes\n"
    "it. The component starts it; it takes no options.\n"
    "\n"
    "  -h, --help              print this text and exit\n";
constexpr int kComponentFd = 3;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The address space cannot bound a sanitized worker (its shadow reserves
// terabytes): its resident memory is bounded instead, with the runtime's
// own quarantine and shadow on top of what the work holds.
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=1536"; }
#endif

int main(int argc, char** argv) {
  namespace usage = brix::usage;
  if (argc == 2 && usage::isHelp(argv[1])) return usage::help(kUsage);
  if (argc != 1) return usage::refuse("BrixContentWorker", argv[1], kUsage);
  // An allocation over the address-space limit ends the worker with a code
  // of its own, which the component reports as the memory limit.
  std::set_new_handler([] { _exit(brix::gpki::kWorkerExitNoMemory); });
  // Its lines go where the component's go.
  ZQLogInit("CBrixZQGPKICryptLMQ", "ZQLog.ini");
  ZQXCrypt_Init();
  const int rc = brix::gpki::serveWorkerRequest(kComponentFd);
  // No clean-up of the libraries' state: the process ends here.
  _exit(rc);
}
