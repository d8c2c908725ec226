/*
 * Picks the engine that a dialog's HTML viewer embeds, and shows text through it. browserEngine
 * gives the engine passed to setBrowserEngine, or else a built-in one. The built-in engine tries
 * the WebKit plug-in only on dialogs whose native toolkit reports "gtk3". Otherwise, or when that
 * embed fails, it makes a view that writes the raw text into the control. ZQShowHtmlViewer places
 * the control, embeds a view, sizes it, then writes or navigates.
 */
#include "support/ZQHtmlViewer.h"

#include <dlfcn.h>

#include <atomic>
#include <string_view>

#include "platform/ui/Plugin.h"

namespace brix::support {

namespace ui = brix::ui;

namespace {

// No browser in this build: the markup goes into the text view as it is.
class SourceView final : public BrowserView {
 public:
  SourceView(ui::Dialog& dialog, int id) : dialog_(dialog), id_(id) {}
  int writeHtml(std::u16string_view html) override {
    dialog_.setText(id_, html);
    return 0;
  }
  int navigate(std::u16string_view url) override {
    dialog_.setText(id_, url);
    return 0;
  }
  void resize(int, int) override {}

 private:
  ui::Dialog& dialog_;
  int id_;
};

class SourceEngine final : public BrowserEngine {
 public:
  int embed(ui::Dialog& dialog, int viewId, std::unique_ptr<BrowserView>& view) override {
    // A control the dialog does not have cannot hold the text, so no view is made and
    // kBrowserNotEmbedded is returned.
    if (!dialog.has(viewId)) return kBrowserNotEmbedded;
    view = std::make_unique<SourceView>(dialog, viewId);
    return 0;
  }
};

// Loaded on first need, once per process.
BrowserEngine* webKitEngine() {
  // The lambda runs once, under the function-local static. A plug-in or entry that cannot be found
  // leaves the engine null for the rest of the process, and later calls never retry the load.
  static BrowserEngine* const engine = []() -> BrowserEngine* {
    void* plugin = ui::loadUiPlugin(kWebKitPluginFile);
    if (plugin == nullptr) return nullptr;
    auto create = reinterpret_cast<CreateWebKitEngine>(::dlsym(plugin, kWebKitPluginEntry));
    return create != nullptr ? create() : nullptr;
  }();
  return engine;
}

class BuiltInEngine final : public BrowserEngine {
 public:
  int embed(ui::Dialog& dialog, int viewId, std::unique_ptr<BrowserView>& view) override {
    const char* toolkit = dialog.nativeToolkit();
    if (toolkit != nullptr && std::string_view(toolkit) == "gtk3") {
      if (BrowserEngine* web = webKitEngine(); web != nullptr && web->embed(dialog, viewId, view) == 0) return 0;
    }
    return source_.embed(dialog, viewId, view);
  }

 private:
  SourceEngine source_;
};

std::atomic<BrowserEngine*> chosenEngine{nullptr};

}  // namespace

BrowserEngine& browserEngine() {
  static BuiltInEngine builtIn;
  BrowserEngine* chosen = chosenEngine.load();
  return chosen != nullptr ? *chosen : builtIn;
}

void setBrowserEngine(BrowserEngine* engine) { chosenEngine = engine; }

std::unique_ptr<BrowserView> ZQShowHtmlViewer(ui::Dialog& dialog, int viewId, ui::Rect r, std::u16string_view text,
                                              int mode) {
  std::unique_ptr<BrowserView> view;
  dialog.place(viewId, r);
  // A nonzero code counts as failure, and so does a zero code that left `view` null; either way
  // the placed control is hidden and null is returned.
  if (browserEngine().embed(dialog, viewId, view) != 0 || view == nullptr) {
    dialog.setVisible(viewId, false);
    return nullptr;
  }
  view->resize(r.w, r.h);
  if (mode == 1) {
    view->writeHtml(text);
  } else {
    view->navigate(text);
  }
  dialog.setVisible(viewId, true);
  return view;
}

}  // namespace brix::support
