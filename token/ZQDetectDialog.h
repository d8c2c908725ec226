#pragma once
// What the remove/re-insert prompt needs from the dialog library. The
// prompt's logic lives in the dialog procedures (ZQDetect.h); a host shows
// them: the desktop dialog host in the components, a scripted fake in tests.
#include <cstdint>
#include <string>

#include "token/ZQDetectMonitor.h"

namespace brix::token {

inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbTopmost = 0x40000;

// One running dialog, as its procedure drives it.
class DetectDialog {
 public:
  virtual ~DetectDialog() = default;
  virtual void center() = 0;
  virtual void setTopmost() = 0;
  // Repaint: the procedure's texts, picture or countdown changed.
  virtual void invalidate() = 0;
  virtual void setTimer(std::uint32_t milliseconds) = 0;
  virtual void killTimer() = 0;
  // Ends the modal loop; runModal answers `result`.
  virtual void end(int result) = 0;
  // Posts a device change to this dialog from any thread.
  virtual DeviceChangeSink& deviceChanges() = 0;
  virtual void messageBox(const std::string& text, const std::string& caption, std::uint32_t style) = 0;
};

// A dialog procedure: the messages the prompt's dialogs handle.
class DetectDialogProc {
 public:
  virtual ~DetectDialogProc() = default;
  virtual void onInit(DetectDialog& dialog) = 0;
  virtual void onDeviceChange(DetectDialog& dialog) = 0;
  virtual void onTimer(DetectDialog& dialog) = 0;
  virtual void onCancel(DetectDialog& dialog) = 0;
};

// The dialog library of the component.
class DetectHost {
 public:
  virtual ~DetectHost() = default;
  // The language in force (ZQDetectLanguage), 0 when none was set yet.
  virtual int language() = 0;
  // "default" (the system's language) or "english".
  virtual void setLanguage(const char* name) = 0;
  // Runs template `templateId` modally on the calling thread; -1 when the
  // dialog cannot be created (no such template, or no display to show it).
  virtual int runModal(int templateId, DetectDialogProc& proc) = 0;
  // Whether the host has the template at all.
  virtual bool hasTemplate(int templateId) = 0;
  // A message box owned by the focus window, without caption.
  virtual void messageBox(const std::string& text, std::uint32_t style) = 0;
};

}  // namespace brix::token
