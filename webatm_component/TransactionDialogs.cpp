/*
 * Runs the WebATM component's modal windows for transaction steps, and the PIN pad callbacks that
 * the dialog library calls. Each window is a message procedure handed to runSiteDialog. A window
 * gets its state either from the init message's pointer (the confirmation's Confirm, the prompt's
 * title) or from file-level globals (the keypad window's title, its end flag and the countdowns).
 * The confirmation starts a PresenceWatch thread, which blocks in the smart-card service's
 * status-change wait and raises bPresent and bEmpty; the window's one-second timer polls these
 * flags to enable OK. The keypad window runs on a thread owned by ReaderPinPadWindow and closes
 * once g_bOperationEnd is set or its countdown runs out.
 */
#include "webatm_component/TransactionDialogs.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/core/CallingPage.h"
#include "platform/core/Folders.h"
#include "platform/core/Utf16.h"
#include "platform/ui/Countdown.h"
#include "platform/ui/DialogTurn.h"
#include "platform/window/X11Plugin.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"
#include "token/SCardCall.h"
#include "webatm_component/WebAtmResources.h"

namespace brix::webatm {
namespace {

namespace pcsc = brix::pcsc;
using brix::ui::Dialog;
using brix::ui::Message;
using brix::ui::MsgCode;

// Timer id of the confirmation and keypad windows. Each window kills it on every tick and sets it
// again, so it never fires twice without being handled.
constexpr std::uint32_t kSecondTimer = 1;
// The PIN pad's own timer (Caps Lock polling) is 1.
constexpr std::uint32_t kPadCountdownTimer = 2;
// Length of every countdown started here: the confirmation, the keypad window and the counting PIN
// pad.
constexpr int kSeconds = 60;
// A cancel sent before the watch entered its wait is lost; it is sent
// again after this long until the watch is gone.
constexpr auto kCancelRepeat = std::chrono::milliseconds(200);

// Shared with the methods and the threads, as flags read once a second.
std::atomic<int> bPresent{0};
std::atomic<int> bEmpty{0};
// Set by ReaderPinPadWindow::operationEnd and cleared by its start. The keypad window checks it
// every second and ends with 0 once it is set.
std::atomic<int> g_bOperationEnd{0};
// Guards g_wszDialogTitle, which start writes on the caller's thread and the keypad window reads
// and clears on its own thread.
std::mutex gTitleMutex;
std::u16string g_wszDialogTitle;

// Formats with width 2, so 5 becomes " 5" and the countdown text keeps one width. A value of 100
// or more still prints in full.
std::u16string twoDigits(int n) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%2d", n);
  return brix::utf8ToUtf16(buffer);
}

// Draws the resource bitmap over the paint message's rect. It does nothing without a canvas or
// when the id is not among the resources.
void drawBackground(const Message& m, int bitmapId) {
  if (m.canvas == nullptr) return;
  if (const brix::ui::Bitmap* b = webAtmResources().findBitmap(bitmapId)) m.canvas->drawBitmap(*b, m.rect);
}

// Watches the confirmation's reader: "present" and "empty" seen after the
// first state set bPresent and bEmpty. Ended by cancelling its wait.
class PresenceWatch {
 public:
  // Copies the reader name into a fixed buffer, cut to 255 characters and with null taken as
  // empty, because the thread reads it after the caller returns. A previous thread must already be
  // joined, since assigning over a joinable std::thread terminates the process.
  void start(const char* reader) {
    std::snprintf(reader_, sizeof reader_, "%s", reader != nullptr ? reader : "");
    stopping_ = done_ = false;
    context_ = 0;
    thread_ = std::thread([this] { run(); });
  }
  // Sets stopping_ and cancels the watch's blocking wait every 200 ms until run() reports done_. A
  // context_ of 0 means the thread has none published yet or has already finished, so nothing is
  // cancelled then. After the join the thread is no longer joinable, so a second call returns at
  // once.
  void stop() {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    while (!done_) {
      if (context_ != 0) SCARD_CALL(cancel, context_);
      changed_.wait_for(lock, kCancelRepeat, [&] { return done_; });
    }
    lock.unlock();
    thread_.join();
  }
  int result() const { return result_; }

