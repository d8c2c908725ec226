#include "service/DesktopServices.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/logind/LogindWatch.h"
#include "platform/core/Folders.h"
#include "platform/window/X11Plugin.h"
#include "runtime/Tool.h"
#include "service/TopUI.h"

namespace brix::service {
namespace {

std::unique_ptr<window::WindowSystem> g_windows;

void startSessionNotices() {
  using State = session::LogindStart::State;
  const session::LogindStart started = session::startLogindWatch();
  switch (started.state) {
    case State::Running:
      rt::logNormal("Session notices: logind session ", started.detail.c_str());
      break;
    case State::Off:
      rt::logNormal("Session notices: ", "Off (BRIX_LOGIND=0)");
      break;
    case State::NoBus:
      rt::logWarning("Session notices: no system bus: ", started.detail.c_str());
      break;
    case State::NoSession:
      rt::logWarning("Session notices: no logind session: ", started.detail.c_str());
      break;
    case State::Failed:
      rt::logWarning("Session notices: logind watch fail: ", started.detail.c_str());
      break;
  }
}

void startWindowSystem() {
  const char* display = std::getenv("DISPLAY");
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
  startSessionNotices();
  startWindowSystem();
}

void stopDesktopServices() {
  session::stopLogindWatch();
  stopTopUI();
  setWindowSystem(nullptr);
  g_windows.reset();
}

}  // namespace brix::service
