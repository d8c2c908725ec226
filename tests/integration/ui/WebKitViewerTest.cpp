// The HTML sign text in a real WebKitGTK view inside the GTK signing
// confirmation, on a private X server. Skipped where the engine is not
// built. The page is read back from the view itself (its title, a GObject
// property) and from a picture of the dialog.
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/core/Utf16.h"
#include "platform/ui/Host.h"
#include "platform/ui/Plugin.h"
#include "platform/ui/gtk/RunOnUi.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "support/ZQHtmlViewer.h"
#include "tests/integration/ui/DialogPictures.h"
#include "tests/testkit/DialogClock.h"
#include "tests/testkit/LoopbackListener.h"
#include "tests/testkit/ShownWindows.h"
#include "tests/testkit/WaitFor.h"

namespace {

namespace ui = brix::ui;
namespace sp = brix::support;
using Clock = std::chrono::steady_clock;

GtkWidget* findByType(GtkWidget* w, const char* type) {
  if (g_strcmp0(G_OBJECT_TYPE_NAME(w), type) == 0) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = findByType(GTK_WIDGET(c->data), type);
  }
  g_list_free(children);
  return found;
}

struct PageState {
  bool found = false;
  bool loading = true;
  std::string title;
};

// What the web view in our open window shows now.
PageState pageState() {
  PageState s;
  ui::gtk::runOnUiThread([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && !s.found; w = w->next) {
      GtkWidget* web = findByType(GTK_WIDGET(w->data), "WebKitWebView");
      if (web == nullptr) continue;
      s.found = true;
      gboolean loading = TRUE;
      gchar* title = nullptr;
      g_object_get(web, "is-loading", &loading, "title", &title, nullptr);
      s.loading = loading != FALSE;
      if (title != nullptr) s.title = title;
      g_free(title);
    }
    g_list_free(windows);
  });
  return s;
}

struct Shown {
  PageState page;
  std::uint32_t centre = 0;  // the colour in the middle of the text view
  int rc = 0;
};