 private:
  // Publishes the result under the mutex and clears context_, so that stop() no longer cancels a
  // context that run() is releasing.
  void finish(int result) {
    std::lock_guard lock(mutex_);
    result_ = result;
    context_ = 0;
    done_ = true;
    changed_.notify_all();
  }
  // Thread body. The result is 10 when no context can be established, 12 when the first status
  // read fails, and 0 when a later wait fails, as a cancel makes it do.
  void run() {
    pcsc::ContextHandle context = 0;
    if (SCARD_CALL(establishContext, &context) != pcsc::kSuccess) {
      finish(10);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // A stop that came before the context was published has no context to cancel, so the thread
      // gives up here rather than enter a wait that nothing would end.
      if (stopping_) {
        SCARD_CALL(releaseContext, context);
        done_ = true;
        changed_.notify_all();
        return;
      }
      context_ = context;
    }
    pcsc::ReaderState state;
    state.reader = reader_;
    // The first call, made with an unaware state, only learns the reader's current state. Only
    // events after it set the flags.
    state.currentState = pcsc::kStateUnaware;
    int result = 0;
    if (SCARD_CALL(getStatusChange, context, pcsc::kInfinite, &state, 1) != pcsc::kSuccess) {
      result = 12;
    } else {
      for (;;) {
        // Each wait is given the last state seen, so it returns only when the reader's state
        // differs from that state.
        state.currentState = state.eventState;
        if (SCARD_CALL(getStatusChange, context, pcsc::kInfinite, &state, 1) != pcsc::kSuccess) break;
        if (!(state.eventState & pcsc::kStateChanged)) continue;
        if (state.eventState & pcsc::kStatePresent) bPresent.store(1);
        if (state.eventState & pcsc::kStateEmpty) bEmpty.store(1);
      }
    }
    SCARD_CALL(releaseContext, context);
    finish(result);
  }

