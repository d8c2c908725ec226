#pragma once
// The certificate list the library hands to the sign-confirmation dialog,
// and the seam through which it is asked: by default the components' sign
// confirmation (UI_SignConfirmDlg); tests may install a scripted chooser.
#include <cstdint>

struct ZQCertChoiceList {
  std::uint32_t count;
  std::uint32_t reserved[3];
  char16_t** subject;
  char16_t** issuer;
  char16_t** notBefore;
  char16_t** notAfter;
  char16_t** subjectCommonName;
  char16_t** startDate;
  char16_t** endDate;
  char16_t** issuerCommonName;
  char16_t** serialNumber;
  char16_t** email;
};

// The dialog's shape: 0 with a newly allocated (free()) array of chosen
// indexes and their count, or its own non-zero status.
using ZQCertChooserFn = int (*)(ZQCertChoiceList* list, int flags, int ignored, int** indexes, int* count);

extern "C" {
// Null restores the sign confirmation.
void zqxCAPISetCertChooser(ZQCertChooserFn chooser);
// The sign confirmation as a chooser.
int zqxCAPIChooseInSignConfirm(ZQCertChoiceList* list, int flags, int reserved, int** indexes, int* count);
void zqxCAPIFreeCertChoiceList(ZQCertChoiceList* list);
}
