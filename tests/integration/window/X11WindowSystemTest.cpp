// The X11 window system on an Xvfb server of the test's own: windows made
// here with their EWMH and ICCCM properties are listed, named and kept on
// top; with openbox running the state is checked with xprop, and the
// top-most watcher works through it end to end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/X11Plugin.h"
#include "platform/window/X11WindowSystem.h"
#include "service/TopUI.h"
#include "tests/testkit/WaitFor.h"

using brix::window::WindowId;
using brix::window::X11WindowSystem;
using namespace std::chrono_literals;

namespace {

// A program started without a shell, ended by SIGTERM when dropped.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  // The argv pointers borrow from args, so args must outlive the call. posix_spawnp looks argv[0]
  // up in PATH and passes on this process's environment, which includes DISPLAY once an XServer
  // has set it. A program that starts and then exits still counts as started.
  bool start(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(&pid_, argv[0], actions, nullptr, argv.data(), environ) == 0;
  }
  void stop() {
    // pid_ is reset below, so a later stop, such as the destructor's after an explicit one, does
    // nothing; the waitpid call reaps the child so no zombie is left behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Standard output of a program (no shell).
std::string capture(const std::vector<std::string>& args) {
  // Both pipe ends are close-on-exec, so the child keeps only the copy dup2'd onto its standard
  // output. Once the child and its own children close that copy, read sees end-of-file.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed next, or the read loop would never see end-of-file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // If the spawn failed, nothing is read and the result is "", the same as for a program that
  // printed nothing. The child is reaped only after its output is drained, so one that fills the
  // pipe is not left blocked while we wait for it.
  std::string text;
  char buf[4096];
  ssize_t n;
  while (r == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (r == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

using brix::testkit::waitFor;

// An Xvfb server on a display number it picks itself; DISPLAY names it.
class XServer {
 public:
  // Xvfb's -displayfd makes it write the display number it picked, then a newline, to fd 3, which
  // is the pipe's write end. Any failure leaves connection_ null, so ok() is false and each
  // fixture's SetUp stops there.
  XServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // -displayfd 3
    const bool started = server_.start(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, &actions);
    // With the parent's write end closed, read returns 0 if Xvfb dies before writing. The loop
    // below also stops when a byte takes more than 30 s to arrive.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (started && ::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    // Exported so that programs spawned later, such as openbox, reach this server by default.
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    connection_ = xcb_connect(display_.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(connection_) != 0) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    // Only the first screen's root and visual are used.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~XServer() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    ::unsetenv("DISPLAY");
  }
  bool ok() const { return connection_ != nullptr; }
  const std::string& display() const { return display_; }

  // A field left at its default value is not written to the window at all.
  struct Props {
    long pid = -1;             // _NET_WM_PID, none when negative
    std::string netName;       // _NET_WM_NAME (UTF-8), none when empty
    std::string legacyName;    // WM_NAME (STRING, Latin-1), none when empty
    // The system reports the second string as the class name; passing an explicit length keeps the
    // embedded NULs, which a C string would stop at.
    std::string wmClass;       // WM_CLASS as stored (instance NUL class NUL)
  };
  // A mapped top-level window with the properties given.
  xcb_window_t create(const Props& p) {
    // The properties are set before the window is mapped, so a window manager already sees them
    // when it takes the window over.
    const xcb_window_t w = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 10, 120, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    if (p.pid >= 0) {
      // One 32-bit CARDINAL item, the usual form of _NET_WM_PID.
      const auto v = static_cast<std::uint32_t>(p.pid);
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &v);
    }
    if (!p.netName.empty()) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                          static_cast<std::uint32_t>(p.netName.size()), p.netName.data());
    }
    if (!p.legacyName.empty()) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(p.legacyName.size()), p.legacyName.data());
    }
    if (!p.wmClass.empty()) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(p.wmClass.size()), p.wmClass.data());
    }
    // The sync after mapping makes the window exist on the server before the caller queries it
    // through another connection.
    xcb_map_window(connection_, w);
    sync();
    return w;
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(connection_, w);
    sync();
  }
  // The root's children, bottom to top.
  std::vector<xcb_window_t> stacking() {
    // QueryTree lists a window's children in stacking order, bottom first. The reply is malloc'd
    // by xcb, hence std::free as the deleter.
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr), &std::free);
    if (!tree) return {};
    const xcb_window_t* c = xcb_query_tree_children(tree.get());
    return {c, c + xcb_query_tree_children_length(tree.get())};
  }
  // The top window of the stack now; none (0) when the tree cannot be read.
  xcb_window_t topmost() {
    // The last child is the highest: if `a` was created and then `b`, with nothing restacked, this
    // returns `b`.
    const std::vector<xcb_window_t> stack = stacking();
    return stack.empty() ? xcb_window_t{XCB_WINDOW_NONE} : stack.back();
  }
  // The window's _NET_WM_STATE as xprop reports it.
  std::string xpropState(xcb_window_t w) {
    // xprop's -id takes the window id in hex, for example 0x200001.
    char id[32];
    std::snprintf(id, sizeof id, "0x%x", w);
    return capture({"xprop", "-display", display_, "-id", id, "_NET_WM_STATE"});
  }

 private:
  // only_if_exists is 0, so the atom is created if the server lacks it. XCB_NONE is returned only
  // when no reply arrives.
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(connection_,
                              xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                              nullptr),
        &std::free);
    return r ? r->atom : XCB_NONE;
  }
  // A GetInputFocus round trip; the server handles requests in order, so its reply means all
  // earlier requests have been carried out.
  void sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  Child server_;
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// A membership test, not an equality test, since other top-levels, such as a manager's own
// windows, may be listed too.
bool contains(const std::vector<WindowId>& list, xcb_window_t w) {
  return std::find(list.begin(), list.end(), WindowId{w}) != list.end();
}

