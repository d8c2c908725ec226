/*
 * Starts and stops the desktop-facing pieces: session notices, then an X11 window system opened
 * from the program folder for DISPLAY, kept in g_windows and handed to setWindowSystem. Stopping
 * clears that registration before destroying the object, so the registered pointer never outlives
 * it.
 */
#include "service/DesktopServices.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/core/Folders.h"
#include "platform/window/X11Plugin.h"
#include "runtime/Tool.h"
#include "runtime/session/SessionNotices.h"
#include "service/TopUI.h"

namespace brix::service {
namespace {

std::unique_ptr<window::WindowSystem> g_windows;

void startWindowSystem() {
  const char* display = std::getenv("DISPLAY");
  // An unset or empty DISPLAY skips the window system, and the service runs without it.
  if (display == nullptr || *display == '\0') {
    rt::logWarning("Window system: ", "No display (DISPLAY is not set); new windows are not kept on top");
    return;
  }
  window::X11PluginResult x11 = window::openX11Plugin(folders::programDir(), display);
  if (!x11.system) {
    const std::string why = x11.why + "; new windows are not kept on top";
    rt::logWarning("Window system: ", why.c_str());
    return;
  }
  g_windows = std::move(x11.system);
  const std::string what = std::string("X11 ") + display;
  rt::logNormal("Window system: ", what.c_str());
  setWindowSystem(g_windows.get());
}

}  // namespace

void startDesktopServices() {
  rt::startSessionNotices();
  startWindowSystem();
}

void stopDesktopServices() {
  rt::stopSessionNotices();
  stopTopUI();
  setWindowSystem(nullptr);
  g_windows.reset();
}

}  // namespace brix::service
