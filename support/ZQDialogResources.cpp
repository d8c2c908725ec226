#include "support/ZQDialogResources.h"

namespace brix::support {

namespace {

using brix::ui::Bitmap;
using brix::ui::ControlKind;
using brix::ui::ControlTemplate;
using brix::ui::DialogTemplate;
using brix::ui::rgbColour;
using brix::ui::StringEntry;

constexpr ControlKind OB = ControlKind::OwnerButton;
constexpr std::u16string_view kFont = u"新細明體";

// PIN pad, 164 x 127: OK and Cancel, the PIN field, ten digit keys in one
// row and the letter keys in typewriter rows, with new layout, Caps Lock and
// backspace on the last row. Every key is drawn by the dialog.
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
    {1055, OB, 12, 73, 14, 14, 0, u"L16"},  // Q
    {1061, OB, 26, 73, 14, 14, 0, u"L22"},  // W
    {1043, OB, 40, 73, 14, 14, 0, u"L4"},  // E
    {1056, OB, 54, 73, 14, 14, 0, u"L17"},  // R
    {1058, OB, 68, 73, 14, 14, 0, u"L19"},  // T
    {1063, OB, 82, 73, 14, 14, 0, u"L24"},  // Y
    {1059, OB, 96, 73, 14, 14, 0, u"L20"},  // U
    {1047, OB, 110, 73, 14, 14, 0, u"L8"},  // I
    {1053, OB, 124, 73, 14, 14, 0, u"L14"},  // O
    {1054, OB, 138, 73, 14, 14, 0, u"L15"},  // P
    {1039, OB, 18, 87, 14, 14, 0, u"L0"},  // A
    {1057, OB, 32, 87, 14, 14, 0, u"L18"},  // S
    {1042, OB, 46, 87, 14, 14, 0, u"L3"},  // D
    {1044, OB, 60, 87, 14, 14, 0, u"L5"},  // F
    {1045, OB, 74, 87, 14, 14, 0, u"L6"},  // G
    {1046, OB, 88, 87, 14, 14, 0, u"L7"},  // H
    {1048, OB, 102, 87, 14, 14, 0, u"L9"},  // J
    {1049, OB, 116, 87, 14, 14, 0, u"L10"},  // K
    {1050, OB, 130, 87, 14, 14, 0, u"L11"},  // L
    {1064, OB, 33, 101, 14, 14, 0, u"L25"},  // Z
    {1062, OB, 47, 101, 14, 14, 0, u"L23"},  // X
    {1041, OB, 61, 101, 14, 14, 0, u"L2"},  // C
    {1060, OB, 75, 101, 14, 14, 0, u"L21"},  // V
    {1040, OB, 89, 101, 14, 14, 0, u"L1"},  // B
    {1052, OB, 103, 101, 14, 14, 0, u"L13"},  // N
    {1051, OB, 117, 101, 14, 14, 0, u"L12"},  // M
    {42004, OB, 6, 101, 27, 14, 0, u"renew"},
    {42005, OB, 131, 101, 14, 14, 0, u"Up"},
    {42006, OB, 145, 101, 14, 14, 0, u"Bk"},
};

// Password box, 187 x 70.
constexpr ControlTemplate kPasswordControls[] = {
    {2000, ControlKind::Group, 7, 4, 173, 41, 0, u""},
    {2001, ControlKind::Static, 14, 12, 159, 10, 0, u"Password"},
    {42000, ControlKind::Edit, 14, 26, 159, 12, brix::ui::kStylePassword | brix::ui::kStyleAutoHScroll, u""},
    {1, ControlKind::Button, 74, 50, 50, 14, brix::ui::kStyleDefault, u"OK"},
    {2, ControlKind::Button, 130, 50, 50, 14, 0, u"Cancel"},
};

constexpr DialogTemplate kTemplates[] = {
    {28000, 164, 127, u"Password", kFont, 10, kPadControls},
    {28001, 187, 70, u"Password", kFont, 10, kPasswordControls},
};

// Texts by language: Traditional 510x0, Simplified 510x1 (+10), English
// (+20), Japanese (+30); OK and Cancel in pairs at 51050 (Traditional),
// 51060 (Simplified), 51070 (English) and 51080 (Japanese).
constexpr StringEntry kStrings[] = {
    {51000, u"請輸入密碼"},
    {51001, u"輸入模式為大寫"},
    {51005, u"請輸入您的卡片密碼 ( Please input your password )"},
    {51007, u"卡片密碼 ( Password )"},
    {51010, u"请输入密码"},
    {51011, u"输入模式为大写"},
    {51015, u"请输入您的卡片密码 ( Please input your password )"},
    {51017, u"卡片密码 ( Password )"},
    {51020, u"Please input password"},
    {51021, u"\"Caps Lock\" key is on"},
    {51025, u"Please input password"},
    {51027, u"Password"},
    {51030, u"パスワードを入力してください"},
    {51031, u"大文字入力モードです"},
    {51035, u"カードのパスワードを入力 ( Please input your password )"},
    {51037, u"カードのパスワード ( Password )"},
    {51050, u"確定"},
    {51051, u"取消"},
    {51060, u"确定"},
    {51061, u"取消"},
    {51070, u"OK"},
    {51071, u"Cancel"},
    {51080, u"OK"},
    {51081, u"キャンセル"},
};

// Key faces and pad backgrounds: gradients in a frame, with a symbol on the
// keys that carry no text.
constexpr Bitmap kBitmaps[] = {
    {27000, 76, 24, rgbColour(0x3C, 0x8D, 0xDD), rgbColour(0x1A, 0x4F, 0x9C), rgbColour(0x0F, 0x2F, 0x66), 5, u"", 0},
    {27001, 76, 24, rgbColour(0xB0, 0xB6, 0xC0), rgbColour(0x6E, 0x75, 0x80), rgbColour(0x45, 0x4A, 0x52), 5, u"", 0},
    {27002, 54, 27, rgbColour(0x4C, 0xAF, 0x50), rgbColour(0x2E, 0x7D, 0x32), rgbColour(0x1B, 0x4D, 0x1E), 4, u"↻", rgbColour(0xFF, 0xFF, 0xFF)},
    {27003, 27, 27, rgbColour(0xE5, 0x73, 0x73), rgbColour(0xC6, 0x28, 0x28), rgbColour(0x7F, 0x1A, 0x1A), 4, u"←", rgbColour(0xFF, 0xFF, 0xFF)},
    {27004, 27, 27, rgbColour(0xFF, 0xB7, 0x4D), rgbColour(0xEF, 0x6C, 0x00), rgbColour(0x8A, 0x3E, 0x00), 4, u"⇪", rgbColour(0xFF, 0xFF, 0xFF)},
    {27005, 27, 27, rgbColour(0xFF, 0xFF, 0xFF), rgbColour(0xD6, 0xDB, 0xE2), rgbColour(0x8A, 0x93, 0xA0), 4, u"", 0},
    {27006, 27, 27, rgbColour(0x42, 0x6A, 0xB3), rgbColour(0x1F, 0x3A, 0x6E), rgbColour(0x12, 0x22, 0x44), 4, u"", 0},
    {27007, 305, 102, rgbColour(0x2B, 0x3F, 0x63), rgbColour(0x5A, 0x78, 0xA8), rgbColour(0x1A, 0x26, 0x3C), 0, u"", 0},
    {27008, 288, 207, rgbColour(0x2B, 0x3F, 0x63), rgbColour(0x9F, 0xB4, 0xD4), rgbColour(0x1A, 0x26, 0x3C), 0, u"", 0},
};

constexpr brix::ui::ResourceModule kModule{kTemplates, kStrings, kBitmaps, ""};

}  // namespace

const brix::ui::ResourceModule& dialogResources() { return kModule; }

}  // namespace brix::support
