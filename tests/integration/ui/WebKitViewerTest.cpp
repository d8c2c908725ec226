// The HTML sign text in a real WebKitGTK view inside the GTK signing
// confirmation, on a private X server. Skipped where the engine is not
// built. The page is read back from the view itself (its title, a GObject
// property) and from a picture of the dialog.
#include <gtk/gtk.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui/Host.h"
#include "platform/ui/Plugin.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "support/ZQHtmlViewer.h"

namespace {

namespace ui = brix::ui;
namespace sp = brix::support;
using Clock = std::chrono::steady_clock;

// Runs work on the GTK host's UI thread (its loop runs the default
// context) and waits for it.
void onUiThread(const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } job{&work};
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        Job* j = static_cast<Job*>(p);
        (*j->work)();
        std::lock_guard<std::mutex> hold(j->m);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock<std::mutex> hold(job.m);
  job.cv.wait(hold, [&] { return job.done; });
}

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
  onUiThread([&] {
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

// The colour at a point of a saved picture, 0xRRGGBB.
std::uint32_t pixelAt(const std::string& png, int x, int y) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  std::uint32_t colour = 0xFFFFFFFF;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && x < cairo_image_surface_get_width(surface) &&
      y < cairo_image_surface_get_height(surface)) {
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    colour = reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }
  cairo_surface_destroy(surface);
  return colour;
}

TEST(WebKitViewer, MarkupRendersAndItsScriptsDoNotRun) {
  ASSERT_STREQ("gtk", ui::host().name());
  if (ui::loadUiPlugin(sp::kWebKitPluginFile) == nullptr) GTEST_SKIP() << "built without WebKitGTK";
  UI_SetResourceModule(&sp::dialogResources());
  UI_SetLanguage("english", 0);

  // Green when rendered; a script that ran would turn it red and rename it.
  const std::u16string page =
      u"<html><head><title>kept</title></head><body style=\"background:#00ff00\">"
      u"<script>document.title = 'changed'; document.body.style.background = '#ff0000';</script>"
      u"<p>Pay <b>100</b> to 012-345</p></body></html>";
  const char16_t* const names[] = {u"CN=Carol"};
  const char16_t* const dates[] = {u"2025/01/01"};
  UI_CertList list{};
  list.count = 1;
  list.subjects = list.issuers = names;
  list.validFrom = list.validTo = dates;
  for (int k = 0; k < 6; ++k) list.kindTexts[k] = k % 3 == 0 ? names : dates;

  const std::string dir = std::getenv("BRIX_TEST_RUN_DIR") != nullptr ? std::getenv("BRIX_TEST_RUN_DIR") : ".";
  const std::string png = dir + "/html-view.png";
  PageState shown;
  std::uint32_t centre = 0;
  std::thread user([&] {
    // Generous bounds: they only tell a view that never loads from a slow one.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      shown = pageState();
      if (shown.found && !shown.loading && !shown.title.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto open = ui::host().toplevels();
    if (!open.empty()) {
      // The page's picture reaches the window after the load; wait for it.
      while (Clock::now() < deadline) {
        if (ui::host().snapshot(open.back(), png)) {
          // The middle of the text view: 25 %..95 % across, 12 %..48 % down.
          cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
          const int w = cairo_image_surface_get_width(s);
          const int h = cairo_image_surface_get_height(s);
          cairo_surface_destroy(s);
          centre = pixelAt(png, w * 60 / 100, h * 30 / 100);
          if (centre == 0x00FF00 || centre == 0xFF0000) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ui::host().post(open.back(), ui::MsgCode::Command, 2, 0);
    }
  });
  UI_SetSignData(page.c_str(), static_cast<int>(page.size()));
  UI_SetSignDataHtml(0x2000, nullptr, 0);
  int* indexes = nullptr;
  int count = 0;
  const int rc = UI_SignConfirmDlg(&list, 1, 0, &indexes, &count);
  user.join();
  EXPECT_EQ(5070, rc);
  ASSERT_TRUE(shown.found) << "no web view in the dialog";
  EXPECT_FALSE(shown.loading);
  EXPECT_EQ("kept", shown.title) << "the markup's title, untouched by its script";
  EXPECT_EQ(0x00FF00u, centre) << std::hex << centre << ": the page's own colour, not a script's";
}

}  // namespace