  char reader_[256] = {};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  pcsc::ContextHandle context_ = 0;
  bool stopping_ = false;
  bool done_ = false;
  int result_ = 0;
};

// ---- 207 -------------------------------------------------------------------

struct Confirm {
  // Points into ZQTACConfirm's arguments, which stay alive for the whole modal run, as does
  // message.
  const char* reader = nullptr;
  std::u16string_view message;
  brix::ui::Countdown countdown;
  PresenceWatch watch;
};

// The Confirm arrives in the init message's l and is kept in a static, so one confirmation window
// is served at a time. Messages before init or after destroy find null and return 0.
std::intptr_t ZQTACConfirmDlg(Dialog& d, const Message& m) {
  static std::atomic<Confirm*> current{nullptr};
  if (m.code == MsgCode::Init) current.store(reinterpret_cast<Confirm*>(m.l));
  Confirm* c = current.load();
  if (c == nullptr) return 0;
  // Stops the timer and joins the watch thread before ending the dialog, so the thread never
  // outlives the Confirm on ZQTACConfirm's stack.
  auto finish = [&](int result) {
    d.killTimer(kSecondTimer);
    c->watch.stop();
    d.end(result);
  };
  switch (m.code) {
    case MsgCode::Init:
      d.center();
      c->countdown.start(kSeconds);
      // Clears both flags, so a card seen before this window cannot enable OK at once.
      ZQSetReplugFlags(0, 0);
      d.setText(kIdMessage, c->message);
      d.setTimer(kSecondTimer, 1000);
      d.setText(kIdCountdown, twoDigits(c->countdown.left()));
      // Control 1 is OK. It stays disabled until a timer tick finds both flags set.
      d.setEnabled(1, false);
      c->watch.start(c->reader);
      return 0;
    case MsgCode::Timer:
      d.killTimer(kSecondTimer);
      // OK is enabled once the watch has seen the reader both present and empty after its first
      // state, in either order. Nothing here disables it again.
      if (ZQGetReplugFlag("bPresent") && ZQGetReplugFlag("bEmpty")) d.setEnabled(1, true);
      // When tick reports 0 or less the window ends with kDialogTimeout (5073). Otherwise the new
      // value is shown and the timer is set for one more second.
      if (const int left = c->countdown.tick(); left <= 0) {
        finish(kDialogTimeout);
      } else {
        d.setText(kIdCountdown, twoDigits(left));
        d.setTimer(kSecondTimer, 1000);
        d.invalidate(kIdCountdown);
      }
      return 0;
    case MsgCode::Command:
      // Command 1 (OK) ends with 0 and command 2 (Cancel) with kDialogCancelled. Every other
      // command is swallowed by returning 1.
      if (m.w == 1) finish(0);
      else if (m.w == 2) finish(kDialogCancelled);
      return 1;
    case MsgCode::Close:
      return 1;  // only OK, Cancel and the countdown end it
    case MsgCode::Paint:
      drawBackground(m, kBmpConfirm);
      return 1;
    case MsgCode::Destroy:
      // Joins the watch here as well, for a window that is destroyed without going through finish.
      // Clearing current makes later messages find no Confirm.
      c->watch.stop();
      current.store(nullptr);
      return 0;
    default:
      return 0;
  }
}

// ---- 229 -------------------------------------------------------------------

std::intptr_t ZQReaderPinPadPromptDlg(Dialog& d, const Message& m) {
  switch (m.code) {
    case MsgCode::Init:
      d.center();
      // l is the address of ZQReaderPinPadPrompt's title parameter, which stays alive while the
      // modal dialog runs.
      d.setTitle(*reinterpret_cast<const std::u16string_view*>(m.l));
      return 0;
    case MsgCode::Paint:
      drawBackground(m, kBmpKeypadPrompt);
      return 1;
    case MsgCode::Command:
      // Only command 1 ends the window, with result 0.
      if (m.w == 1) d.end(0);
      return 1;
    case MsgCode::Close:
      return 1;  // no close box: OK only
    default:
      return 0;
  }
}

// ---- 206 -------------------------------------------------------------------

// The keypad window's and the pad's countdowns: one window of each is
// shown at a time, and only its procedure moves its countdown.
brix::ui::Countdown gKeypadCountdown;

// Runs on ReaderPinPadWindow's thread. The window has no buttons and ends only from its timer,
// with 0 when the operation ended or 5073 when the countdown runs out.
std::intptr_t ZQReaderPinPadDlg(Dialog& d, const Message& m) {
  switch (m.code) {
    case MsgCode::Init: {
      d.center();
      // The title is read under gTitleMutex because start writes it from another thread.
      std::lock_guard lock(gTitleMutex);
      d.setTitle(g_wszDialogTitle);
      d.setTimer(kSecondTimer, 1000);
      gKeypadCountdown.start(kSeconds);
      return 0;
    }
    case MsgCode::Timer: {
      d.killTimer(kSecondTimer);
      // The end flag is checked before the countdown, so an ended operation closes the window with
      // 0 even on its last second.
      if (g_bOperationEnd.load() != 0) {
        d.end(0);
        return 0;
      }
      const int left = gKeypadCountdown.tick();
      if (left <= 0) {
        d.end(kDialogTimeout);
        return 0;
      }
      d.setTimer(kSecondTimer, 1000);
      // The instruction text with the seconds left is first set on the first tick, one second
      // after the window appears.
      d.setText(kIdKeypadCountdown, u"您需要在" + twoDigits(left) + u"秒的時間內完成交易確認，否則交易將取消。");
      return 0;
    }
    case MsgCode::Close:
      return 1;  // no buttons: it ends with the operation or its countdown
    case MsgCode::Destroy: {
      std::lock_guard lock(gTitleMutex);
      // Cleared so that a later start's title is the only one shown.
      g_wszDialogTitle.clear();
      return 0;
    }
    default:
      return 0;
  }
}

// ---- 28000 -----------------------------------------------------------------

brix::ui::Countdown gPadCountdown;

// Wraps ZQPasswordPad with a countdown. Init and every message except this timer's ticks go on to
// ZQPasswordPad after the handling here; this timer's ticks stop here.
std::intptr_t ZQPasswordPadCountdown(Dialog& d, const Message& m) {
  switch (m.code) {
    case MsgCode::Init:
      d.setText(kIdCountdown, u"");
      gPadCountdown.start(kSeconds);
      d.setTimer(kPadCountdownTimer, 1000);
      d.setText(kIdCountdown, twoDigits(gPadCountdown.left()));
      break;
    case MsgCode::Timer:
      // Timers with other ids go to ZQPasswordPad untouched.
      if (m.w != kPadCountdownTimer) break;
      d.killTimer(kPadCountdownTimer);
      if (const int left = gPadCountdown.tick(); left <= 0) {
        // A timed-out pad ends with 5073, and runPad then ends the library's PIN state without
        // returning what was typed.
        d.end(kDialogTimeout);
      } else {
        d.setText(kIdCountdown, twoDigits(left));
        d.setTimer(kPadCountdownTimer, 1000);
        d.invalidate(kIdCountdown);
      }
      return 0;
    default:
      break;
  }
  return ZQPasswordPad(d, m);
}

}  // namespace

