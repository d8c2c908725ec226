// The signing confirmation (templates 30000 and 30003) and the certificate
// details (30001).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/DialogTurn.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogState.h"
#include "support/ZQHtmlViewer.h"
#include "support/ZQSignConfirm.h"

using namespace brix::support;
namespace ui = brix::ui;

namespace {

constexpr TextIds kTitle{45024, 45026, 45025, 45027};
constexpr TextIds kTextLabel{45000, 45004, 45002, 45006};
constexpr TextIds kListLabel{45001, 45005, 45003, 45007};
constexpr TextIds kViewText{45008, 45012, 45010, 45014};
constexpr TextIds kViewCert{45009, 45013, 45011, 45015};
constexpr TextIds kMultiLabel{45028, 45030, 45029, 45031};
constexpr TextIds kDetailsTitle{45016, 45018, 45017, 45019};
constexpr TextIds kProperty{49000, 49004, 49002, 49006};
constexpr TextIds kValue{49001, 49005, 49003, 49007};
// Field names by kind: owner, not before, not after, issuer, serial, e-mail.
constexpr TextIds kKindNames[6] = {{50000, 50030, 50020, 50011}, {50001, 50031, 50021, 50010},
                                   {50002, 50032, 50022, 50012}, {50003, 50033, 50023, 50013},
                                   {50005, 50035, 50025, 50015}, {50004, 50034, 50024, 50014}};

// Bit in UI_SetSignDataHtml's flags that marks this thread's pending text as HTML.
constexpr int kHtmlFlag = 0x2000;
// Bit in UI_SignConfirmDlg's flags that selects the multi-select variant.
constexpr int kMultiFlag = 2;
// Added to a column kind in the sort parameter. ZQCertListCompare reads the kind from the low
// byte, so kind 2 descending is 0x1002.
constexpr int kDescending = 0x1000;
// Column widths above this, or below 1, are not kept for later dialogs.
constexpr int kMaxKeptWidth = 400;
// Width of the property column in the details dialog; the value column gets the rest.
constexpr int kInfoFirstColumn = 75;
constexpr std::u16string_view kLabelFont = u"新細明體";
constexpr int kBig5 = 136;
constexpr std::u16string_view kTextFont = u"Arial";

// The sign text belongs to the call that set it: a call sets it and asks
// for the confirmation on its own thread, and another page's call may set
// its own meanwhile (while this one waits for a dialog shown before it).
struct SignText {
  std::unique_ptr<char16_t[]> text;  // shown once, when the call's next confirmation opens
  int length = 0;
  bool html = false;
};

// Each thread has one pending text. UI_SignConfirmDlg moves it into SignState once that thread
// holds the dialog turn.
thread_local SignText t_signText;

// The state of the confirmation shown (one dialog at a time).
struct SignState {
  std::unique_ptr<char16_t[]> text;  // the shown dialog's, from its call's sign text
  int length = 0;
  bool html = false;
  const UI_CertList* list = nullptr;
  std::unique_ptr<BrowserView> view;
  // List indexes chosen in the dialog; they are copied to the caller after the dialog closes.
  std::vector<int> result;
  int widths[6] = {210, 80, 80, 80, 80, 80};
  // -1 means no sort yet. sortAscending is 1 for ascending, 0 for descending and -1 before any
  // click. These values and the widths carry over from one dialog to the next.
  int sortColumn = -1;
  int sortAscending = -1;
  // List index of the certificate whose details are shown; showDetails sets it.
  int detailsIndex = 0;
  std::atomic<UI_SignConfirmDlgProc> replacement{nullptr};
};

SignState& signState() {
  static SignState state;
  return state;
}

// A missing array gives a missing text, which sorts first and shows as empty.
const char16_t* entry(const char16_t* const* texts, int i) { return texts != nullptr ? texts[i] : nullptr; }

char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Case-insensitive; a missing text first. With `prefixOnly` the first
// min(length) characters decide and on equality the shorter comes first,
// which is the same order.
int compareNoCase(const char16_t* a, const char16_t* b) {
  // If a is missing and b is present, this gives 0 - 1 = -1. If both are missing it gives 0.
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  for (;; ++a, ++b) {
    const char16_t x = fold(*a);
    const char16_t y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// Uses the caller's kind for column i when custom columns are given and that kind is 0..5.
// Otherwise the column's position is its kind.
int columnKind(const UI_CertList& list, int i) {
  if (list.columnCount >= 1 && list.columnKinds != nullptr && list.columnKinds[i] >= 0 && list.columnKinds[i] <= 5) {
    return list.columnKinds[i];
  }
  return i;
}

void sortList(ui::Dialog& d, int column, bool descending) {
  const SignState& s = signState();
  if (s.list == nullptr) return;
  // Without custom columns, columns 0..3 map to their own kinds. A column past the list's own is
  // passed on as it is. Kinds above 3 compare equal in ZQCertListCompare.
  const int kind = column < s.list->columnCount || (s.list->columnCount < 1 && column < 4) ? columnKind(*s.list, column)
                                                                                         : column;
  d.listSort(kIdCertList, ZQCertListCompare, kind | (descending ? kDescending : 0));
}

void fillList(ui::Dialog& d) {
  const SignState& s = signState();
  const UI_CertList& list = *s.list;
  char16_t headers[6][128];
  for (int k = 0; k < 6; ++k) loadText(kKindNames[k], headers[k], std::size(headers[k]));
  // Without custom columns, four default columns of kinds 0..3 are shown.
  const int n = list.columnCount < 1 ? 4 : list.columnCount;
  std::vector<int> kinds;
  for (int i = 0; i < n; ++i) {
    const int kind = columnKind(list, i);
    int width = list.columnCount >= 1 && list.columnWidths != nullptr ? list.columnWidths[i] : 0;
    // A missing or non-positive width falls back to the kept width, and columns past the sixth
    // reuse the sixth's width.
    if (width < 1) width = i < 6 ? s.widths[i] : s.widths[5];
    kinds.push_back(kind);
    d.listAddColumn(kIdCertList, kind < 6 ? headers[kind] : u"", width);
  }
  for (int j = 0; j < list.count; ++j) {
    // Each row carries its list index j, so after sorting the selection still maps back to the
    // caller's entry.
    const int row = d.listAddRow(kIdCertList, j);
    for (int i = 0; i < n; ++i) {
      const int kind = kinds[static_cast<std::size_t>(i)];
      // Kinds outside 0..5 get an empty header and empty cells.
      const char16_t* text = kind < 6 ? entry(list.kindTexts[kind], j) : nullptr;
      d.listSetCell(kIdCertList, row, i, text != nullptr ? text : u"");
    }
  }
  d.listSelect(kIdCertList, 0);
}

void resort(ui::Dialog& d) {
  const SignState& s = signState();
  // Reapplies the kept sort after the rows are added; sortAscending 0 means descending.
  if (s.sortColumn >= 0) sortList(d, s.sortColumn, s.sortAscending == 0);
}

void drawButton(ui::Dialog& d, const ui::Message& m) {
  int bitmap = 0;
  const TextIds* label = nullptr;
  // Only the four owner-drawn buttons are painted; any other item is left alone.
  switch (m.w) {
    case kIdOk: bitmap = kBmpButton, label = &kOkText; break;
    case kIdCancel: bitmap = kBmpButton, label = &kCancelText; break;
    case kIdViewCert: bitmap = kBmpViewCertButton, label = &kViewCert; break;
    case kIdViewText: bitmap = kBmpViewTextButton, label = &kViewText; break;
    default: return;
  }
  // The bitmap face is drawn when the resources hold it. The white, centred label is drawn either
  // way.
  if (const ui::Bitmap* face = d.resources().findBitmap(bitmap)) m.canvas->drawBitmap(*face, m.rect);
  char16_t text[30];
  loadText(*label, text, std::size(text));
  ui::Font font{kLabelFont, 12, 400, 0, kBig5};
  m.canvas->drawText(m.rect, text, font, ui::rgbColour(0xFF, 0xFF, 0xFF),
                     ui::kTextCenter | ui::kTextVCenter | ui::kTextSingleLine);
}

void showDetails(ui::Dialog& d) {
  SignState& s = signState();
  // The focused row's data is the caller's list index. With no such row, or data below 0, nothing
  // opens. Otherwise the details dialog runs with this dialog as its parent and reads the index
  // from detailsIndex.
  const int mark = d.listSelectionMark(kIdCertList);
  if (mark < 0) return;
  const std::intptr_t index = d.listRowData(kIdCertList, mark);
  if (index < 0) return;
  s.detailsIndex = static_cast<int>(index);
  UI_CertInfoDlg(&d);
}

// What both variants share: Cancel, details, sorting and the button faces.
std::intptr_t common(ui::Dialog& d, const ui::Message& m) {
  SignState& s = signState();
  switch (m.code) {
    case ui::MsgCode::Command:
      if (m.w == kIdCancel) {
        uiState().status = kUiCancelled;
        d.end(kUiCancelled);
      } else if (m.w == kIdViewCert) {
        showDetails(d);
      }
      return 1;
    case ui::MsgCode::RowActivate:
      if (m.w == kIdCertList) showDetails(d);
      return 1;
    case ui::MsgCode::ColumnClick:
      if (m.w != kIdCertList) return 0;
      // A click on a new column sorts it ascending. Further clicks on the same column flip the
      // direction: ascending, descending, ascending.
      if (m.l != s.sortColumn) {
        s.sortColumn = static_cast<int>(m.l);
        s.sortAscending = 1;
      } else {
        s.sortAscending = s.sortAscending == 0 ? 1 : 0;
      }
      sortList(d, s.sortColumn, s.sortAscending == 0);
      return 1;
    case ui::MsgCode::DrawItem:
      drawButton(d, m);
      return 1;
    case ui::MsgCode::Destroy:
      // The HTML view goes away with its dialog.
      s.view.reset();
      return 0;
    default:
      return 0;
  }
}

void finish(ui::Dialog& d, std::vector<int> chosen) {
  SignState& s = signState();
  // With nothing chosen, the dialog ends as not created, so UI_SignConfirmDlg hands out no
  // indexes.
  const int status = chosen.empty() ? kUiNotCreated : kUiOk;
  s.result = std::move(chosen);
  uiState().status = status;
  d.end(status);
}

ui::Rect textViewRect(const ui::Dialog& d) {
  const ui::Rect c = d.clientRect();
  // Without the background bitmap, the text box gets a fixed place. With it, the place follows the
  // client size; for example, 600 by 500 gives 150, 60, 420 and 180.
  if (d.resources().findBitmap(kBmpConfirm) == nullptr) return ui::Rect{10, 20, 420, 70};
  return ui::Rect{c.w * 25 / 100, c.h * 12 / 100, c.w * 70 / 100, c.h * 36 / 100};
}

}  // namespace

namespace brix::support {

// html and hasText report either the shown dialog's state or the calling thread's pending text.
SignConfirmMemory signConfirmMemory() {
  const SignState& s = signState();
  SignConfirmMemory m;
  std::copy(std::begin(s.widths), std::end(s.widths), m.widths);
  m.sortColumn = s.sortColumn;
  m.sortAscending = s.sortAscending;
  m.html = s.html || t_signText.html;
  m.hasText = s.text != nullptr || t_signText.text != nullptr;
  return m;
}

// Only the calling thread's pending text is cleared; other threads keep theirs.
void resetSignConfirmMemory() {
  SignState& s = signState();
  const int widths[6] = {210, 80, 80, 80, 80, 80};
  std::copy(std::begin(widths), std::end(widths), s.widths);
  s.sortColumn = -1;
  s.sortAscending = -1;
  s.html = false;
  s.text.reset();
  s.length = 0;
  t_signText = SignText();
}

}  // namespace brix::support

extern "C" int ZQCertListCompare(std::intptr_t a, std::intptr_t b, std::intptr_t sort) {
  const UI_CertList* list = signState().list;
  // a and b are list indexes taken from the rows' data. If either is out of range, or no list is
  // shown, they compare equal.
  if (list == nullptr || a < 0 || b < 0 || a >= list->count || b >= list->count) return 0;
  // For descending order the operands are swapped rather than the result negated.
  if ((sort & kDescending) != 0) std::swap(a, b);
  const int i = static_cast<int>(a);
  const int j = static_cast<int>(b);
  // The low byte is the kind. Kinds 0..3 compare the subject, start, end and issuer texts as text,
  // and every other kind compares equal.
  switch (sort & 0xFF) {
    case 0: return compareNoCase(entry(list->subjects, i), entry(list->subjects, j));
    case 1: return compareNoCase(entry(list->validFrom, i), entry(list->validFrom, j));
    case 2: return compareNoCase(entry(list->validTo, i), entry(list->validTo, j));
    case 3: return compareNoCase(entry(list->issuers, i), entry(list->issuers, j));
    default: return 0;
  }
}

extern "C" int UI_SetSignData(const char16_t* text, int length) {
  SignText& s = t_signText;
  // Any earlier pending text of this thread is dropped first, even when the new one is refused.
  s.text.reset();
  s.length = 0;
  if (text == nullptr || length < 0) return storeStatus(kUiMissingArgument);
  // Copies length units plus a terminator; a length of 0 gives an empty but present text.
  s.text.reset(new (std::nothrow) char16_t[static_cast<std::size_t>(length) + 1]);
  if (s.text == nullptr) {
    storeStatus(kUiNoMemory);
    return 0;
  }
  std::memcpy(s.text.get(), text, static_cast<std::size_t>(length) * sizeof(char16_t));
  s.text[static_cast<std::size_t>(length)] = 0;
  s.length = length;
  return 0;
}

extern "C" void UI_SetSignDataHtml(int flags, const char16_t*, int) {
  // Only sets the mark. It is cleared when UI_SignConfirmDlg takes this thread's pending text or
  // fails to get the dialog turn.
  if ((flags & kHtmlFlag) != 0) t_signText.html = true;
}

// A null replacement brings back the built-in dialogs.
extern "C" void UI_SetSignConfirmDlgProc(UI_SignConfirmDlgProc replacement) { signState().replacement = replacement; }

extern "C" std::intptr_t ZQSignConfirmDlg(ui::Dialog& d, const ui::Message& m) {
  SignState& s = signState();
  switch (m.code) {
    case ui::MsgCode::Init: {
      char16_t title[60];
      loadText(kTitle, title, std::size(title));
      d.setTitle(title);
      UI_CenterWindow(&d);
      const ui::Rect r = textViewRect(d);
      const std::u16string_view text =
          s.text != nullptr ? std::u16string_view(s.text.get(), static_cast<std::size_t>(s.length)) : u"";
      if (s.html) s.view = ZQShowHtmlViewer(d, kIdSignText, r, text, 1);
      if (s.view == nullptr) {
        // Plain text; also a page whose browser could not be embedded, as
        // its source, so the user never confirms a text not shown.
        d.place(kIdSignText, r);
        d.setText(kIdSignText, u"");
        d.setReadOnly(kIdSignText, true);
        d.setFont(kIdSignText, ui::Font{kTextFont, 16, 700, 0, kBig5});
        d.setVisible(kIdSignText, true);
      }
      fillList(d);
      // Notifications from the text box are enabled only when a text was given, and that text is
      // placed before being freed.
      if (s.text != nullptr) {
        d.notifyEnable(kIdSignText, true);
        if (s.view == nullptr) d.setText(kIdSignText, text);
        s.text.reset();  // shown once
        s.length = 0;
      } else {
        d.notifyEnable(kIdSignText, false);
      }
      d.setFocus(kIdCertList);
      resort(d);
      d.setTopmost(true);
      return 0;
    }
    case ui::MsgCode::Paint: {
      const ui::Bitmap* bg = d.resources().findBitmap(kBmpConfirm);
      if (bg == nullptr) return 1;
      const ui::Rect c = m.rect;
      m.canvas->drawBitmap(*bg, c);
      char16_t label[256];
      // The label font scales with the painted width; for example, 450 wide gives 12 and 900 gives
      // 24.
      const ui::Font font{kLabelFont, c.w * 12 / 450, 400, 0, kBig5};
      const std::uint32_t flags = ui::kTextCenter | ui::kTextVCenter | ui::kTextSingleLine;
      loadText(kTextLabel, label, std::size(label));
      // Labels are placed as fractions of the painted area, so they follow the scaled background.
      m.canvas->drawText(ui::Rect{c.w * 20 / 100, c.h / 100, c.w * 26 / 100, c.h * 9 / 100}, label, font, 0, flags);
      loadText(kListLabel, label, std::size(label));
      m.canvas->drawText(ui::Rect{c.w * 5 / 100, c.h * 44 / 100, c.w * 13 / 100, c.h * 10 / 100}, label, font, 0,
                         flags);
      return 1;
    }
    case ui::MsgCode::Command:
      if (m.w == kIdOk) {
        // Only real columns with a sensible width are kept for the next time.
        for (int i = 0; i < 6 && i < d.listColumnCount(kIdCertList); ++i) {
          const int w = d.listColumnWidth(kIdCertList, i);
          if (w >= 1 && w <= kMaxKeptWidth) s.widths[i] = w;
        }
        const int mark = d.listSelectionMark(kIdCertList);
        // The row data is the caller's list index, and it is checked against the list count before
        // it is returned.
        const std::intptr_t index = mark >= 0 ? d.listRowData(kIdCertList, mark) : -1;
        std::vector<int> chosen;
        if (index >= 0 && index < s.list->count) chosen.push_back(static_cast<int>(index));
        finish(d, std::move(chosen));
        return 1;
      }
      if (m.w == kIdViewText) return 1;  // the text was shown at opening and is gone
      return common(d, m);
    default:
      return common(d, m);
  }
}

// The multi-select variant shows no sign text, and OK returns the list index of every selected row
// that is in range.
extern "C" std::intptr_t ZQSignConfirmMultiDlg(ui::Dialog& d, const ui::Message& m) {
  SignState& s = signState();
  switch (m.code) {
    case ui::MsgCode::Init: {
      d.listSetMultiSelect(kIdCertList, true);
      char16_t title[60];
      loadText(kTitle, title, std::size(title));
      d.setTitle(title);
      UI_CenterWindow(&d);
      fillList(d);
      d.setFocus(kIdCertList);
      resort(d);
      return 0;
    }
    case ui::MsgCode::Paint: {
      if (const ui::Bitmap* bg = d.resources().findBitmap(kBmpConfirmMulti)) m.canvas->drawBitmap(*bg, m.rect);
      char16_t label[256];
      loadText(kMultiLabel, label, std::size(label));
      m.canvas->drawText(ui::Rect{25, 5, 100, 30}, label, ui::Font{kLabelFont, 12, 400, 0, kBig5}, 0,
                         ui::kTextVCenter | ui::kTextSingleLine);
      return 1;
    }
    case ui::MsgCode::Command:
      if (m.w == kIdOk) {
        std::vector<int> chosen;
        for (int row : d.listSelectedRows(kIdCertList)) {
          const std::intptr_t index = d.listRowData(kIdCertList, row);
          if (index >= 0 && index < s.list->count) chosen.push_back(static_cast<int>(index));
        }
        finish(d, std::move(chosen));
        return 1;
      }
      return common(d, m);
    default:
      return common(d, m);
  }
}

extern "C" std::intptr_t ZQCertInfoDlg(ui::Dialog& d, const ui::Message& m) {
  const SignState& s = signState();
  switch (m.code) {
    case ui::MsgCode::Init: {
      UI_CenterWindow(&d);
      char16_t text[128];
      // The title is loaded with a limit of 32 and each header with a limit of 16, though the
      // buffer holds 128.
      loadText(kDetailsTitle, text, 32);
      d.setTitle(text);
      const int listWidth = d.itemRect(kIdCertList).w;
      loadText(kProperty, text, 16);
      d.listAddColumn(kIdCertList, text, kInfoFirstColumn);
      loadText(kValue, text, 16);
      // The value column takes the list's width minus the first column, or 250 when that leaves
      // nothing.
      d.listAddColumn(kIdCertList, text, listWidth - kInfoFirstColumn > 0 ? listWidth - kInfoFirstColumn : 250);
      // With no list shown, only the two empty columns appear.
      if (s.list == nullptr) return 0;
      const int i = s.detailsIndex;
      // Rows appear in the order issuer, owner, not before, not after, e-mail, serial, and each
      // row's data is its kind.
      const std::pair<int, const char16_t*> rows[] = {
          {3, entry(s.list->issuers, i)},       {0, entry(s.list->subjects, i)},
          {1, entry(s.list->validFrom, i)},     {2, entry(s.list->validTo, i)},
          {5, entry(s.list->kindTexts[5], i)},  {4, entry(s.list->kindTexts[4], i)},
      };
      for (const auto& [kind, value] : rows) {
        loadText(kKindNames[kind], text, std::size(text));
        const int row = d.listAddRow(kIdCertList, kind);
        d.listSetCell(kIdCertList, row, 0, text);
        d.listSetCell(kIdCertList, row, 1, value != nullptr ? value : u"");
      }
      return 0;
    }
    case ui::MsgCode::Command:
      if (m.w == kIdOk || m.w == kIdCancel) d.end(0);
      return 1;
    case ui::MsgCode::Size: {
      // Only a plain restore resizes: the list fills the client area and the value column takes
      // what the first column leaves.
      if (m.w != ui::kSizeRestored) return 0;
      d.place(kIdCertList, ui::Rect{0, 0, m.rect.w, m.rect.h});
      const int first = d.listColumnWidth(kIdCertList, 0);
      const int value = m.rect.w > 0 ? m.rect.w - first : m.rect.w - first - 4;
      d.listSetColumnWidth(kIdCertList, 1, value);
      return 1;
    }
    default:
      return 0;
  }
}

extern "C" std::intptr_t UI_CertInfoDlg(ZQWindow parent) {
  const ZQResourceModule module = uiState().dialogModule.load();
  // Without a loaded dialog module nothing opens and -1 is returned. A null parent gives parent
  // handle 0.
  if (module == nullptr) return -1;
  return runSiteDialog(*module, kCertInfoTemplate, ZQCertInfoDlg, parent != nullptr ? parent->window() : 0, nullptr);
}

extern "C" int UI_SignConfirmDlg(const UI_CertList* list, int flags, int reserved, int** indexes, int* count) {
  SignState& s = signState();
  // A replacement takes the call before the turn, and this thread's pending text stays for a later
  // call.
  if (UI_SignConfirmDlgProc replacement = s.replacement.load()) {
    return replacement(list, flags, reserved, indexes, count);
  }
  const SiteDialogTurn turn;
  if (!dialogTurnHeld(turn)) {
    // The pending text is dropped when the turn cannot be had, so it never shows in a later
    // request.
    t_signText = SignText();
    return kUiNotCreated;
  }
  beginDialog();
  UiState& st = uiState();
  // The pending text moves into the shown state, which leaves this thread's slot empty for its
  // next request.
  s.text = std::move(t_signText.text);
  s.length = std::exchange(t_signText.length, 0);
  s.html = std::exchange(t_signText.html, false);
  if (list == nullptr || list->count < 1 || indexes == nullptr || count == nullptr) {
    st.status = kUiMissingArgument;
  } else {
    s.list = list;
    const bool multi = (flags & kMultiFlag) != 0;
    runDialog(multi ? kSignConfirmMultiTemplate : kSignConfirmTemplate,
              multi ? ZQSignConfirmMultiDlg : ZQSignConfirmDlg, nullptr);
    s.list = nullptr;
    s.view.reset();
    if (st.status == kUiOk) {
      // The caller receives a malloc'd array of the chosen indexes and must free it. finish sets
      // OK only with at least one index.
      int* out = static_cast<int*>(std::malloc(s.result.size() * sizeof(int)));
      if (out == nullptr) {
        st.status = kUiNoMemory;
      } else {
        std::copy(s.result.begin(), s.result.end(), out);
        *indexes = out;
        *count = static_cast<int>(s.result.size());
      }
    }
  }
  // The text and the result are cleared on every path, including after invalid arguments.
  s.text.reset();
  s.length = 0;
  s.result.clear();
  // Each request says again whether its text is HTML.
  s.html = false;
  return st.status;
}