// Shows the page as the sign text of a confirmation, waits for the view to
// load it and its picture to show a colour of its own, then cancels.
Shown showPage(const std::u16string& html, const std::string& png) {
  brix::test::OneCertificate certs;
  Shown shown;
  const brix::testkit::NewDialogs<ui::Host> dialogs(ui::host());
  std::atomic<bool> answered{false};
  std::thread user([&] {
    const auto confirm = dialogs.wait(1, [&] { return answered.load(); });
    if (!confirm) {
      ADD_FAILURE() << "the signing confirmation was never listed";
      for (ui::WinId id : ui::host().toplevels()) ui::host().post(id, ui::MsgCode::Close, 0, 0);
      return;
    }
    // Generous bounds: they only tell a view that never loads from a slow one.
    const auto deadline = Clock::now() + std::chrono::seconds(120) * brix::testkit::loadFactor();
    while (Clock::now() < deadline) {
      shown.page = pageState();
      if (shown.page.found && !shown.page.loading && !shown.page.title.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The page's picture reaches the window after the load; wait for it.
    while (Clock::now() < deadline) {
      if (ui::host().snapshot(*confirm, png)) {
        // The text view spans 25 %..95 % across and 12 %..48 % down.
        brix::test::Picture picture;
        shown.centre = picture.atPercent(png, 60, 30);
        if (shown.centre == 0x00FF00 || shown.centre == 0xFF0000) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ui::host().post(*confirm, ui::MsgCode::Command, 2, 0);
  });
  UI_SetSignData(html.c_str(), static_cast<int>(html.size()));
  UI_SetSignDataHtml(0x2000, nullptr, 0);
  int* indexes = nullptr;
  int count = 0;
  shown.rc = UI_SignConfirmDlg(&certs.list, 1, 0, &indexes, &count);
  answered = true;
  user.join();
  return shown;
}

class WebKitViewer : public ::testing::Test {
 protected:
  // The confirmation's life stands still on the test's dialog clock.
  static void SetUpTestSuite() { ASSERT_TRUE(brix::testkit::holdDialogClock()); }
  void SetUp() override {
    ASSERT_STREQ("gtk", ui::host().name());
    if (ui::loadUiPlugin(sp::kWebKitPluginFile) == nullptr) GTEST_SKIP() << "built without WebKitGTK";
    UI_SetResourceModule(&sp::dialogResources());
    UI_SetLanguage("english", 0);
  }
};

TEST_F(WebKitViewer, MarkupRendersAndItsScriptsDoNotRun) {
  // Green when rendered; a script that ran would turn it red and rename it.
  const Shown s = showPage(
      u"<html><head><title>kept</title></head><body style=\"background:#00ff00\">"
      u"<script>document.title = 'changed'; document.body.style.background = '#ff0000';</script>"
      u"<p>Pay <b>100</b> to 012-345</p></body></html>",
      brix::test::runFile("script.png"));
  EXPECT_EQ(5070, s.rc);
  ASSERT_TRUE(s.page.found) << "no web view in the dialog";
  EXPECT_FALSE(s.page.loading);
  EXPECT_EQ("kept", s.page.title) << "the markup's title, untouched by its script";
  EXPECT_EQ(0x00FF00u, s.centre) << std::hex << s.centre << ": the page's own colour, not a script's";
}

TEST_F(WebKitViewer, NavigationsAfterTheFirstLoadAreRefused) {
  // A frame over the whole page would show red when its page loaded; the
  // load ends only once its frames have loaded (or were refused).
  const Shown s = showPage(
      u"<html><head><title>first</title></head>"
      u"<body style=\"background:#00ff00; margin:0\">"
      u"<iframe style=\"position:fixed; left:0; top:0; width:100%; height:100%; border:0\" "
      u"src=\"data:text/html,%3Cbody%20style%3D%27background%3A%23ff0000%27%3E\"></iframe></body></html>",
      brix::test::runFile("frame.png"));
  ASSERT_TRUE(s.page.found) << "no web view in the dialog";
  EXPECT_EQ("first", s.page.title);
  EXPECT_EQ(0x00FF00u, s.centre) << std::hex << s.centre << ": the frame's page was loaded";
}

// A web server on loopback that counts the connections it gets (a
// preconnect sends no request) and answers each with a style sheet that
// would turn the page red.
class CountingServer {
 public:
  CountingServer() : fd_(brix::testkit::listenOnLoopback(false, port_)) {
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Connections accepted, and one more while any waits to be accepted.
  int connections() const {
    pollfd p{fd_, POLLIN, 0};
    return requests_ + (::poll(&p, 1, 0) > 0 ? 1 : 0);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++requests_;
      char request[4096];
      (void)::recv(c, request, sizeof request, 0);
      const std::string answer =
          "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nConnection: close\r\n\r\n"
          "body { background: #ff0000 !important; }\n";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(WebKitViewer, NothingIsLoadedFromTheNetworkOrTheDisk) {
  CountingServer server;
  ASSERT_TRUE(server.ok());
  // A local file the markup names; inotify tells whether anyone opened it.
  const std::string file = brix::test::runFile("local.css");
  std::ofstream(file) << "body { background: #ff0000 !important; }\n";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);

  const std::string markup =
      "<!DOCTYPE html><html><head><title>inline</title>"
      "<link rel=\"preconnect\" href=\"" + server.url("/") + "\">"
      "<link rel=\"preconnect\" href=\"" + server.url("/") + "\" crossorigin>"
      "<link rel=\"dns-prefetch\" href=\"" + server.url("/") + "\">"
      "<link rel=\"stylesheet\" href=\"" + server.url("/sheet.css") + "\">"
      "<link rel=\"stylesheet\" href=\"file://" + file + "\">"
      "<style>@import url(\"" + server.url("/import.css") + "\"); "
      "p { background-image: url(\"" + server.url("/background.png") + "\"); }</style></head>"
      "<body style=\"background:#00ff00\"><p>Pay <b>100</b> to 012-345</p>"
      "<img src=\"" + server.url("/pixel.png") + "\"><img src=\"file://" + file + "\">"
      "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\"></body></html>";
  const Shown s = showPage(brix::utf8ToUtf16(markup), brix::test::runFile("remote.png"));
  ASSERT_TRUE(s.page.found) << "no web view in the dialog";
  EXPECT_EQ("inline", s.page.title);
  EXPECT_FALSE(s.page.loading);
  EXPECT_EQ(0, server.connections()) << "the page's server was connected to (preconnect) or asked for its style "
                                         "sheets or images";
  char events[4096];
  EXPECT_LE(::read(watch, events, sizeof events), 0) << "the local file was opened";
  ::close(watch);
  EXPECT_EQ(0x00FF00u, s.centre) << std::hex << s.centre << ": the markup's own colour, not a loaded sheet's";
}

}  // namespace
