#pragma once
// The WebATM module's dialog resources: the dialog library's own texts,
// pictures and dialogs, with this module's transaction dialogs (206, 207,
// 229), its PIN pad 28000 (digit keys only, with a countdown) and the
// backgrounds 27011 and 27012. The module names this table with
// UI_SetResourceModule when it loads.
#include "platform/ui/Resources.h"

namespace brix::webatm {

enum : int {
  kKeypadTemplate = 206,
  kConfirmTemplate = 207,
  kKeypadPromptTemplate = 229,
  kPadTemplate = 28000,

  kIdMessage = 230,
  kIdInstruction = 503,
  kIdCountdown = 504,
  kIdReaderLabel = 507,
  kIdKeypadCountdown = 509,
  kIdOkLabel1 = 511,
  kIdOkLabel2 = 512,
  kIdCancelLabel = 515,
  kIdCountdownLabel = 518,
  kIdPromptText = 519,

  kBmpConfirm = 27011,
  kBmpKeypadPrompt = 27012,
};

const brix::ui::ResourceModule& webAtmResources();

}  // namespace brix::webatm
