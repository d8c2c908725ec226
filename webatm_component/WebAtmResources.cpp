/*
 * Builds, on first use, one resource table from the dialog library's table and this module's own
 * parts. The library's PIN pad 28000 is rebuilt from a filtered copy of its controls plus a
 * countdown, and every other library template follows this module's dialogs 206, 207 and 229.
 * Bitmaps are the library's, then 27011 and 27012. The vectors the table is built from live in the
 * same static object as the table.
 */
#include "webatm_component/WebAtmResources.h"

#include <iterator>
#include <vector>

#include "support/ZQDialogResources.h"

namespace brix::webatm {
namespace {

using brix::ui::Bitmap;
using brix::ui::ControlKind;
using brix::ui::ControlTemplate;
using brix::ui::DialogTemplate;
using brix::ui::rgbColour;

constexpr auto ST = ControlKind::Static;

// Confirm dialog 207: an instruction, a text view for the message, a countdown label with its
// number starting at "60", then OK (id 1, the default) and Cancel (id 2).
constexpr ControlTemplate kConfirmControls[] = {
    {kIdInstruction, ST, 10, 8, 240, 22, 0, u"請將您的晶片卡抽出後重新插入，\n再按【確定】鍵繼續進行交易！"},
    {kIdMessage, ControlKind::TextView, 10, 34, 240, 84, 0, u""},
    {kIdCountdownLabel, ST, 10, 124, 50, 12, 0, u"剩餘秒數："},
    {kIdCountdown, ST, 62, 124, 20, 12, 0, u"60"},
    {1, ControlKind::Button, 130, 146, 55, 14, brix::ui::kStyleDefault, u"確定"},
    {2, ControlKind::Button, 195, 146, 55, 14, 0, u"取消"},
};

// Keypad dialog 206: statics 507, 511, 512 and 515 are placed inside the area of the long static
// 506.
constexpr ControlTemplate kKeypadControls[] = {
    {505, ControlKind::Group, 6, 4, 268, 84, 0, u""},
    {506, ST, 12, 14, 256, 60, 0,
     u"請在                                    操作：\n\n按          鍵繼續進行交易(多次)\n"
     u"並依照字幕顯示需要按讀卡機上數字鍵輸入密碼並按          鍵\n按          鍵放棄交易"},
    {kIdReaderLabel, ST, 30, 14, 70, 10, 0, u"二代晶片卡讀卡機"},
    {kIdOkLabel1, ST, 22, 34, 20, 10, 0, u"確認"},
    {kIdOkLabel2, ST, 214, 44, 20, 10, 0, u"確認"},
    {kIdCancelLabel, ST, 22, 54, 20, 10, 0, u"取消"},
    {kIdKeypadCountdown, ST, 12, 94, 256, 12, 0, u"您需要在60秒的時間內完成交易確認，否則交易將取消。"},
};

// The template's second, blank 519 static carries nothing and is left out.
constexpr ControlTemplate kKeypadPromptControls[] = {
    {kIdPromptText, ST, 10, 10, 220, 40, 0, u"請按【確定】鍵繼續，並請依  二代讀卡機  提示輸入密碼並按確認鍵執行交易內容。\n"},
    {1, ControlKind::Button, 95, 58, 50, 14, brix::ui::kStyleDefault, u"確定"},
};

// The pad of this module takes the library pad's OK, Cancel, PIN field and
// ten digit keys (no letter keys and no renew, caps or backspace keys) and
// adds the countdown.
bool keptOnPad(int id) { return id == 1 || id == 2 || id == 42000 || (id >= 1029 && id <= 1038); }
// Appended after the kept pad controls; the label and the number are separate statics, with the
// number at x 40 inside the label's width.
constexpr ControlTemplate kPadCountdownControls[] = {
    {kIdCountdownLabel, ST, 12, 80, 60, 10, 0, u"剩餘：      秒"},
    {kIdCountdown, ST, 40, 80, 14, 10, 0, u""},
};

constexpr DialogTemplate kOwnTemplates[] = {
    {kKeypadTemplate, 280, 112, u"", u"新細明體", 12, kKeypadControls},
    {kConfirmTemplate, 260, 166, u"交易確認視窗", u"微軟正黑體", 12, kConfirmControls},
    {kKeypadPromptTemplate, 240, 80, u"", u"微軟正黑體", 10, kKeypadPromptControls},
};

constexpr Bitmap kOwnBitmaps[] = {
    {kBmpConfirm, 520, 360, rgbColour(250, 250, 255), rgbColour(220, 228, 244), rgbColour(120, 130, 170), 0, u"", 0},
    {kBmpKeypadPrompt, 480, 170, rgbColour(250, 250, 255), rgbColour(220, 228, 244), rgbColour(120, 130, 170), 0, u"", 0},
};

struct Merged {
  std::vector<ControlTemplate> pad;
  std::vector<DialogTemplate> templates;
  std::vector<Bitmap> bitmaps;
  brix::ui::ResourceModule module;
};

Merged merge() {
  const brix::ui::ResourceModule& library = brix::support::dialogResources();
  Merged m;
  // If the library has no 28000, the rebuilt pad holds only the two countdown controls.
  if (const DialogTemplate* pad = library.findTemplate(kPadTemplate)) {
    for (const ControlTemplate& c : pad->controls)
      if (keptOnPad(c.id)) m.pad.push_back(c);
  }
  m.pad.insert(m.pad.end(), std::begin(kPadCountdownControls), std::end(kPadCountdownControls));
  for (const DialogTemplate& t : kOwnTemplates) m.templates.push_back(t);
  // The pad is rebuilt at 164 by 96 from the filtered controls, so template 28000 has this
  // module's layout.
  m.templates.push_back({kPadTemplate, 164, 96, u"[PasswdDlg caption]", u"新細明體", 10, m.pad});
  // The library's own 28000 is skipped, so only the rebuilt one carries that id.
  for (const DialogTemplate& t : library.templates)
    if (t.id != kPadTemplate) m.templates.push_back(t);
  m.bitmaps.assign(library.bitmaps.begin(), library.bitmaps.end());
  for (const Bitmap& b : kOwnBitmaps) m.bitmaps.push_back(b);
  // Strings and file version come from the library unchanged.
  m.module = brix::ui::ResourceModule{m.templates, library.strings, m.bitmaps, library.fileVersion};
  return m;
}

}  // namespace

const brix::ui::ResourceModule& webAtmResources() {
  // A function-local static: merge runs once, and concurrent first calls wait for that one
  // initialisation.
  static const Merged merged = merge();
  return merged.module;
}

}  // namespace brix::webatm
