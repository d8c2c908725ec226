#include "LumacrestMonitor/DisplayLoss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

std::atomic<bool> g_lost{false};
std::atomic<void (*)()> g_onLost{nullptr};

int onIOError(Display*) {
  if (!g_lost.exchange(true)) {
    rt::logWarning("Display: ", "the connection to the X server is lost; the monitor ends");
    void (*const onLost)() = g_onLost.load();
    if (onLost != nullptr) {
      try {
        std::thread(onLost).detach();
      } catch (const std::system_error&) {
        onLost();
      }
    }
  }
  // Returning lets Xlib exit the process at once (status 1), before the
  // main program is stopped and the watchdog told. The thread that met the
  // error stays here until the ending thread ends the process.
  for (;;) ::pause();
}

}  // namespace

void installDisplayLossHandler(void (*onLost)()) {
  g_onLost.store(onLost);
  XSetIOErrorHandler(onIOError);
}

bool displayLost() { return g_lost.load(); }

}  // namespace brix::monitor
