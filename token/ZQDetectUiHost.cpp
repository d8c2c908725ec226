/*
 * Runs the remove/re-insert prompt as modal dialogs on the process's UI host. runModal builds a
 * Running adapter on its stack and passes its address as the dialog parameter. detectProc takes it
 * from the Init message, records it by window in gOpen, and routes each later message to
 * Running::handle. handle calls the DetectDialogProc callbacks and paints from PaintDetectDlg.
 * While a dialog is open its window sits in the host's Sink, so monitor threads can post
 * DeviceChange to it; Destroy and the end of runModal clear it.
 */
#include "token/ZQDetectUiHost.h"

#include <map>
#include <mutex>

#include "platform/core/Utf16.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"

namespace brix::token {
namespace {

using brix::ui::Bitmap;
using brix::ui::ControlKind;
using brix::ui::ControlTemplate;
using brix::ui::DialogTemplate;
using brix::ui::MsgCode;
using brix::ui::rgbColour;

constexpr std::u16string_view kFont = u"System";
// Only timer id 1 reaches onTimer; setTimer and killTimer always use this id, so one countdown
// runs per dialog.
constexpr std::uint32_t kCountdownTimer = 1;

// One control: the owner-drawn Cancel button with its picture.
constexpr ControlTemplate kChineseControls[] = {
    {2, ControlKind::OwnerButton, 120, 55, 32, 10, 0, u"取消"},
};
constexpr ControlTemplate kEnglishControls[] = {
    {2, ControlKind::OwnerButton, 120, 55, 32, 10, 0, u"Cancel"},
};
constexpr ControlTemplate kMessageControls[] = {
    {kDetectMessageText, ControlKind::Static, 8, 8, 184, 30, 0, u""},
    {1, ControlKind::Button, 75, 42, 50, 14, brix::ui::kStyleDefault, u"OK"},
};

// Template 30013 reuses the Chinese controls. 30012 has no entry, so hasTemplate answers false for
// it.
constexpr DialogTemplate kTemplates[] = {
    {30010, 199, 75, u"", kFont, 10, kChineseControls},
    {30011, 199, 75, u"", kFont, 10, kEnglishControls},
    {30013, 199, 75, u"", kFont, 10, kChineseControls},
    {kDetectMessageBoxTemplate, 200, 60, u"", kFont, 10, kMessageControls},
};

// A laptop with its reader, the card in (insert) or out (remove); the
// Cancel button in two languages.
constexpr Bitmap kBitmaps[] = {
    {ZQDETECT_PICTURE_INSERT, 399, 151, rgbColour(236, 244, 252), rgbColour(190, 212, 236), rgbColour(90, 120, 160), 6, u"", 0},
    {ZQDETECT_PICTURE_REMOVE, 397, 151, rgbColour(252, 244, 236), rgbColour(236, 212, 190), rgbColour(160, 120, 90), 6, u"", 0},
    {ZQDETECT_PICTURE_CANCEL_CHINESE, 64, 21, rgbColour(220, 80, 70), rgbColour(170, 40, 30), rgbColour(120, 20, 10), 4, u"取消", rgbColour(255, 255, 255)},
    {ZQDETECT_PICTURE_CANCEL_ENGLISH, 64, 21, rgbColour(220, 80, 70), rgbColour(170, 40, 30), rgbColour(120, 20, 10), 4, u"Cancel", rgbColour(255, 255, 255)},
};

const brix::ui::ResourceModule kResources{kTemplates, {}, kBitmaps, ""};

// One running prompt dialog as its procedure sees it.
class Running final : public DetectDialog {
 public:
  // Holds references only; it lives on runModal's stack for one dialog run.
  Running(UiDetectHost& host, UiDetectHost::Sink& sink, DetectDialogProc& proc)
      : host_(host), sink_(sink), proc_(proc) {}

