#include "webatm_component/WebAtmResources.h"

#include <vector>

#include "support/ZQDialogResources.h"

namespace brix::webatm {
namespace {

using brix::ui::Bitmap;
using brix::ui::ControlKind;
using brix::ui::ControlTemplate;
using brix::ui::DialogTemplate;
using brix::ui::rgbColour;

constexpr auto OB = ControlKind::OwnerButton;
constexpr auto ST = ControlKind::Static;

constexpr ControlTemplate kConfirmControls[] = {
    {kIdInstruction, ST, 10, 8, 240, 22, 0, u"請將您的晶片卡抽出後重新插入，\n再按【確定】鍵繼續進行交易！"},
    {kIdMessage, ControlKind::TextView, 10, 34, 240, 84, 0, u""},
    {kIdCountdownLabel, ST, 10, 124, 50, 12, 0, u"剩餘秒數："},
    {kIdCountdown, ST, 62, 124, 20, 12, 0, u"60"},
    {1, ControlKind::Button, 130, 146, 55, 14, brix::ui::kStyleDefault, u"確定"},
    {2, ControlKind::Button, 195, 146, 55, 14, 0, u"取消"},
};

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

// The pad of this module: OK, Cancel, the PIN field, ten digit keys and
// the countdown; no letter keys and no renew, caps or backspace keys.
constexpr ControlTemplate kPadControls[] = {
    {1, OB, 115, 8, 36, 12, 0, u"OK"},
    {2, OB, 115, 25, 36, 12, 0, u"Cancel"},
    {42000, ControlKind::Edit, 13, 25, 86, 12, brix::ui::kStylePassword | brix::ui::kStyleClientEdge, u""},
    {1029, OB, 12, 59, 14, 14, 0, u"N0"},
    {1030, OB, 26, 59, 14, 14, 0, u"N1"},
    {1031, OB, 40, 59, 14, 14, 0, u"N2"},
    {1032, OB, 54, 59, 14, 14, 0, u"N3"},
    {1033, OB, 68, 59, 14, 14, 0, u"N4"},
    {1034, OB, 82, 59, 14, 14, 0, u"N5"},
    {1035, OB, 96, 59, 14, 14, 0, u"N6"},
    {1036, OB, 110, 59, 14, 14, 0, u"N7"},
    {1037, OB, 124, 59, 14, 14, 0, u"N8"},
    {1038, OB, 138, 59, 14, 14, 0, u"N9"},
    {kIdCountdownLabel, ST, 12, 80, 60, 10, 0, u"剩餘：      秒"},
    {kIdCountdown, ST, 40, 80, 14, 10, 0, u""},
};

constexpr DialogTemplate kOwnTemplates[] = {
    {kKeypadTemplate, 280, 112, u"", u"新細明體", 12, kKeypadControls},
    {kConfirmTemplate, 260, 166, u"交易確認視窗", u"微軟正黑體", 12, kConfirmControls},
    {kKeypadPromptTemplate, 240, 80, u"", u"微軟正黑體", 10, kKeypadPromptControls},
    {kPadTemplate, 164, 96, u"[PasswdDlg caption]", u"新細明體", 10, kPadControls},
};

constexpr Bitmap kOwnBitmaps[] = {
    {kBmpConfirm, 520, 360, rgbColour(250, 250, 255), rgbColour(220, 228, 244), rgbColour(120, 130, 170), 0, u"", 0},
    {kBmpKeypadPrompt, 480, 170, rgbColour(250, 250, 255), rgbColour(220, 228, 244), rgbColour(120, 130, 170), 0, u"", 0},
};

struct Merged {
  std::vector<DialogTemplate> templates;
  std::vector<Bitmap> bitmaps;
  brix::ui::ResourceModule module;
};

Merged merge() {
  const brix::ui::ResourceModule& library = brix::support::dialogResources();
  Merged m;
  for (const DialogTemplate& t : kOwnTemplates) m.templates.push_back(t);
  for (const DialogTemplate& t : library.templates)
    if (t.id != kPadTemplate) m.templates.push_back(t);
  m.bitmaps.assign(library.bitmaps.begin(), library.bitmaps.end());
  for (const Bitmap& b : kOwnBitmaps) m.bitmaps.push_back(b);
  m.module = brix::ui::ResourceModule{m.templates, library.strings, m.bitmaps, library.fileVersion};
  return m;
}

}  // namespace

const brix::ui::ResourceModule& webAtmResources() {
  static const Merged merged = merge();
  return merged.module;
}

}  // namespace brix::webatm
