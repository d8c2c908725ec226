#pragma once
// The remove/re-insert prompt on the process's dialog host (headless in
// tests, GTK on a desktop): the prompt's templates and pictures, and the
// adapter that runs its dialog procedures as host dialogs. A component's
// ZQCrypto_DetectRemoveAndInsert uses this host unless another one was set.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/ui/Host.h"
#include "platform/ui/Resources.h"
#include "token/ZQDetect.h"

namespace brix::token {

// Templates 30010 (Traditional Chinese), 30011 (English), 30013 (Simplified
// Chinese), the message box 30019 and the pictures 29990-29993.
const brix::ui::ResourceModule& detectResources();

inline constexpr int kDetectMessageBoxTemplate = 30019;
inline constexpr int kDetectMessageText = 1000;

class UiDetectHost final : public DetectHost {
 public:
  explicit UiDetectHost(const ZQDetectState& state,
                        const brix::ui::ResourceModule& resources = detectResources())
      : state_(state), resources_(resources) {}

  int language() override;
  void setLanguage(const char* name) override;
  int runModal(int templateId, DetectDialogProc& proc) override;
  bool hasTemplate(int templateId) override { return resources().findTemplate(templateId) != nullptr; }
  void messageBox(const std::string& text, std::uint32_t style) override;

  // Where the monitor threads and the device watcher post their changes:
  // the running prompt's window. Lives as long as the host, so a late post
  // after the window closed finds no window and is dropped.
  class Sink final : public DeviceChangeSink {
   public:
    void postDeviceChange() override;
    std::atomic<brix::ui::WinId> window{0};
  };

  const ZQDetectState& state() const { return state_; }
  // The module's resources given to ZQCrypto_SetInstance when they hold the
  // prompt's templates, else the host's own.
  const brix::ui::ResourceModule& resources() const;

 private:
  const ZQDetectState& state_;
  const brix::ui::ResourceModule& resources_;
  Sink sink_;
};

}  // namespace brix::token
