#pragma once
// The components' dialog library: common state, languages and the PIN
// dialogs. Each module that links the support library has its own state.
//
// Result codes: 0 success, 5001 the dialog could not be shown, 5002 no
// memory for a copy, 5038 wrong verification code, 5004 unknown language name, 5005 missing
// argument, 5070 cancelled by the user, 5909 empty PIN or a new PIN that
// breaks the PIN rule.
#include "platform/ui/DialogTurn.h"
#include "platform/ui/Host.h"
#include "platform/ui/Resources.h"

extern "C" {

// A module's dialog resources; a component names its own table.
typedef const brix::ui::ResourceModule* ZQResourceModule;
// An open dialog (the window that UI_CenterWindow places).
typedef brix::ui::Dialog* ZQWindow;

// Replaces the built-in PIN dialogs for one request: 0 with *pin set to a
// new NUL-terminated PIN (the caller frees it with free()), or a result code
// (5070 cancelled).
typedef int (*UI_PasswdDlgProc)(int flags, char** pin);

// Dialog flags read by the PIN dialogs.
enum {
  ZQ_PIN_NEW_RULE = 0x40,    // the PIN must pass ZQCheckNewPIN
  ZQ_PIN_COMPACT = 0x400,    // pad without keys (mode 1; with 0x800 mode 3)
  ZQ_PIN_KEYS_ONLY = 0x800,  // only the on-screen keys enter the PIN (mode 2)
};

// Null keeps the module in use and sets the status to 5005.
void UI_SetResourceModule(ZQResourceModule module);
// "default" (the user's language), "big5" 1, "gb" 3, "english" 2, "jp" 4, in
// any letter case: 0; 5004 for any other name (language unchanged); 5005
// for null.
int UI_SetLanguage(const char* name, int ignored);
// 0 before any choice, else 1 Traditional Chinese, 2 English, 3 Simplified
// Chinese, 4 Japanese.
int UI_GetLanguage(void);
// Centres the window on the primary screen by its client size and shows it.
void UI_CenterWindow(ZQWindow window);

// Installs the callback the next UI_PasswdDlg calls instead of the built-in
// dialogs (5005 for null, which keeps the installed one). Every built-in PIN
// dialog removes it when it ends.
int UI_SetPasswdDlgProc(UI_PasswdDlgProc callback);
// Characters the pad's PIN field takes (0 = no limit); kept for later dialogs.
void UI_SetPasswdMaxLength(int length);

// The installed callback, else the plain password box (choice 2) or the PIN
// pad. 0 with *pin set to a new PIN the caller frees with free().
int UI_PasswdDlg(int flags, int choice, char** pin);
int UI_PasswdPadDlg(int flags, char** pin);
int UI_PasswdPlainDlg(int flags, char** pin);

// The steps around every PIN dialog: Begin resets the status, takes the
// module and the language and sets the pad mode from the flags; End checks
// and copies the PIN into *pin when the status is 0, wipes every PIN and
// text buffer, removes the callback and returns the status.
int UI_PasswdDlgBegin(int flags);
int UI_PasswdDlgEnd(int flags, char** pin);

// The new-PIN rule: 6 to 20 letters and digits, no six equal characters,
// no six ascending ones, no "567890". 0 or 5909.
int ZQCheckNewPIN(const char* pin);

// The certificates a signing confirmation offers; the caller owns the list
// and its texts. Texts are NUL-terminated UTF-16, one array entry per
// certificate; a null entry is a missing text.
typedef struct UI_CertList {
  int count;
  // Below 1: the four default columns (kinds 0-3); else the columns' kinds
  // (a kind outside 0-5 means the column's own number) and widths in pixels
  // (below 1: the default width).
  int columnCount;
  const int* columnKinds;
  const int* columnWidths;
  const char16_t* const* subjects;
  const char16_t* const* issuers;
  const char16_t* const* validFrom;
  const char16_t* const* validTo;
  // Column texts by kind: 0 owner, 1 not before, 2 not after, 3 issuer,
  // 4 serial number, 5 e-mail.
  const char16_t* const* kindTexts[6];
} UI_CertList;

// Optional replacements of the built-in dialogs; none by default. Each
// answers as the dialog it replaces.
typedef int (*UI_CaptchaDlgProc)(int flags, int charsets);
typedef int (*UI_SelectReaderDlgProc)(const char* readers, const char* preferred, int flags, char** reader);
typedef int (*UI_SignConfirmDlgProc)(const UI_CertList* list, int flags, int reserved, int** indexes,
                                     int* count);
void UI_SetCaptchaDlgProc(UI_CaptchaDlgProc replacement);
void UI_SetSelectReaderDlgProc(UI_SelectReaderDlgProc replacement);
void UI_SetSignConfirmDlgProc(UI_SignConfirmDlgProc replacement);

// Signing confirmation. The sign text is shown once, when the next
// confirmation opens. Null clears it (status 5005); 0 otherwise (status
// 5002 and no text when the copy cannot be made).
int UI_SetSignData(const char16_t* text, int length);
// Flag 0x2000 shows this and every later sign text as HTML.
void UI_SetSignDataHtml(int flags, const char16_t* text, int length);
// Flag 2: several certificates may be chosen. 0 with *indexes (free() it)
// and *count; 5070 cancelled; 5005 empty list; 5001 no dialog, or nothing
// chosen.
int UI_SignConfirmDlg(const UI_CertList* list, int flags, int reserved, int** indexes, int* count);
// The details of the certificate last asked for, over `parent`.
std::intptr_t UI_CertInfoDlg(ZQWindow parent);
// Sort order of the certificate list: the low byte of `sort` is the column,
// 0x1000 descending.
int ZQCertListCompare(std::intptr_t a, std::intptr_t b, std::intptr_t sort);

// Verification code: 0 the shown code was typed (any letter case), 5038 a
// wrong code, 5070 cancelled, 5001 no dialog. Flag 0x100000 shuffles the
// controls; charsets bit 1 digits, 2 small letters, 4 capitals (none: all).
int UI_CaptchaDlg(int flags, int charsets);
// Reader choice from NUL-separated names ended by an empty one: 0 with
// *reader (free() it), 5070 cancelled, 5005 empty list or null out pointer.
int UI_SelectReaderDlg(const char* readers, const char* preferred, int ignored, char** reader);

std::intptr_t ZQSignConfirmDlg(brix::ui::Dialog& dialog, const brix::ui::Message& message);
std::intptr_t ZQSignConfirmMultiDlg(brix::ui::Dialog& dialog, const brix::ui::Message& message);
std::intptr_t ZQCertInfoDlg(brix::ui::Dialog& dialog, const brix::ui::Message& message);
std::intptr_t ZQVerifyCodeDlg(brix::ui::Dialog& dialog, const brix::ui::Message& message);
std::intptr_t ZQSelectReaderDlg(brix::ui::Dialog& dialog, const brix::ui::Message& message);

// Dialog procedures of templates 28000 (PIN pad) and 28001 (password box).
std::intptr_t ZQPasswordPad(brix::ui::Dialog& dialog, const brix::ui::Message& message);
std::intptr_t ZQPasswordDlg(brix::ui::Dialog& dialog, const brix::ui::Message& message);
}

namespace brix::support {

// Shows a template on the process's dialog host as the library shows its
// own: the window names the calling page's site, with the site line's label
// in the library's language. Every dialog of the components goes through it.
std::intptr_t runSiteDialog(const brix::ui::ResourceModule& resources, int templateId, brix::ui::Proc proc,
                            brix::ui::WinId owner, void* param);

// A dialog's turn as the library takes it (its wait logged with its site).
class SiteDialogTurn : public brix::ui::DialogTurn {
 public:
  SiteDialogTurn();
};

// Whether a dialog that took `turn` may be shown; when its site has one
// shown or waiting already, a log line says why it is not (its caller
// answers 5001, as for a dialog that cannot be shown).
bool dialogTurnHeld(const brix::ui::DialogTurn& turn);

}  // namespace brix::support
