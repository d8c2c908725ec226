// BrixLumacrestMonitor: keeps the main program running for the user and
// shows its state in the tray.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "LumacrestMonitor/Control.h"
#include "LumacrestMonitor/Desktop.h"
#include "LumacrestMonitor/DisplayLoss.h"
#include "LumacrestMonitor/MonitorState.h"
#include "LumacrestMonitor/ProcessControl.h"
#include "LumacrestMonitor/Texts.h"
#include "LumacrestMonitor/TrayWindow.h"
#include "LumacrestMonitor/Screenshot.h"
#include "LumacrestMonitor/X11KeyScanner.h"
#include "LumacrestMonitor/X11ScreenCapture.h"
#include "LumacrestMonitor/gtk/GtkDesktop.h"
#include "platform/core/Folders.h"
#include "platform/core/Usage.h"
#include "platform/core/Utf16.h"
#include "platform/ipc/MsgEndpoint.h"
#include "runtime/IPCReceiver.h"
#include "runtime/Tool.h"

namespace m = brix::monitor;
namespace rt = brix::rt;

namespace {

constexpr const char kUsage[] =
    "Usage: BrixLumacrestMonitor\n"
    "The tray monitor: keeps the local signing service (BrixLumacrest) running\n"
    "for this user and shows its state in the tray. It takes no arguments; one\n"
    "monitor runs per user. SIGTERM or SIGINT ends it with its programs.\n"
    "\n"
    "  -h, --help  print this text and exit\n";

brix::ipc::MsgEndpoint* g_window = nullptr;

void quitLoop() {
  if (g_window != nullptr) g_window->stop();
}

// The ending that doesn't come from the tray window: the main program is
// stopped and the watchdog told, then the process ends here, since the
// message loop may be waiting for a desktop that is gone.
[[noreturn]] void endMonitor() {
  m::MonitorFinal();
  _exit(0);
}

// SIGTERM, SIGINT and SIGHUP (the terminal or the login session closed) end
// the monitor as its Quit does.
void startSignalThread(const sigset_t& set) {
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    rt::logNormalNumber("Receive signal: ", sig);
    endMonitor();
  }).detach();
}

std::unique_ptr<m::Desktop> chooseDesktop() {
  // BRIX_TRAY=record:<file> records the tray and the about box into a
  // file; otherwise the desktop's tray, or, without one, the recording
  // back end without a file (the Keeper works all the same).
  const char* choice = std::getenv("BRIX_TRAY");
  if (choice != nullptr && std::string_view(choice).rfind("record:", 0) == 0) {
    return std::make_unique<m::RecordingDesktop>(choice + 7);
  }
  if (auto desktop = m::openGtkDesktop()) return desktop;
  rt::logWarning("Tray: ", "unavailable");
  return std::make_unique<m::RecordingDesktop>();
}

void logEnvironment() {
  const std::uint32_t flag = rt::getOSFlag();
  if (flag == 0) return;
  rt::Text name = rt::getOSName(flag);
  const std::string text = std::string(name ? name.get() : "") + " " +
                           ((flag & rt::kOs64Bit) != 0 ? "64 bit" : "32 bit");
  rt::logNormal("Environment: ", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && brix::usage::isHelp(argv[1])) return brix::usage::help(kUsage);
    return brix::usage::refuse("BrixLumacrestMonitor", argv[1], kUsage);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  rt::Text sid = rt::generateSessionId();
  const std::string prefix = std::string("LumacrestMonitor-") + (sid ? sid.get() : "");
  m::setLogPrefix(prefix);
  rt::setLog(prefix.c_str());

  // One monitor per user.
  std::unique_ptr<brix::NamedMutex> instance = rt::getMutexLock(u"BrixLumacrestMonitor.exe", 2000);
  if (!instance) return 0;

  logEnvironment();
  m::MonitorState& s = m::state();
  s.language = m::detectLanguage();
  m::loadLanguageStrings();

  m::loadSharedSettings();

  m::initDebugStatusUpdateEvent();

  // Start the worker as watchdog unless one runs.
  if (auto probe = rt::getMutexLock(u"BrixLumacrestWatchdog", 500)) {
    probe->release();
    probe.reset();
    rt::hideNOWaitCommand(u"BrixLumacrestWorker.exe -watchdog");
  }

  s.logIniPath = brix::utf16ToUtf8(rt::getUserTempPath().get()) + "BrixLumacrest.ini";
  s.desktopFolder = brix::folders::desktopDir();
  s.logIniText = m::makeLogIniText(s.desktopFolder);
  s.debugMode = ::access(s.logIniPath.c_str(), F_OK) == 0;

  m::setDesktop(chooseDesktop());
  // Without an X server the key sequences and screenshots are unavailable
  // (logged once when first wanted); the Keeper works all the same.
  m::setKeyScanner(m::openX11KeyScanner());
  if (auto capture = m::openX11ScreenCapture()) {
    m::setScreenCapture(std::move(capture));
  } else {
    rt::logWarning("Screenshots: ", "unavailable");
  }
  // After every X connection is open (GTK's included): a display that goes
  // away ends the monitor through its final function.
  m::installDisplayLossHandler(endMonitor);
  m::startScreenCutter();
  startSignalThread(set);
  std::thread(m::Keeper).detach();

  rt::setIPCHooks(m::monitorIPCHooks());
  rt::startLockModeReceiver(m::kMonitorName);

  // A tray window of an earlier monitor: it shows its about box instead.
  if (brix::ipc::MsgEndpoint::exists(m::kMonitorName)) {
    brix::ipc::MsgEndpoint::post(m::kMonitorName, m::kTrayMessage, 0, m::kMouseDoubleClick);
    _exit(0);
  }

  brix::ipc::MsgEndpoint window;
  g_window = &window;
  // Clicks on the icon and chosen menu entries reach the tray window as
  // its own messages, handled on this thread.
  m::DesktopEvents events;
  events.mouse = [&window](std::uint64_t mouse) { window.postLocal(m::kTrayMessage, 0, mouse); };
  events.command = [&window](int id) {
    window.postLocal(m::kCommandMessage, static_cast<std::uint64_t>(id), 0);
  };
  m::desktop().setEvents(std::move(events));
  m::setQuitFunction(quitLoop);
  if (window.listen(m::kMonitorName, m::monitorWndProc,
                    [](std::string_view why) { rt::logWarning("Drop message: ", std::string(why).c_str()); }) ==
          brix::ipc::MsgEndpoint::ListenResult::Ok &&
      m::desktop().addIcon(m::kIconProgram, m::kProductName)) {
    window.run();
  }
  instance.reset();
  m::desktop().removeIcon();
  // Threads still run (the Keeper may wait for a launch); every log line is
  // already closed, so the process ends here.
  _exit(0);
}
