// The certificate choice of a lookup, asked in the components' sign
// confirmation: the library's list becomes the dialog's columns.
#include "support/ZQDialogs.h"
#include "token/ZQCertChoice.h"

extern "C" int zqxCAPIChooseInSignConfirm(ZQCertChoiceList* list, int flags, int reserved, int** indexes,
                                          int* count) {
  if (list == nullptr) return 5005;
  UI_CertList shown{};
  shown.count = static_cast<int>(list->count);
  shown.columnCount = 0;  // the four default columns
  shown.subjects = list->subject;
  shown.issuers = list->issuer;
  shown.validFrom = list->notBefore;
  shown.validTo = list->notAfter;
  // By kind: owner, not before, not after, issuer, serial number, e-mail.
  shown.kindTexts[0] = list->subjectCommonName;
  shown.kindTexts[1] = list->startDate;
  shown.kindTexts[2] = list->endDate;
  shown.kindTexts[3] = list->issuerCommonName;
  shown.kindTexts[4] = list->serialNumber;
  shown.kindTexts[5] = list->email;
  return UI_SignConfirmDlg(&shown, flags, reserved, indexes, count);
}