// Only ever stored in _NET_WM_PID; no process needs to exist with it.
const long kOtherPid = 4000001;  // a process that isn't this one

}  // namespace

// ---------------------------------------------------------------------------
// A bare X server: no window manager keeps a client list or a state.

class X11Bare : public ::testing::Test {
 protected:
  // One server for the whole suite, so each test destroys the windows it made before it ends.
  static void SetUpTestSuite() { x_ = new XServer; }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  // A failed start is reported by every test instead of crashing on a null server.
  void SetUp() override { ASSERT_TRUE(x_ != nullptr && x_->ok()) << "Xvfb did not start"; }
  static XServer* x_;
};
XServer* X11Bare::x_ = nullptr;

// mine has both names and _NET_WM_NAME wins, so "ignored" never appears. other has only WM_NAME,
// with the Latin-1 byte E9, which comes back as UTF-8 C3 A9. bare has no properties, giving "", -1
// and "".
TEST_F(X11Bare, TopLevelsOfThisProcessOrAllWithTheirNamesAndClasses) {
  auto ws = X11WindowSystem::open(x_->display().c_str());
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->hasWindowManager());
  const long self = ::getpid();
  const xcb_window_t mine = x_->create({self, "Signing \xE2\x9C\x93", "ignored", std::string("dlg\0BrixDialog\0", 16)});
  const xcb_window_t other = x_->create({kOtherPid, "", "Caf\xE9", std::string("chromium\0Chromium\0", 18)});
  const xcb_window_t bare = x_->create({});

  // A pid selects top-levels by _NET_WM_PID, and -1 selects all of them, including windows with no
  // pid, such as bare.
  EXPECT_EQ(ws->toplevels(static_cast<std::int32_t>(self)), std::vector<WindowId>{mine});
  EXPECT_EQ(ws->toplevels(static_cast<std::int32_t>(kOtherPid)), std::vector<WindowId>{other});
  const auto all = ws->toplevels(-1);
  for (xcb_window_t w : {mine, other, bare}) EXPECT_TRUE(contains(all, w)) << w;

  struct Case {
    xcb_window_t window;
    const char* title;  // _NET_WM_NAME first, else WM_NAME from Latin-1
    std::int32_t pid;
    const char* className;
  } const cases[] = {
      {mine, "Signing \xE2\x9C\x93", static_cast<std::int32_t>(self), "BrixDialog"},
      {other, "Caf\xC3\xA9", static_cast<std::int32_t>(kOtherPid), "Chromium"},
      {bare, "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(ws->title(c.window), c.title);
    EXPECT_EQ(ws->pid(c.window), c.pid);
    EXPECT_EQ(ws->className(c.window), c.className);
  }
  for (xcb_window_t w : {mine, other, bare}) x_->destroy(w);
}

