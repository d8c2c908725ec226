/*
 * Holds the dialog library's resources as constant tables. They cover control layouts for the PIN
 * pad, password box, verification code, reader choice, signing confirmation and certificate
 * details dialogs, a string table in four languages, and key and background pictures. kTemplates
 * ties each template id to its size, title, font, font size and control list. kModule bundles the
 * templates, strings and bitmaps into the single module that dialogResources returns.
 */
#include "support/ZQDialogResources.h"

namespace brix::support {

namespace {

using brix::ui::Bitmap;
using brix::ui::ControlKind;
using brix::ui::ControlTemplate;
using brix::ui::DialogTemplate;
using brix::ui::rgbColour;
using brix::ui::StringEntry;

// Owner-drawn buttons make up every key of the PIN pad and the picture buttons of the confirmation
// dialogs. On the pad, digit i has id 1029 + i and face Ni. Letter keys use 1039 plus the alphabet
// index, which also names the face: Q is L16 and 1039 + 16 = 1055. Keys are 14 by 14 and step 14
// across, in rows at y 59, 73, 87 and 101; the digits run from x 12 to 138, ending at 152 inside
// the 164-wide pad. On the last row renew spans x 6 to 33, where Z begins, and Bk ends at 159.
constexpr ControlKind OB = ControlKind::OwnerButton;
// The one font face shared by all seven templates. The font size is 10 for the pad, password,
// verification code and reader choice dialogs, and 9 for the three certificate dialogs.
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

// Signing confirmation, 300 x 200; the text view (40003) is placed by the
// dialog.
constexpr ControlTemplate kConfirmControls[] = {
    {40003, ControlKind::TextView, 25, 24, 210, 72, brix::ui::kStyleReadOnly | brix::ui::kStyleHidden, u""},
    {40002, OB, 130, 3, 53, 13, 0, u""},
    {40000, ControlKind::List, 12, 113, 275, 48, brix::ui::kStyleClientEdge, u""},
    {40001, OB, 13, 174, 58, 18, 0, u""},
    {1, OB, 175, 174, 58, 18, 0, u"OK"},
    {2, OB, 236, 174, 58, 18, 0, u"Cancel"},
};

// Several certificates: as above without the text.
constexpr ControlTemplate kConfirmMultiControls[] = {
    {40000, ControlKind::List, 12, 25, 275, 135, brix::ui::kStyleClientEdge, u""},
    {40001, OB, 13, 174, 58, 18, 0, u""},
    {1, OB, 175, 174, 58, 18, 0, u"OK"},
    {2, OB, 236, 174, 58, 18, 0, u"Cancel"},
};

// Certificate details: the list fills the dialog.
constexpr ControlTemplate kCertInfoControls[] = {
    {40000, ControlKind::List, 0, 0, 236, 73, brix::ui::kStyleGridLines, u""},
};

// Verification code, 122 x 73; the dialog moves the controls to its slots.
constexpr ControlTemplate kVerifyCodeControls[] = {
    {3000, ControlKind::Edit, 8, 37, 50, 14, brix::ui::kStyleClientEdge, u""},
    {1, ControlKind::Button, 64, 37, 50, 14, brix::ui::kStyleDefault, u"OK"},
    {2, ControlKind::Button, 8, 53, 50, 14, 0, u"Cancel"},
    {42004, ControlKind::Button, 64, 53, 50, 14, 0, u"Renew"},
};

// Reader choice, 176 x 66.
constexpr ControlTemplate kSelectReaderControls[] = {
    {6001, ControlKind::Static, 10, 12, 40, 10, 0, u"Reader"},
    {6000, ControlKind::Combo, 50, 10, 116, 60, brix::ui::kStyleSorted, u""},
    {1, ControlKind::Button, 56, 42, 50, 14, brix::ui::kStyleDefault, u"OK"},
    {2, ControlKind::Button, 116, 42, 50, 14, 0, u"Cancel"},
};

// Each template id here matches its constant in the header, and the sizes match the layout
// comments: the pad is 164 by 127, the password box 187 by 70. Only the two password dialogs carry
// a title. Only 30001, whose single list starts at 0,0 and spans the full 236 by 73, sets the
// trailing flag. The two confirmation templates share 300 by 200 and the OK, Cancel and
// view-certificate buttons at y 174. The single-certificate layout adds a text button at 40002, a
// hidden read-only text view at 40003, and a list shortened to 48 so that it starts at y 113.
constexpr DialogTemplate kTemplates[] = {
    {28000, 164, 127, u"Password", kFont, 10, kPadControls},
    {28001, 187, 70, u"Password", kFont, 10, kPasswordControls},
    {29000, 122, 73, u"", kFont, 10, kVerifyCodeControls},
    {29500, 176, 66, u"", kFont, 10, kSelectReaderControls},
    {30000, 300, 200, u"", kFont, 9, kConfirmControls},
    {30001, 236, 73, u"", kFont, 9, kCertInfoControls, true},
    {30003, 300, 200, u"", kFont, 9, kConfirmMultiControls},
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
    // The line that names the site asking for a window, before its name.
    {51100, u"要求的網站："},
    {51101, u"要求的网站："},
    {51102, u"Site asking: "},
    {51103, u"要求元のサイト："},
    // Signing confirmation and certificate details.
    {45000, u"原文訊息"},
    {45001, u"選擇憑證"},
    {45002, u"原文メッセージ"},
    {45003, u"証明書の選択"},
    {45004, u"原文信息"},
    {45005, u"选择证书"},
    {45006, u"Text"},
    {45007, u"Certificates"},
    {45008, u"        檢視全文"},
    {45009, u"檢視憑證"},
    {45010, u"       全文表示"},
    {45011, u"証明書表示"},
    {45012, u"        查看全文"},
    {45013, u"查看证书"},
    {45014, u"       Open"},
    {45015, u"ViewCert"},
    {45016, u"憑證資訊"},
    {45017, u"証明書のプロパティ"},
    {45018, u"证书信息"},
    {45019, u"Certificate Properties"},
    {45024, u"簽章訊息"},
    {45025, u"署名メッセージ"},
    {45026, u"签章信息"},
    {45027, u"Sign messages"},
    {45028, u"所有憑證"},
    {45029, u"すべての証明書"},
    {45030, u"所有证书"},
    {45031, u"Certificates"},
    {49000, u"欄位"},
    {49001, u"資料"},
    {49002, u"項目"},
    {49003, u"値"},
    {49004, u"字段"},
    {49005, u"数据"},
    {49006, u"Property"},
    {49007, u"Value"},
    {50000, u"憑證持有人"},
    {50001, u"起始日"},
    {50002, u"到期日"},
    {50003, u"發行者"},
    {50004, u"電子信箱"},
    {50005, u"序號"},
    {50010, u"Not Before"},
    {50011, u"Owner"},
    {50012, u"Not After"},
    {50013, u"Issuer"},
    {50014, u"Email"},
    {50015, u"Serial Number"},
    {50020, u"所有者"},
    {50021, u"有効期間の開始"},
    {50022, u"有効期間の終了"},
    {50023, u"発行者"},
    {50024, u"電子メール"},
    {50025, u"シリアル番号"},
    {50030, u"证书持有人"},
    {50031, u"起始日"},
    {50032, u"到期日"},
    {50033, u"颁发者"},
    {50034, u"电子邮箱"},
    {50035, u"序列号"},
    // Verification code and reader choice.
    {52000, u"請輸入以下圖形驗證碼"},
    {52001, u"重新產生"},
    {52002, u"请输入以下图形验证码"},
    {52003, u"重新产生"},
    {52004, u"下の確認コードを入力してください"},
    {52005, u"再生成"},
    {52006, u"Confirm the verification code"},
    {52007, u"Renew"},
    {54000, u"請選擇讀卡機"},
    {54001, u"讀卡機"},
    {54002, u"请选择读卡器"},
    {54003, u"读卡器"},
    {54004, u"カードリーダーを選択してください"},
    {54005, u"カードリーダー"},
    {54006, u"Please select a reader"},
    {54007, u"Reader"},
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
    // Signing confirmation backgrounds and button faces.
    {10000, 450, 300, rgbColour(0xE8, 0xEE, 0xF6), rgbColour(0xB9, 0xC8, 0xDE), rgbColour(0x5A, 0x6E, 0x8C), 0, u"", 0},
    {10001, 450, 300, rgbColour(0xEC, 0xF2, 0xEA), rgbColour(0xBF, 0xD3, 0xBA), rgbColour(0x5C, 0x78, 0x56), 0, u"", 0},
    {25000, 87, 27, rgbColour(0x3C, 0x8D, 0xDD), rgbColour(0x1A, 0x4F, 0x9C), rgbColour(0x0F, 0x2F, 0x66), 5, u"", 0},
    {25001, 87, 27, rgbColour(0x4C, 0xAF, 0x50), rgbColour(0x2E, 0x7D, 0x32), rgbColour(0x1B, 0x4D, 0x1E), 5, u"", 0},
    {25002, 80, 21, rgbColour(0xFF, 0xB7, 0x4D), rgbColour(0xEF, 0x6C, 0x00), rgbColour(0x8A, 0x3E, 0x00), 4, u"", 0},
    // Verification code background.
    {12000, 248, 146, rgbColour(0xFA, 0xF3, 0xE0), rgbColour(0xE0, 0xD2, 0xB0), rgbColour(0x9C, 0x86, 0x5A), 0, u"", 0},
};

// The string ids follow the offsets in the table's comment: the Caps Lock message is 51001 in
// Traditional, 51011 in Simplified, 51021 in English and 51031 in Japanese. Other blocks order
// their languages differently. From 45000, the pairs run Traditional, Japanese, Simplified,
// English, so "Certificates" is 45007. 51100 to 51103 run Traditional, Simplified, English,
// Japanese. The 50000 block steps by ten per language. The bitmaps use the ids of the header's
// kBmp constants. Only the new-layout, backspace and Caps Lock faces carry a symbol, with a
// non-zero symbol colour; the rest have an empty symbol and colour 0.
constexpr brix::ui::ResourceModule kModule{kTemplates, kStrings, kBitmaps, ""};

}  // namespace

// Returns the same constant object on every call, so a component can keep the reference for as
// long as the program runs.
const brix::ui::ResourceModule& dialogResources() { return kModule; }

}  // namespace brix::support