  // d_ is set at Init before onInit runs, so these calls are valid only from the callbacks.
  void center() override { d_->center(); }
  void setTopmost() override { d_->setTopmost(true); }
  void invalidate() override { d_->invalidate(0); }
  void setTimer(std::uint32_t ms) override { d_->setTimer(kCountdownTimer, ms); }
  void killTimer() override { d_->killTimer(kCountdownTimer); }
  void end(int result) override { d_->end(result); }
  DeviceChangeSink& deviceChanges() override { return sink_; }
  void messageBox(const std::string& text, const std::string& caption, std::uint32_t style) override;

  std::intptr_t handle(brix::ui::Dialog& d, const brix::ui::Message& m);

 private:
  void paint(const brix::ui::Message& m);

  UiDetectHost& host_;
  UiDetectHost::Sink& sink_;
  DetectDialogProc& proc_;
  brix::ui::Dialog* d_ = nullptr;
};

// The open prompt dialogs by window (a host may deliver on its own thread).
std::mutex gOpenMutex;
// Filled at Init and emptied at Destroy; a message for a window not in the map is answered 0.
std::map<brix::ui::WinId, Running*> gOpen;

Running* lookup(brix::ui::WinId window) {
  std::lock_guard lock(gOpenMutex);
  const auto it = gOpen.find(window);
  return it == gOpen.end() ? nullptr : it->second;
}

// At Init, m.l carries the &running passed to runSiteDialog. The entry is erased only after
// handle, so the Destroy handler still runs with its Running.
std::intptr_t detectProc(brix::ui::Dialog& d, const brix::ui::Message& m) {
  Running* r = nullptr;
  if (m.code == MsgCode::Init) {
    r = reinterpret_cast<Running*>(m.l);
    std::lock_guard lock(gOpenMutex);
    gOpen[d.window()] = r;
  } else {
    r = lookup(d.window());
  }
  if (r == nullptr) return 0;
  const std::intptr_t answer = r->handle(d, m);
  if (m.code == MsgCode::Destroy) {
    std::lock_guard lock(gOpenMutex);
    gOpen.erase(d.window());
  }
  return answer;
}

// Lives on showMessage's stack for the whole modal run; messageProc reads it only at Init.
struct MessageParam {
  std::u16string text;
  std::u16string caption;
  bool topmost;
};

std::intptr_t messageProc(brix::ui::Dialog& d, const brix::ui::Message& m) {
  switch (m.code) {
    case MsgCode::Init: {
      const auto* p = reinterpret_cast<const MessageParam*>(m.l);
      d.setTitle(p->caption);
      d.setText(kDetectMessageText, p->text);
      d.center();
      if (p->topmost) d.setTopmost(true);
      return 0;
    }
    case MsgCode::Command:
      // Ids 1 (OK) and 2 end the box with that id as its result; every command returns 1.
      if (m.w == 1 || m.w == 2) d.end(static_cast<std::intptr_t>(m.w));
      return 1;
    default:
      return 0;
  }
}

// Only the topmost bit of style is used, and the box is owned by the focused window; a -1 result,
// meaning it was not shown, is only logged.
void showMessage(const brix::ui::ResourceModule& resources, const std::string& text, const std::string& caption,
                 std::uint32_t style) {
  MessageParam p{brix::utf8ToUtf16(text), brix::utf8ToUtf16(caption), (style & kMbTopmost) != 0};
  brix::ui::Host& h = brix::ui::host();
  if (brix::support::runSiteDialog(resources, kDetectMessageBoxTemplate, messageProc, h.focusWindow(), &p) == -1)
    ZQLOG(ZQLOG_INFO, "message box not shown: %s", text.c_str());
}

void Running::messageBox(const std::string& text, const std::string& caption, std::uint32_t style) {
  showMessage(host_.resources(), text, caption, style);
}

void Running::paint(const brix::ui::Message& m) {
  if (m.canvas == nullptr) return;
  const DetectPaint p = PaintDetectDlg(host_.state(), m.rect.w, m.rect.h);
  // The picture fills the whole rect before the text is drawn over it.
  if (const Bitmap* b = host_.resources().findBitmap(p.picture)) m.canvas->drawBitmap(*b, m.rect);
  brix::ui::Font font;
  // Any face other than "FixedSys" from PaintDetectDlg falls back to the other face.
  font.face = std::string_view(p.font) == "FixedSys" ? u"FixedSys" : u"Arial";
  font.height = p.height;
  font.weight = p.weight;
  const std::uint32_t black = rgbColour(0, 0, 0);
  // PaintDetectDlg gives edges and the canvas takes origin and size: left 10 and right 110 give
  // width 100.
  m.canvas->drawText({p.textLeft, p.textTop, p.textRight - p.textLeft, p.textBottom - p.textTop}, p.text, font,
                     black, 0);
  if (p.countdown) {
    // The countdown text is UTF-8 and is converted here, unlike the main text.
    m.canvas->drawText({p.countLeft, p.countTop, p.countRight - p.countLeft, p.countBottom - p.countTop},
                       brix::utf8ToUtf16(p.count), font, black, 0);
  }
}

std::intptr_t Running::handle(brix::ui::Dialog& d, const brix::ui::Message& m) {
  switch (m.code) {
    case MsgCode::Init:
      d_ = &d;
      // The window goes into the sink before onInit, so a device change posted during onInit
      // already reaches this dialog.
      sink_.window.store(d.window());
      proc_.onInit(*this);
      return 0;
    case MsgCode::Timer:
      if (m.w == kCountdownTimer) proc_.onTimer(*this);
      return 0;
    case MsgCode::DeviceChange:
      proc_.onDeviceChange(*this);
      return 0;
    case MsgCode::Command:
      // Only id 2 reaches onCancel; every command is answered 1.
      if (m.w == 2) proc_.onCancel(*this);
      return 1;
    case MsgCode::Paint:
      paint(m);
      return 1;
    case MsgCode::DrawItem:
      if (m.w == 2 && m.canvas != nullptr) {
        // Only control 2, the owner-drawn Cancel button, is drawn, with the picture
        // PaintDetectBitmap picks from the state.
        if (const Bitmap* b = host_.resources().findBitmap(PaintDetectBitmap(host_.state())))
          m.canvas->drawBitmap(*b, m.rect);
      }
      return 1;
    case MsgCode::Destroy:
      // With the window cleared, later monitor posts are dropped.
      sink_.window.store(0);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

const brix::ui::ResourceModule& detectResources() { return kResources; }

namespace {
std::atomic<const brix::ui::ResourceModule*> g_instance{nullptr};
}  // namespace

// A module given to ZQCrypto_SetInstance is used only if it holds template 30011; otherwise the
// host's own resources are used, by default detectResources().
const brix::ui::ResourceModule& UiDetectHost::resources() const {
  const brix::ui::ResourceModule* module = g_instance.load();
  return module != nullptr && module->findTemplate(30011) != nullptr ? *module : resources_;
}

// Runs on monitor threads: it only posts and never waits, and a zero window drops the change.
void UiDetectHost::Sink::postDeviceChange() {
  const brix::ui::WinId w = window.load();
  if (w != 0) brix::ui::host().post(w, MsgCode::DeviceChange, 0, 0);
}

int UiDetectHost::language() { return UI_GetLanguage(); }

void UiDetectHost::setLanguage(const char* name) { UI_SetLanguage(name, 0); }

// Running outlives the dialog because runSiteDialog blocks until the dialog ends.
int UiDetectHost::runModal(int templateId, DetectDialogProc& proc) {
  Running running(*this, sink_, proc);
  brix::ui::Host& h = brix::ui::host();
  const std::intptr_t result =
      brix::support::runSiteDialog(resources(), templateId, detectProc, h.focusWindow(), &running);
  // Cleared again once the dialog returns, so the window is zero even if no Destroy reached
  // handle.
  sink_.window.store(0);
  return static_cast<int>(result);
}

void UiDetectHost::messageBox(const std::string& text, std::uint32_t style) {
  showMessage(resources(), text, "", style);
}

}  // namespace brix::token

// The module is stored for UiDetectHost::resources and also handed to the UI layer.
void ZQCrypto_SetInstance(const brix::ui::ResourceModule* module) {
  brix::token::g_instance.store(module);
  UI_SetResourceModule(module);
}
