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

  kVerifyCodeTemplate = 29000,
  kSelectReaderTemplate = 29500,
  kSignConfirmTemplate = 30000,
  kCertInfoTemplate = 30001,
  kSignConfirmMultiTemplate = 30003,

  kIdOk = 1,
  kIdCodeEdit = 3000,
  kIdReaderList = 6000,
  kIdReaderLabel = 6001,
  kIdCertList = 40000,
  kIdViewCert = 40001,
  kIdViewText = 40002,
  kIdSignText = 40003,  // the text view; the dialog places it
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
  kBmpConfirm = 10000,
  kBmpConfirmMulti = 10001,
  kBmpButton = 25000,
  kBmpViewCertButton = 25001,
  kBmpViewTextButton = 25002,
  kBmpVerifyCode = 12000,
};

const brix::ui::ResourceModule& dialogResources();

}  // namespace brix::support
