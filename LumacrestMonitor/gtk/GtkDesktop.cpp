/*
 * Implements the tray desktop on one GTK UI thread that start launches and that runs gtk_main for
 * the life of the process. Each Desktop call wraps its work in onUi, which hands a lambda to that
 * thread and blocks for its boolean, so the lambdas may capture the caller's arguments by
 * reference and the UI-only fields need no lock. GTK signal handlers record the last click and
 * forward clicks and chosen menu entries through the events_ callbacks. showAbout blocks its
 * caller on a promise that the dialog's response handler fulfils.
 */
#include "LumacrestMonitor/gtk/GtkDesktop.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "LumacrestMonitor/DisplayLoss.h"
#include "LumacrestMonitor/TrayWindow.h"
#include "platform/ui/gtk/RunOnUi.h"
#include "runtime/Tool.h"

// GtkStatusIcon and the positioned gtk_menu_popup are the X11 tray protocol
// (XEmbed) that GTK3 still speaks; their replacements need a desktop shell.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace brix::monitor {
namespace {

// The icons, drawn: a disc in the icon's colour on a transparent square.
struct IconColour {
  int icon;
  double r, g, b;
};
constexpr IconColour kIconColours[] = {
    {kIconProgram, 0.16, 0.38, 0.75},
    {kIconRunning, 0.18, 0.62, 0.25},
    {kIconStopped, 0.78, 0.18, 0.16},
};
constexpr int kIconSize = 48;

// Falls back to the first entry's colour when icon matches no entry. The disc has radius 22
// centred at (24, 24), leaving a 2-pixel margin, and a fresh ARGB32 surface starts transparent, so
// the corners stay clear. The caller owns the returned pixbuf and must unref it.
GdkPixbuf* drawIcon(int icon) {
  const IconColour* colour = &kIconColours[0];
  for (const IconColour& c : kIconColours) {
    if (c.icon == icon) colour = &c;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, colour->r, colour->g, colour->b);
  cairo_arc(cr, kIconSize / 2.0, kIconSize / 2.0, kIconSize / 2.0 - 2, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kIconSize, kIconSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

class GtkDesktop final : public Desktop {
 public:
  ~GtkDesktop() override = default;  // the UI thread lives as long as the process

  // Starts the UI thread; false when GTK cannot open the display.
  bool start() {
    // The promise is shared so the detached thread can still hold it after start returns. start
    // blocks on the future until GTK has either failed or finished initialising, and notifyReady_
    // is written before set_value, so later UI work sees it.
    auto opened = std::make_shared<std::promise<bool>>();
    std::future<bool> result = opened->get_future();
    std::thread([this, opened] {
      gdk_set_allowed_backends("x11");
      if (!gtk_init_check(nullptr, nullptr)) {
        opened->set_value(false);
        return;
      }
      notifyReady_ = notify_init(kProductName);
      opened->set_value(true);
      gtk_main();
    }).detach();
    return result.get();
  }

  // The status icon and its three signal connections are made only on the first call; later calls
  // just redraw and retitle it. Answers false when the display is lost, because onUi then skips
  // the work.
  bool addIcon(int icon, const std::string& tip) override {
    return onUi([&] {
      if (status_ == nullptr) {
        status_ = gtk_status_icon_new();
        g_signal_connect(status_, "button-press-event", G_CALLBACK(onButton), this);
        g_signal_connect(status_, "popup-menu", G_CALLBACK(onPopup), this);
        g_signal_connect(status_, "notify::embedded", G_CALLBACK(onEmbedded), this);
      }
      setPixbuf(icon);
      gtk_status_icon_set_tooltip_text(status_, tip.c_str());
      gtk_status_icon_set_title(status_, tip.c_str());
      gtk_status_icon_set_visible(status_, TRUE);
      return true;
    });
  }

  void setIcon(int icon) override {
    onUi([&] {
      if (status_ != nullptr) setPixbuf(icon);
      return true;
    });
  }

  void balloon(const std::string& text) override {
    onUi([&] {
      if (!notifyReady_) {
        // balloonLogged_ is shared by both warnings, so only the first of either is ever logged.
        logOnce(balloonLogged_, "Balloon: ", "unavailable");
        return true;
      }
      // A balloon has its text only: no title, no icon, no time-out.
      NotifyNotification* n = notify_notification_new(text.c_str(), nullptr, nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        logOnce(balloonLogged_, "Balloon: ", error != nullptr ? error->message : "not shown");
        g_clear_error(&error);
      }
      g_object_unref(n);
      return true;
    });
  }

  void removeIcon() override {
    onUi([&] {
      if (status_ != nullptr) {
        gtk_status_icon_set_visible(status_, FALSE);
        g_object_unref(status_);
        status_ = nullptr;
      }
      return true;
    });
  }

  // Blocks the caller until the box is answered or closeAbout runs: onAboutResponse fulfils the
  // promise kept in aboutClosed_. When a box is already open, the lambda answers false, so this
  // call returns at once without a second box; a lost display also returns at once.
  void showAbout(const std::string& caption, const std::string& text) override {
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    const bool shown = onUi([&] {
      if (about_ != nullptr) return false;
      // Without an owner and not modal: the tray icon keeps answering while
      // the box is shown.
      about_ = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_OTHER, GTK_BUTTONS_OK,
                                      "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(about_), caption.c_str());
      GdkPixbuf* icon = drawIcon(kIconProgram);
      gtk_window_set_icon(GTK_WINDOW(about_), icon);
      gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(about_), gtk_image_new_from_pixbuf(icon));
      // The window and the image each take their own reference to the pixbuf, so ours is dropped
      // here.
      g_object_unref(icon);
      aboutClosed_ = closed;
      g_signal_connect(about_, "response", G_CALLBACK(onAboutResponse), this);
      gtk_window_set_keep_above(GTK_WINDOW(about_), TRUE);
      gtk_widget_show_all(about_);
      gtk_window_present(GTK_WINDOW(about_));
      return true;
    });
    if (shown) done.wait();
  }

  void closeAbout() override {
    onUi([&] {
      // Emitting the response runs onAboutResponse, which destroys the box and wakes the thread
      // waiting in showAbout.
      if (about_ != nullptr) gtk_dialog_response(GTK_DIALOG(about_), GTK_RESPONSE_CLOSE);
      return true;
    });
  }

  void popupMenu(const std::vector<MenuItem>& items) override {
    onUi([&] {
      GtkWidget* menu = buildMenu(items);
      // The menu is destroyed once it closed and a chosen entry was
      // activated (activation follows the menu's deactivation).
      g_signal_connect(menu, "deactivate", G_CALLBACK(onMenuClosed), nullptr);
      gtk_widget_show_all(menu);
      // Button and time come from the last click, so the menu's grab is tied to that event; before
      // any click they are button 3 and the current time. Without a status icon, GTK places the
      // menu at its default position.
      gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr,
                     status_ != nullptr ? gtk_status_icon_position_menu : nullptr, status_,
                     lastButton_, lastTime_);
      return true;
    });
  }

 private:
  // Runs work on the UI thread and waits for its answer. Once the display
  // is gone the UI thread answers no more: nothing is handed to it.
  static bool onUi(const std::function<bool()>& work) {
    if (displayLost()) return false;
    bool answer = false;
    ui::gtk::runOnUiThread([&] { answer = work(); });
    return answer;
  }

  static void logOnce(bool& logged, const char* what, const char* why) {
    if (logged) return;
    logged = true;
    rt::logWarning(what, why);
  }

  void setPixbuf(int icon) {
    GdkPixbuf* pixbuf = drawIcon(icon);
    gtk_status_icon_set_from_pixbuf(status_, pixbuf);
    g_object_unref(pixbuf);
  }

  // Recurses for submenus. Only leaf entries carry a command: the MenuItem id is stored on the
  // widget as a pointer-sized integer under "brix-command" and read back by onMenuEntry, so id 7
  // travels as GINT_TO_POINTER(7) and comes back as 7. Separators and submenu parents get no
  // handler.
  GtkWidget* buildMenu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
      GtkWidget* entry = nullptr;
      if (item.separator) {
        entry = gtk_separator_menu_item_new();
      } else if (!item.submenu.empty()) {
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), buildMenu(item.submenu));
      } else {
        if (item.checked) {
          entry = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
        } else {
          entry = gtk_menu_item_new_with_label(item.text.c_str());
        }
        g_object_set_data(G_OBJECT(entry), "brix-command", GINT_TO_POINTER(item.id));
        g_signal_connect(entry, "activate", G_CALLBACK(onMenuEntry), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    return menu;
  }

  // Every press updates the button and time used by the next popupMenu, but only a left
  // double-click is reported. Returning FALSE lets GTK's own handling of the press continue.
  static gboolean onButton(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* d = static_cast<GtkDesktop*>(self);
    d->lastButton_ = event->button;
    d->lastTime_ = event->time;
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1) d->report(kMouseDoubleClick);
    return FALSE;
  }

  // Reports the popup-menu signal as a right-button press; this handler opens no menu itself.
  static void onPopup(GtkStatusIcon*, guint button, guint time, gpointer self) {
    auto* d = static_cast<GtkDesktop*>(self);
    d->lastButton_ = button;
    d->lastTime_ = time;
    d->report(kMouseRightDown);
  }

  // The tray host came (back): GTK docks the icon again by itself, which
  // is what the shell's restart notice asks for.
  static void onEmbedded(GtkStatusIcon* icon, GParamSpec*, gpointer) {
    rt::logNormal("Tray icon: ", gtk_status_icon_is_embedded(icon) ? "embedded" : "not embedded");
  }

  static void onMenuEntry(GtkMenuItem* entry, gpointer self) {
    auto* d = static_cast<GtkDesktop*>(self);
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), "brix-command"));
    if (d->events_.command) d->events_.command(id);
  }

  static void onMenuClosed(GtkMenuShell* menu, gpointer) {
    // g_idle_add takes the capture-free lambda as its GSourceFunc, and returning G_SOURCE_REMOVE
    // makes it run only once.
    g_idle_add(
        [](gpointer m) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(m));
          return G_SOURCE_REMOVE;
        },
        menu);
  }

  // Every response ends here: OK, closing the window, or closeAbout's GTK_RESPONSE_CLOSE. The
  // stored promise is fulfilled once and then dropped, so the next showAbout starts with a fresh
  // one.
  static void onAboutResponse(GtkDialog* dialog, gint, gpointer self) {
    auto* d = static_cast<GtkDesktop*>(self);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    d->about_ = nullptr;
    if (d->aboutClosed_ != nullptr) d->aboutClosed_->set_value();
    d->aboutClosed_.reset();
  }

  void report(std::uint64_t mouse) {
    if (events_.mouse) events_.mouse(mouse);
  }

  // UI thread only.
  GtkStatusIcon* status_ = nullptr;
  GtkWidget* about_ = nullptr;
  std::shared_ptr<std::promise<void>> aboutClosed_;
  guint lastButton_ = 3;
  guint32 lastTime_ = GDK_CURRENT_TIME;
  bool notifyReady_ = false;
  bool balloonLogged_ = false;
};

}  // namespace

std::unique_ptr<Desktop> openGtkDesktop() {
  auto desktop = std::make_unique<GtkDesktop>();
  if (!desktop->start()) return nullptr;
  return desktop;
}

}  // namespace brix::monitor

G_GNUC_END_IGNORE_DEPRECATIONS
