#pragma once
// The HTML viewer: a browser embedded in a dialog's text view control. The
// engine is chosen per process; without a browser engine the page's markup
// is shown as plain text in the control, never hidden.
#include <memory>
#include <string_view>

#include "platform/ui/Host.h"

namespace brix::support {

// Embedding failures.
enum : int {
  kBrowserNoMemory = -1,
  kBrowserNoEngine = -2,
  kBrowserNoObject = -3,
  kBrowserNotEmbedded = -4,
};

// A page shown in one control. Scripts, plug-ins, the context menu and every
// navigation after the first load are off.
class BrowserView {
 public:
  virtual ~BrowserView() = default;
  // Writes the text into a blank page as HTML: 0, or -1 (the page stays blank).
  virtual int writeHtml(std::u16string_view html) = 0;
  // Loads the address: 0, -5 no browser, -6 the address cannot be used.
  virtual int navigate(std::u16string_view url) = 0;
  virtual void resize(int w, int h) = 0;
};

class BrowserEngine {
 public:
  virtual ~BrowserEngine() = default;
  // Embeds a browser into control `viewId` of the dialog: 0 with `view`
  // set, or one of the failures above.
  virtual int embed(brix::ui::Dialog& dialog, int viewId, std::unique_ptr<BrowserView>& view) = 0;
};

// The WebKitGTK engine, a plug-in beside libbrix_platform.so (built where
// WebKitGTK is installed): its entry gives the process's engine (it lives as
// long as the process), or null.
inline constexpr const char* kWebKitPluginFile = "libbrix_browser_webkit.so";
inline constexpr const char* kWebKitPluginEntry = "brixCreateWebKitEngine";
using CreateWebKitEngine = BrowserEngine* (*)();

// The process's engine; null restores the built-in one: WebKitGTK in
// dialogs of the GTK host when the plug-in loads, else the markup shown as
// plain text.
BrowserEngine& browserEngine();
void setBrowserEngine(BrowserEngine* engine);

// Places control `viewId` at `r`, embeds a browser and shows the text in it:
// mode 1 as HTML, any other mode as an address. Null (and the control
// hidden) when the browser cannot be embedded.
std::unique_ptr<BrowserView> ZQShowHtmlViewer(brix::ui::Dialog& dialog, int viewId, brix::ui::Rect r,
                                              std::u16string_view text, int mode);

}  // namespace brix::support