// With no manager, setTopmost restacks the window itself, and this shows in the server's stacking
// order. A destroyed window is refused and reads back as "" and -1.
TEST_F(X11Bare, WithoutAWindowManagerTheWindowIsRaisedAndAGoneOneIsRefused) {
  auto ws = X11WindowSystem::open(x_->display().c_str());
  ASSERT_TRUE(ws);
  const xcb_window_t low = x_->create({::getpid(), "low", "", ""});
  const xcb_window_t high = x_->create({kOtherPid, "high", "", ""});
  // high was created last, so it starts on top.
  ASSERT_EQ(x_->topmost(), high);
  EXPECT_TRUE(ws->setTopmost(low));
  EXPECT_EQ(x_->topmost(), low);

  x_->destroy(high);
  EXPECT_FALSE(ws->setTopmost(high));
  EXPECT_EQ(ws->title(high), "");
  EXPECT_EQ(ws->pid(high), -1);
  EXPECT_FALSE(contains(ws->toplevels(-1), high));
  x_->destroy(low);
}

// Nothing listens at :65000 here, so open returns an empty pointer rather than a half-made system.
TEST(X11Open, NoServerThereGivesNoWindowSystem) {
  EXPECT_FALSE(X11WindowSystem::open(":65000"));
}

// The plug-in is loaded from BRIX_PROGRAM_DIR, and the same queries go through it. Each failure
// case checks only for a fragment of the reason: the library's file name for a wrong folder, and
// the display for a missing server.
TEST_F(X11Bare, ThePluginOfTheProgramFolderOpensTheSameSystem) {
  const std::string folder = std::getenv("BRIX_PROGRAM_DIR");
  auto x11 = brix::window::openX11Plugin(folder, x_->display().c_str());
  ASSERT_TRUE(x11.system) << x11.why;
  const xcb_window_t w = x_->create({::getpid(), "through the plug-in", "", ""});
  EXPECT_EQ(x11.system->toplevels(::getpid()), std::vector<WindowId>{w});
  EXPECT_EQ(x11.system->title(w), "through the plug-in");
  x_->destroy(w);

  struct Case {
    std::string folder;
    const char* display;
    const char* why;  // part of the reason given
  } const cases[] = {
      {folder + "/no-such-folder", x_->display().c_str(), "libbrix_window_x11.so"},
      {folder, ":65000", "no X server at :65000"},
  };
  for (const Case& c : cases) {
    auto failed = brix::window::openX11Plugin(c.folder, c.display);
    EXPECT_FALSE(failed.system);
    EXPECT_NE(failed.why.find(c.why), std::string::npos) << failed.why;
  }
}

// ---------------------------------------------------------------------------
// With openbox: the client list, and _NET_WM_STATE_ABOVE kept by the manager.