// Names compare case-sensitively; any other name gives false.
bool ZQGetReplugFlag(const char* name) {
  if (std::strcmp(name, "bPresent") == 0) return bPresent.load() != 0;
  if (std::strcmp(name, "bEmpty") == 0) return bEmpty.load() != 0;
  return false;
}

void ZQSetReplugFlags(int present, int empty) {
  bPresent.store(present);
  bEmpty.store(empty);
}

// Confirm lives on this stack for the whole modal run, and runSiteDialog passes its address to
// ZQTACConfirmDlg as the init parameter.
int ZQTACConfirm(const char* reader, std::u16string_view message) {
  Confirm confirm;
  confirm.reader = reader;
  confirm.message = message;
  brix::ui::Host& host = brix::ui::host();
  const std::intptr_t rc =
      brix::support::runSiteDialog(webAtmResources(), kConfirmTemplate, ZQTACConfirmDlg, host.focusWindow(), &confirm);
  // Joins the watch for a run that ended without the window's finish or destroy stopping it. stop
  // returns at once when no thread is running.
  confirm.watch.stop();
  ZQLOG(ZQLOG_DEBUG, "confirmation window rtn %d", static_cast<int>(rc));
  return static_cast<int>(rc);
}

int ZQReaderPinPadPrompt(std::u16string_view title) {
  brix::ui::Host& host = brix::ui::host();
  return static_cast<int>(brix::support::runSiteDialog(webAtmResources(), kKeypadPromptTemplate,
                                                       ZQReaderPinPadPromptDlg, host.focusWindow(), &title));
}

// Returns the first window whose class matches, trying the classes in list order, so an earlier
// class in the list beats an earlier window.
brix::window::WindowId findBrowserWindow(brix::window::WindowSystem& windows, std::u16string_view browser) {
  // The classes each browser's top-level windows carry, in the order tried.
  static constexpr const char* kChrome[] = {"Chrome_WidgetWin_1", "Chrome_RenderWidgetHostHWND", "Chromium",
                                            "Chromium-browser", "Google-chrome"};
  static constexpr const char* kFirefox[] = {"MozillaWindowClass", "MozillaUIWindowClass", "firefox", "Firefox"};
  // Kept across calls, so an Edge window whose title no longer contains the name is still
  // returned. Every caller shares it.
  static std::atomic<brix::window::WindowId> lastEdge{0};
  auto byClass = [&](std::span<const char* const> classes) -> brix::window::WindowId {
    // The top-level windows are listed once per call, and each class is matched against all of
    // them.
    const std::vector<brix::window::WindowId> all = windows.toplevels(-1);
    for (const char* cls : classes)
      for (brix::window::WindowId w : all)
        if (windows.className(w) == cls) return w;
    return 0;
  };
  if (browser == u"Chrome") return byClass(kChrome);
  if (browser == u"FireFox") return byClass(kFirefox);
  if (browser == u"Edge") {
    for (brix::window::WindowId w : windows.toplevels(-1)) {
      if (windows.title(w).find("Microsoft Edge") != std::string::npos) {
        lastEdge.store(w);
        return w;
      }
    }
    return lastEdge.load();
  }
  return 0;
}

