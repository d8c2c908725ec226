// BrixContentWorker: the parent of the GPKI component's workers for what a
// page sends (XML documents, PFX files). The component starts it with
// one end of a socket pair as descriptor 3; it sets up the libraries,
// confines itself (GpkiWorkerSandbox.h) and forks a worker for each socket
// the component passes it (process::serveForks). Each worker adds its own
// filter and serves the requests of one session on its socket, under the
// limits the component sets before each; from then on it opens nothing, so
// it writes no log (its component logs how each call ended) and asks its
// component for the reference files it reads. The parent exits when the
// component closes its end, which its death does too, and its workers end
// with it. It is not meant to be run by hand.
#include <iconv.h>
#include <malloc.h>
#include <unistd.h>

#include <ctime>
#include <new>

#include "crypto/ZQCryptLib.h"
#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiWorkerSandbox.h"
#include "platform/core/BoundedChild.h"
#include "platform/core/Usage.h"

namespace {

constexpr const char kUsage[] =
    "Usage: BrixContentWorker\n"
    "Forks the GPKI component's workers, each serving the requests of one\n"
    "session under the limits the component sets, as the component asks on\n"
    "descriptor 3, and exits when the component closes it. The component\n"
    "starts it; it takes no options.\n"
    "\n"
    "  -h, --help              print this text and exit\n";
constexpr int kComponentFd = 3;
// The exit code of the parent or a worker when the kernel refused its
// filter.
constexpr int kExitNoSandbox = 71;

// What the libraries would otherwise load on first use, loaded once in the
// parent while files can still be opened: the code page converters (glibc
// loads a converter's module at iconv_open and may unload it once unused,
// so these stay open) and the local time zone.
void loadBeforeSandbox() {
  static constexpr const char* kCodePages[] = {"CP950", "CP936", "CP932"};
  for (const char* cp : kCodePages) {
    (void)iconv_open("UTF-16LE", cp);
    (void)iconv_open(cp, "UTF-16LE");
  }
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)localtime_r(&now, &local);
  // The C library's allocator reads its huge-page settings from /sys when
  // it is first used. A sanitized worker allocates through the sanitizer
  // runtime, so its first use would be an idle trim's, under the filter
  // that opens no file and ends the worker: it starts here.
  (void)::malloc_trim(0);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The address space cannot bound a sanitized worker (its shadow reserves
// terabytes): the parent's resident memory is bounded instead, with the
// runtime's own quarantine and shadow on top of what it holds. Its figure
// is the peak (getrusage): the filter lets it open no /proc file. The
// runtime's thread that keeps this bound does not survive a fork, so a
// sanitized worker's memory is bounded by nothing but the machine.
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=1536:can_use_proc_maps_statm=0"; }
#endif

int main(int argc, char** argv) {
  namespace usage = brix::usage;
  if (argc == 2 && usage::isHelp(argv[1])) return usage::help(kUsage);
  if (argc != 1) return usage::refuse("BrixContentWorker", argv[1], kUsage);
  // An allocation over the address-space limit ends the worker with a code
  // of its own, which the component reports as the memory limit.
  std::set_new_handler([] { _exit(brix::gpki::kWorkerExitNoMemory); });
  ZQXCrypt_Init();
  loadBeforeSandbox();
  brix::gpki::warmUpWorkerWork();
  brix::gpki::useComponentFiles(kComponentFd);
  if (!brix::gpki::enterWorkerParentSandbox().filtered) _exit(kExitNoSandbox);
  const int rc = brix::process::serveForks(kComponentFd, [](int fd) {
    if (!brix::gpki::confineWorker()) return kExitNoSandbox;
    return brix::gpki::serveWorkerRequest(fd);
  });
  // No clean-up of the libraries' state: the process ends here.
  _exit(rc);
}
