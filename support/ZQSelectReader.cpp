// The card reader choice (template 29500).
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "platform/ui/DialogTurn.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogState.h"

using namespace brix::support;
namespace ui = brix::ui;

namespace {

constexpr TextIds kTitle{54000, 54002, 54004, 54006};
constexpr TextIds kLabel{54001, 54003, 54005, 54007};
// Reader names keep at most 127 bytes plus a terminator.
constexpr std::size_t kNameSize = 128;

// State of the one reader choice on screen. It holds the caller's name list, which is borrowed
// only during UI_SelectReaderDlg. It also holds the preferred and chosen names, which are wiped at
// the end of each request, and an optional replacement that takes the whole request.
struct ReaderState {
  const char* list = nullptr;
  char preferred[kNameSize] = {};
  char chosen[kNameSize] = {};
  std::atomic<UI_SelectReaderDlgProc> replacement{nullptr};
};

ReaderState& readerState() {
  static ReaderState state;
  return state;
}

// Only ASCII A-Z are folded; all other characters compare as they are.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// True when text begins with prefix, ignoring ASCII case; for example "Reader 1" starts with
// "reader". An empty prefix matches any text.
bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (fold(text[i]) != fold(prefix[i])) return false;
  }
  return true;
}

// Copies at most kNameSize - 1 bytes and a terminator.
void copyName(char (&out)[kNameSize], std::string_view name) {
  const std::size_t n = name.size() < kNameSize - 1 ? name.size() : kNameSize - 1;
  std::memcpy(out, name.data(), n);
  out[n] = 0;
}

}  // namespace

// A null replacement brings back the built-in dialog.
extern "C" void UI_SetSelectReaderDlgProc(UI_SelectReaderDlgProc replacement) {
  readerState().replacement = replacement;
}

extern "C" std::intptr_t ZQSelectReaderDlg(ui::Dialog& d, const ui::Message& m) {
  ReaderState& r = readerState();
  switch (m.code) {
    case ui::MsgCode::Init: {
      UI_CenterWindow(&d);
      d.setTopmost(true);
      char16_t text[60];
      loadText(kTitle, text, std::size(text));
      d.setTitle(text);
      loadText(kLabel, text, std::size(text));
      d.setText(kIdReaderLabel, text);
      loadText(kOkText, text, std::size(text));
      d.setText(kIdOk, text);
      loadText(kCancelText, text, std::size(text));
      d.setText(kIdCancel, text);
      // The list is a run of terminated names ended by an empty one; for example "A\0B\0\0" adds A
      // and B.
      for (const char* name = r.list; name != nullptr && *name != 0; name += std::strlen(name) + 1) {
        d.comboAdd(kIdReaderList, brix::utf8ToUtf16(name));
      }
      // The first entry that starts with the preferred name, ignoring case, is selected. With no
      // preferred name or no match, entry 0 is selected.
      int chosen = 0;
      if (r.preferred[0] != 0) {
        const std::u16string preferred = brix::utf8ToUtf16(r.preferred);
        for (int i = 0; i < d.comboCount(kIdReaderList); ++i) {
          if (startsWithNoCase(d.comboItem(kIdReaderList, i), preferred)) {
            chosen = i;
            break;
          }
        }
      }
      d.comboSelect(kIdReaderList, chosen);
      return 0;
    }
    case ui::MsgCode::Command:
      if (m.w == kIdOk) {
        // The buffer is wiped first so that no bytes of an earlier, longer name remain after the
        // new terminator.
        brix::secureZero(r.chosen, sizeof r.chosen);
        copyName(r.chosen, brix::utf16ToUtf8(d.comboItem(kIdReaderList, d.comboSelected(kIdReaderList))));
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

extern "C" int UI_SelectReaderDlg(const char* readers, const char* preferred, int flags, char** reader) {
  ReaderState& r = readerState();
  // A replacement takes the request before the dialog turn or any state here is touched.
  if (UI_SelectReaderDlgProc replacement = r.replacement.load()) {
    return replacement(readers, preferred, flags, reader);
  }
  const SiteDialogTurn turn;
  if (!dialogTurnHeld(turn)) return kUiNotCreated;
  beginDialog();
  UiState& s = uiState();
  // No place for the answer: nobody to ask.
  if (readers == nullptr || readers[0] == 0 || reader == nullptr) return s.status = kUiMissingArgument;
  r.list = readers;
  // Without a preferred name, the buffer keeps the zeros left by the previous request's wipe.
  if (preferred != nullptr && preferred[0] != 0) copyName(r.preferred, preferred);
  runDialog(kSelectReaderTemplate, ZQSelectReaderDlg, nullptr);
  // A name is handed back only on OK with a non-empty choice, and the caller frees the strdup
  // copy.
  if (s.status == kUiOk && r.chosen[0] != 0) {
    *reader = strdup(r.chosen);
    if (*reader == nullptr) s.status = kUiMissingArgument;
  }
  // Every path past the argument check wipes the names and drops the borrowed list.
  brix::secureZero(r.preferred, sizeof r.preferred);
  brix::secureZero(r.chosen, sizeof r.chosen);
  r.list = nullptr;
  return s.status;
}