brix::ui::WinId browserOwner(std::u16string_view browser) {
  // Without a DISPLAY there is no X server to search, so the window gets no owner.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return 0;
  static std::mutex mutex;
  static std::unique_ptr<brix::window::WindowSystem> windows;
  // The X11 plugin is opened at most once per process, even when opening fails, using the display
  // of the first call. Later calls reuse that window system, or return 0 when it could not be
  // opened.
  static bool tried = false;
  std::lock_guard lock(mutex);
  if (!tried) {
    tried = true;
    brix::window::X11PluginResult x11 = brix::window::openX11Plugin(brix::folders::programDir(), display);
    if (!x11.system) ZQLOG(ZQLOG_INFO, "no window system for the browser window: %s", x11.why.c_str());
    windows = std::move(x11.system);
  }
  return windows ? findBrowserWindow(*windows, browser) : 0;
}

// Ends the window and waits for its thread, because destroying a joinable std::thread terminates
// the process.
ReaderPinPadWindow::~ReaderPinPadWindow() {
  operationEnd();
  join();
}

void ReaderPinPadWindow::start(std::u16string_view title, brix::ui::WinId owner) {
  std::lock_guard lock(mutex_);
  // An earlier window is waited for while mutex_ is held, so start and join never race on thread_.
  // This blocks until that window sees the end flag or times out.
  if (thread_.joinable()) thread_.join();
  // Cleared here, before the window exists, so that an operation ending
  // before the window is up still closes it.
  g_bOperationEnd.store(0);
  {
    std::lock_guard t(gTitleMutex);
    // The title is cut to 1023 UTF-16 units.
    g_wszDialogTitle.assign(title.substr(0, 1023));
  }
  result_ = 0;
  // The window runs on a thread of its own and names the page that asks:
  // the thread serves the calling page's call too.
  thread_ = std::thread([this, owner, site = callingPageSite(), origin = callingPageOrigin(),
                          session = callingPageSession()] {
    const CallingPage page(site.c_str(), origin.c_str(), session.c_str());
    // Stores runSiteDialog's result (0, 5073 or -1) for join to return.
    result_ = static_cast<int>(
        brix::support::runSiteDialog(webAtmResources(), kKeypadTemplate, ZQReaderPinPadDlg, owner, nullptr));
  });
}

// Only sets the flag; the window notices it at its next one-second tick.
void ReaderPinPadWindow::operationEnd() { g_bOperationEnd.store(1); }

int ReaderPinPadWindow::join() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
  return result_.load();
}

// A function-local static: it is created on first use and destroyed at exit, when its destructor
// ends and joins any running window.
ReaderPinPadWindow& ReaderPinPadWindow::process() {
  static ReaderPinPadWindow window;
  return window;
}

}  // namespace brix::webatm

namespace {

// Shows the PIN pad only while holding the site dialog turn; without the turn it returns 5001 and
// shows nothing.
int runPad(int flags, char** pin, brix::ui::Proc proc) {
  // The dialog library's PIN state is the shown dialog's.
  const brix::support::SiteDialogTurn turn;
  if (!brix::support::dialogTurnHeld(turn)) return 5001;
  // A nonzero result from UI_PasswdDlgBegin skips the pad and returns whatever UI_PasswdDlgEnd
  // gives.
  if (UI_PasswdDlgBegin(flags) != 0) return UI_PasswdDlgEnd(flags, pin);
  brix::ui::Host& host = brix::ui::host();
  const std::intptr_t rc =
      brix::support::runSiteDialog(brix::webatm::webAtmResources(), brix::webatm::kPadTemplate, proc,
                                   host.focusWindow(), nullptr);
  // On 5073 or -1, UI_PasswdDlgEnd gets no output pointer and -1 becomes 5001. Other results, such
  // as OK or cancel, are left for UI_PasswdDlgEnd to report.
  if (rc == brix::webatm::kDialogTimeout || rc == -1) {
    // Whatever was typed is wiped and not returned.
    UI_PasswdDlgEnd(flags, nullptr);
    return rc == -1 ? 5001 : brix::webatm::kDialogTimeout;
  }
  return UI_PasswdDlgEnd(flags, pin);
}

}  // namespace

// The two procedures given to UI_SetPasswdDlgProc. They differ only in the pad procedure: with or
// without the 60-second countdown.
extern "C" int PasswdDlg_Count(int flags, char** pin) {
  return runPad(flags, pin, brix::webatm::ZQPasswordPadCountdown);
}

extern "C" int PasswdDlg_NoCount(int flags, char** pin) { return runPad(flags, pin, ZQPasswordPad); }
