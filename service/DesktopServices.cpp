#include "service/DesktopServices.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/logind/LogindWatch.h"
#include "platform/window/X11WindowSystem.h"
#include "runtime/Tool.h"
#include "service/TopUI.h"

namespace brix::service {
namespace {

std::unique_ptr<window::X11WindowSystem> g_windows;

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
  g_windows = window::X11WindowSystem::open(display);
  if (!g_windows) {
    const std::string why = std::string("No X server at ") + display + "; new windows are not kept on top";
    rt::logWarning("Window system: ", why.c_str());
    return;
  }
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