class X11Managed : public ::testing::Test {
 protected:
  // openbox is started only when Xvfb is up; whether it started is not checked here, because SetUp
  // waits for hasWindowManager instead.
  static void SetUpTestSuite() {
    x_ = new XServer;
    if (!x_->ok()) return;
    wm_ = new Child;
    wm_->start({"openbox", "--sm-disable"});
  }
  // openbox is stopped before the server it runs on. ready_ is cleared so that a later run of the
  // suite probes its new manager again.
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
    delete x_;
    x_ = nullptr;
    ready_ = false;
  }
  // Each test opens its own connection through X11WindowSystem, separate from the XServer helper's
  // connection.
  void SetUp() override {
    ASSERT_TRUE(x_ != nullptr && x_->ok()) << "Xvfb did not start";
    ws_ = X11WindowSystem::open(x_->display().c_str());
    ASSERT_TRUE(ws_);
    ASSERT_TRUE(waitFor([&] { return ws_->hasWindowManager(); })) << "openbox did not start";
    ASSERT_TRUE(managerReady()) << "openbox did not finish starting";
  }
  // The watcher is stopped and given no window system before ws_, which it was pointed at, is
  // destroyed after TearDown.
  void TearDown() override {
    brix::service::stopTopUI();
    brix::service::setWindowSystem(nullptr);
    brix::service::test::setTopUIInterval(0);
  }
  // Openbox names its check window before it has finished starting, and a
  // state asked for meanwhile may be lost. It is ready once a probe window
  // takes the state; asked again every second.
  bool managerReady() {
    // ready_ is static, so the probe runs once per suite run.
    if (ready_) return true;
    const xcb_window_t probe = managed({kOtherPid, "probe", "", ""});
    // Each try of up to 60 s asks for the state again and gives it 1 s to show up, since an early
    // request may be lost.
    ready_ = waitFor(
        [&] {
          ws_->setTopmost(probe);
          return waitFor([&] { return above(probe); }, 1s);
        },
        60s);
    // The probe is destroyed whether or not the manager became ready.
    x_->destroy(probe);
    return ready_;
  }
  // A new window, once the manager lists it.
  xcb_window_t managed(const XServer::Props& p) {
    // EXPECT rather than ASSERT: the window is returned even if the manager never listed it, and
    // the test goes on.
    const xcb_window_t w = x_->create(p);
    EXPECT_TRUE(waitFor([&] { return contains(ws_->toplevels(-1), w); })) << "not managed: " << w;
    return w;
  }
  // This searches xprop's text, so a window without the state, or an xprop that failed and printed
  // nothing, counts as not above.
  bool above(xcb_window_t w) { return x_->xpropState(w).find("_NET_WM_STATE_ABOVE") != std::string::npos; }
  bool becomesAbove(xcb_window_t w) {
    return waitFor([&] { return above(w); });
  }

  static XServer* x_;
  static Child* wm_;
  static bool ready_;
  std::unique_ptr<X11WindowSystem> ws_;
};
bool X11Managed::ready_ = false;
XServer* X11Managed::x_ = nullptr;
Child* X11Managed::wm_ = nullptr;

// The manager applies the state asynchronously, so becomesAbove polls for it. The other process's
// window must not be touched.
TEST_F(X11Managed, SetTopmostAsksTheManagerForTheAboveState) {
  const xcb_window_t mine = managed({::getpid(), "dialog", "", ""});
  const xcb_window_t other = managed({kOtherPid, "page", "", ""});
  EXPECT_EQ(ws_->toplevels(::getpid()), std::vector<WindowId>{mine});
  EXPECT_FALSE(above(mine));
  EXPECT_TRUE(ws_->setTopmost(mine));
  EXPECT_TRUE(becomesAbove(mine));
  EXPECT_FALSE(above(other));
  x_->destroy(mine);
  x_->destroy(other);
}

TEST_F(X11Managed, TheTopMostWatcherKeepsNewWindowsOfTheWatchedProcessesOnTop) {
  // A 50 ms interval makes the watcher notice new windows quickly. The service is given this
  // test's ws_, which TearDown takes back.
  brix::service::test::setTopUIInterval(50);
  brix::service::setWindowSystem(ws_.get());
  const long self = ::getpid();
  const xcb_window_t before = managed({self, "open before the call", "", ""});

  // This process only: its new window goes on top, an existing one and one
  // of another process don't.
  brix::service::startTopUI(static_cast<std::int32_t>(self), false);
  // The false flag limits the watcher to this process. Only windows that appear after startTopUI
  // are raised: before existed already, and foreign belongs to kOtherPid.
  const xcb_window_t foreign = managed({kOtherPid, "another program", "", ""});
  const xcb_window_t dialog = managed({self, "PIN", "", ""});
  EXPECT_TRUE(becomesAbove(dialog));
  brix::service::stopTopUI();
  EXPECT_FALSE(above(before));
  EXPECT_FALSE(above(foreign));

  // All processes: a new window of another program goes on top too.
  brix::service::startTopUI(static_cast<std::int32_t>(self), true);
  // The true flag watches all processes, so kOtherPid's new window is raised as well.
  const xcb_window_t browser = managed({kOtherPid, "browser popup", "", ""});
  EXPECT_TRUE(becomesAbove(browser));
  brix::service::stopTopUI();
  // foreign existed before this second start, so it is still not raised.
  EXPECT_FALSE(above(foreign));
  for (xcb_window_t w : {before, foreign, dialog, browser}) x_->destroy(w);
}
