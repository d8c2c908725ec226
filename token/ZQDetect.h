#pragma once
// The remove/re-insert prompt: before some signing and transaction steps the
// user pulls the token or card out and puts it back while an always-on-top
// dialog counts down. A token is watched among the USB devices (the token
// table), a card through the reader monitor.
//
// Results of a prompt: 0 removed and re-inserted; 5070 cancelled; 5073 the
// countdown ran out; 5074 the smart-card service is stopped, the device is
// disabled or its changes cannot be watched; -1 no dialog could be created
// even in English.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/device/DeviceEnum.h"
#include "platform/device/DeviceWatcher.h"
#include "platform/ui/Countdown.h"
#include "token/ZQDetectDialog.h"
#include "token/ZQDetectMonitor.h"
#include "token/ZQDetectTexts.h"
#include "token/ZQTokenDevice.h"

namespace brix::ui {
struct ResourceModule;
}  // namespace brix::ui

enum : int {
  ZQDETECT_CANCELLED = 5070,
  ZQDETECT_TIMEOUT = 5073,
  ZQDETECT_UNUSABLE = 5074,
  ZQDETECT_NOT_SHOWN = 5001,  // the prompt could not be shown (no display)
};

// Flags of a prompt.
enum : std::uint32_t {
  ZQDETECT_FIRST_INSERTION = 0x10000,  // first text column; wait for a first insertion
  ZQDETECT_SECOND_COLUMN = 0x20000,
  ZQDETECT_ADVANCED_READERS = 0x200000,
  ZQDETECT_CONFIRM = 0x4000000,        // message box after success
};

namespace brix::token {

// The tables a component's prompt works with.
struct DetectConfig {
  std::span<const ZQTokenDevice> tokens;
  const ZQDetectTexts* texts;
};
DetectConfig gpkiDetectConfig();

enum class PromptState : int { WaitFirstInsertion = 0, WaitRemoval = 1, WaitInsertion = 2 };

// The module-wide detection state: one prompt at a time per component.
struct ZQDetectState {
  DetectConfig config;
  ReaderMonitor monitor;
  std::unique_ptr<brix::device::DeviceWatcher> watcher;
  std::string sysfsRoot = brix::device::sysfsRoot();

  int language = ZQDETECT_ENGLISH;
  PromptState state = PromptState::WaitFirstInsertion;
  int mainCountdown = 0;
  int waitCountdown = 0;
  brix::ui::Countdown countdown;  // of the dialog shown
  int remaining = 0;              // the seconds it shows
  int lastTokens = 0;
  int lastCards = 0;
  std::uint32_t detectFlags = 0;  // the caller's flags & 0x30000
  char wantedDevice[100] = {};
  char wantedProvider[100] = {};
  std::u16string promptText;  // at most 255 chars
  int picture = ZQDETECT_PICTURE_INSERT;
  // Set when a caller's name was a token's; kept for the life of the component.
  bool tokenFlag = false;
  ZQTokenDevice extraRows[32] = {};
  int extraCount = 0;

  explicit ZQDetectState(DetectConfig c) : config(c) {}
};

// The prompt over `state` with `host`'s dialogs.
int detectRemoveAndInsert(ZQDetectState& state, DetectHost& host, const char* provider, const char* name,
                          std::uint32_t times, std::uint32_t flags);

// Present device interfaces of the wanted token (every row that fits).
int DetectToken(ZQDetectState& state);
// 1 when a device of the wanted token is disabled, else 0.
int CheckDeviceConfigFlags(ZQDetectState& state);

// The dialog procedures, each over the prompt's state.
class DetectDlg : public DetectDialogProc {
 public:
  explicit DetectDlg(ZQDetectState& s) : s_(s) {}

 protected:
  ZQDetectState& s_;
};

class TokenPromptDlg : public DetectDlg {  // ZQXDetectDeviceRemoveAndInsertDlg
 public:
  using DetectDlg::DetectDlg;
  void onInit(DetectDialog& d) override;
  void onDeviceChange(DetectDialog& d) override;
  void onTimer(DetectDialog& d) override;
  void onCancel(DetectDialog& d) override;
};

class CardPromptDlg : public DetectDlg {  // ZQXDetectCardRemoveAndInsertDlg
 public:
  using DetectDlg::DetectDlg;
  void onInit(DetectDialog& d) override;
  void onDeviceChange(DetectDialog& d) override;
  void onTimer(DetectDialog& d) override;
  void onCancel(DetectDialog& d) override;
};

class WaitDlg : public DetectDlg {  // ZQXDetectWaitDlg
 public:
  using DetectDlg::DetectDlg;
  void onInit(DetectDialog& d) override;
  void onDeviceChange(DetectDialog&) override {}
  void onTimer(DetectDialog& d) override;
  void onCancel(DetectDialog& d) override;
};

// Where and how PaintDetectDlg draws on a client area of width x height.
struct DetectPaint {
  int picture;
  const char* font;
  int weight;
  int height;
  int textLeft, textTop, textRight, textBottom;
  std::u16string text;
  bool countdown;
  int countLeft, countTop, countRight, countBottom;
  std::string count;
};
DetectPaint PaintDetectDlg(const ZQDetectState& state, int width, int height);
// The Cancel button's picture for the prompt's language.
int PaintDetectBitmap(const ZQDetectState& state);

// The component's prompt: its state, its tables (the signing component's
// unless the component names its own when it loads) and the host its
// dialogs run on (the process's dialog host unless another is set).
ZQDetectState& componentDetectState();
void setComponentDetectConfig(DetectConfig config);
void setComponentDetectHost(DetectHost* host);

}  // namespace brix::token

// The prompt of the component: 0 (the card or token was pulled out and put
// back), 5070 cancelled, 5073 timed out, 5074 the smart-card service is
// stopped, 5001 the prompt could not be shown (no display).
int ZQCrypto_DetectRemoveAndInsert(const char* provider, const char* name, std::uint32_t times,
                                   std::uint32_t flags);
// The component's module resources, set when the component loads: the
// prompt takes its templates and pictures from them when they hold the
// prompt's (else from its own set), and the dialog library gets them too.
void ZQCrypto_SetInstance(const brix::ui::ResourceModule* module);
