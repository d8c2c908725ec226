#pragma once
// The dialog library's resources: templates, the string table in four
// languages and the pictures. A component names this table with
// UI_SetResourceModule when it is loaded.
#include "platform/ui/Resources.h"

namespace brix::support {

// Template, control, string and bitmap ids.
enum : int {
  kPadTemplate = 28000,
  kPasswordTemplate = 28001,

  kIdOk = 1,
  kIdCancel = 2,
  kIdGroup = 2000,
  kIdLabel = 2001,
  kIdFirstDigit = 1029,   // digit key i is 1029 + i
  kIdFirstLetter = 1039,  // letter key i ('A' + i) is 1039 + i
  kIdLastKey = 1064,
  kIdPinEdit = 42000,
  kIdNewLayout = 42004,
  kIdCapsLock = 42005,
  kIdBackspace = 42006,

  kBmpOkKey = 27000,
  kBmpCancelKey = 27001,
  kBmpNewLayoutKey = 27002,
  kBmpBackspaceKey = 27003,
  kBmpCapsLockKey = 27004,
  kBmpLetterKey = 27005,
  kBmpDigitKey = 27006,
  kBmpCompactPad = 27007,
  kBmpFullPad = 27008,
};

const brix::ui::ResourceModule& dialogResources();

}  // namespace brix::support
