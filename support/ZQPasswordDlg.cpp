// The plain password box (template 28001).
#include "support/ZQDialogResources.h"
#include "support/ZQDialogState.h"
#include "support/ZQPinState.h"

using namespace brix::support;
namespace ui = brix::ui;

namespace {
constexpr TextIds kBoxTitle{51005, 51015, 51035, 51025};
constexpr TextIds kBoxLabel{51007, 51017, 51037, 51027};
}  // namespace

// Init fills the title, label and button texts and puts the focus on the PIN field. OK and Cancel
// record the library status before ending the dialog; any other message returns 0.
extern "C" std::intptr_t ZQPasswordDlg(ui::Dialog& d, const ui::Message& m) {
  PinState& p = pinState();
  switch (m.code) {
    case ui::MsgCode::Init: {
      UI_CenterWindow(&d);
      char16_t ok[50];
      char16_t cancel[50];
      // Title and label go into buffers of the shared PIN state, sized by std::size, so loadText
      // cuts them to fit.
      loadText(kBoxTitle, p.boxTitle, std::size(p.boxTitle));
      loadText(kBoxLabel, p.boxLabel, std::size(p.boxLabel));
      loadText(kOkText, ok, std::size(ok));
      loadText(kCancelText, cancel, std::size(cancel));
      d.setTitle(p.boxTitle);
      d.setText(kIdLabel, p.boxLabel);
      d.setText(kIdOk, ok);
      d.setText(kIdCancel, cancel);
      d.setTopmost(true);
      d.setFocus(kIdPinEdit);
      return 0;
    }
    case ui::MsgCode::Command:
      if (m.w == kIdOk) {
        readPinField(d);
        // Status 0 is set after readPinField, so the end step sees success and copies the PIN;
        // Cancel leaves 5070 and no PIN is copied.
        uiState().status = kUiOk;
        d.end(0);
      } else if (m.w == kIdCancel) {
        uiState().status = kUiCancelled;
        d.end(kUiCancelled);
      }
      return 1;
    default:
      return 0;
  }
}
