// The browser engine on WebKitGTK, for dialogs of the GTK host: a web view
// in place of the dialog's text view that shows one page and nothing else.
// Scripts are off (page scripts and scripts in the markup), the context menu
// is never shown, and every navigation after the first load is refused:
// links, form posts, meta refreshes, frames and new windows. WebKitGTK 4.1
// runs no plug-ins at all, so there is nothing to switch off for them.
//
// Markup written into the view is all there is: a content security policy
// put in front of it lets nothing load from the network or the disk (style
// sheets, images, fonts, media), only the markup's own inline styles and
// data: images. A remote style sheet could otherwise show the user another
// text than the one signed, and every load would tell its server that the
// dialog is open. DNS prefetching and preconnects, which load nothing and so
// pass the policy, are switched off.
//
// Everything here runs on the GTK host's UI thread, where dialog procedures
// run.
#include <webkit2/webkit2.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Utf16.h"
#include "platform/ui/Host.h"
#include "support/ZQHtmlViewer.h"

namespace brix::support {

namespace {

namespace ui = brix::ui;

// First in the document (after a DOCTYPE, which keeps its rendering mode),
// so the parser puts it in the head before any of the markup; a policy the
// markup adds can only narrow it.
constexpr std::string_view kInlineOnlyPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "style-src 'unsafe-inline'; img-src data:\">";

// Link hints the policy above does not cover, as they fetch nothing: DNS
// lookups and connections opened ahead for names the markup gives would
// still tell their servers that the dialog is open.
constexpr const char* kSwitchedOffFeatures[] = {"LinkDNSPrefetch", "LinkPreconnect", "LinkPreconnectEarlyHints"};

void switchOffLinkHints(WebKitSettings* settings) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    for (const char* name : kSwitchedOffFeatures) {
      if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
  }
  webkit_feature_list_unref(all);
}

std::string withInlineOnlyPolicy(std::string markup) {
  std::size_t at = markup.find_first_not_of(" \t\r\n");
  constexpr std::string_view kDoctype = "<!doctype";
  bool doctype = at != std::string::npos && markup.size() - at >= kDoctype.size();
  for (std::size_t i = 0; doctype && i < kDoctype.size(); ++i)
    doctype = static_cast<char>(std::tolower(static_cast<unsigned char>(markup[at + i]))) == kDoctype[i];
  const std::size_t end = doctype ? markup.find('>', at) : std::string::npos;
  markup.insert(end != std::string::npos ? end + 1 : 0, kInlineOnlyPolicy);
  return markup;
}

class WebKitView final : public BrowserView {
 public:
  explicit WebKitView(WebKitWebView* web) : web_(web) {
    g_object_add_weak_pointer(G_OBJECT(web_), reinterpret_cast<gpointer*>(&web_));
    g_signal_connect(web_, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(web_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(web_, "load-changed", G_CALLBACK(onLoadChanged), this);
  }
  ~WebKitView() override {
    // The dialog usually destroyed the view already, which cleared web_.
    if (web_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(web_, this);
    g_object_remove_weak_pointer(G_OBJECT(web_), reinterpret_cast<gpointer*>(&web_));
  }
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  int writeHtml(std::u16string_view html) override {
    if (web_ == nullptr) return -1;
    const std::string page = withInlineOnlyPolicy(utf16ToUtf8(html));
    webkit_web_view_load_html(web_, page.c_str(), "about:blank");
    return 0;
  }
  int navigate(std::u16string_view url) override {
    if (web_ == nullptr) return -5;
    const std::string address = utf16ToUtf8(url);
    if (address.empty()) return -6;
    webkit_web_view_load_uri(web_, address.c_str());
    return 0;
  }
  // The host's frame gives the view the whole control.
  void resize(int, int) override {}

 private:
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // handled: no menu
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    WebKitView* v = static_cast<WebKitView*>(self);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        // Our own load, before anything of the page is shown, is the one
        // navigation let through.
        if (!v->committed_ && !v->allowedFirst_) {
          v->allowedFirst_ = true;
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;  // responses: WebKit's own choice
    }
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) static_cast<WebKitView*>(self)->committed_ = true;
  }

  WebKitWebView* web_;
  bool allowedFirst_ = false;
  bool committed_ = false;
};

class WebKitEngine final : public BrowserEngine {
  // Our own context, kept for the life of the process: WebKit ends its
  // default one at exit from the exiting thread, which need not be the UI
  // thread WebKit runs on, and aborts there. Ephemeral: nothing of a page
  // (cache, cookies, storage) is written to disk.
  static WebKitWebContext* context() {
    static WebKitWebContext* const kept = webkit_web_context_new_ephemeral();
    return kept;
  }

 public:
  int embed(ui::Dialog& dialog, int viewId, std::unique_ptr<BrowserView>& view) override {
    const char* toolkit = dialog.nativeToolkit();
    if (toolkit == nullptr || std::string_view(toolkit) != "gtk3") return kBrowserNoEngine;
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, FALSE);
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    switchOffLinkHints(settings);
    GtkWidget* web = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "settings", settings, nullptr));
    g_object_unref(settings);
    if (web == nullptr) return kBrowserNoObject;
    g_object_ref_sink(web);
    auto made = std::make_unique<WebKitView>(WEBKIT_WEB_VIEW(web));
    const bool embedded = dialog.embedNative(viewId, web);
    if (!embedded) gtk_widget_destroy(web);
    g_object_unref(web);  // the dialog holds it
    if (!embedded) return kBrowserNotEmbedded;
    view = std::move(made);
    return 0;
  }
};

}  // namespace

}  // namespace brix::support

extern "C" __attribute__((visibility("default"))) brix::support::BrowserEngine* brixCreateWebKitEngine() {
  static brix::support::WebKitEngine engine;
  return &engine;
}
