/*
 * Holds the fixed user-visible strings for four languages, keyed by the codes 1, 2, 4 and 8, and
 * picks a language from the system language id. detectLanguage turns the id into a locale name
 * with userLocaleName, classifies that name with languageFromLocaleName and logs the outcome.
 * textSet and languageName then look up strings by the same codes.
 */
#include "LumacrestMonitor/Texts.h"

#include <cstdint>

#include "platform/core/AsciiCase.h"
#include "platform/ui/Locale.h"
#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

constexpr TextSet kTradChinese = {
    "已啟動", "已關閉", "已重新啟動", "啟動", "停止", "重新啟動", "語言",
    "繁體中文", "英文", "日文", "簡體中文", "系統提示", "關於", "螢幕截圖",
    "關閉除錯模式", "開啟除錯模式", "離開", "切換至", "版本：",
    "已成功輸出 ==FileName== 至桌面",
    "=InstallerVersion==LumacrestName= 主程式版本：=ServerVersion= \nMonitor 版本：=MonitorVersion= \n",
};
constexpr TextSet kEnglish = {
    "turned on", "turned off", "already restarted", "Start", "Stop", "Restart", "Language",
    "TradChinese", "English", "Japanese", "SimpChinese", "System hint", "About", "Screenshots",
    "Turn off debug mode", "Turn on debug mode", "Quit", "Switch to", "Version:",
    "Output ==FileName== to desktop success",
    "=InstallerVersion==LumacrestName= program version: =ServerVersion= \nMonitor version: =MonitorVersion= \n",
};
constexpr TextSet kJapanese = {
    "起動している", "停止している", "再起動している", "起動する", "停止する", "再起動する", "語言",
    "繁体字中国語", "英語", "日本語", "簡体字中国語", "システムメッセージ", "バージョン情報",
    "スクリーンショット", "デバッグモードを停止する", "デバッグモードを起動する", "中止",
    "に切り替え", "バージョン：", "デスクトップに ==FileName== を出力完了",
    "=InstallerVersion==LumacrestName= プログラムバージョン：=ServerVersion= \nMonitor バージョン：=MonitorVersion= \n",
};
// The Simplified Chinese set borrows the screenshot balloon and the long
// about template of the Traditional set.
constexpr TextSet kSimpChinese = {
    "已启动", "已关闭", "已重新启动", "启动", "停止", "重新启动", "語言",
    "繁体中文", "英文", "日文", "简体中文", "系统提示", "关于", "萤幕截图",
    "关闭除错模式", "开启除错模式", "退出", "切换至", "版本：",
    "已成功輸出 ==FileName== 至桌面",
    "=InstallerVersion==LumacrestName= 主程式版本：=ServerVersion= \nMonitor 版本：=MonitorVersion= \n",
};

// Plain substring test; the needle may sit anywhere in the haystack.
bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// The codes are single bits but are matched exactly, so a combined value such as 3 gets null.
const TextSet* textSet(int language) {
  switch (language) {
    case 1: return &kTradChinese;
    case 2: return &kEnglish;
    case 4: return &kJapanese;
    case 8: return &kSimpChinese;
    default: return nullptr;
  }
}

// Any other code gives an empty string rather than null, so callers can append the result
// directly.
const char* languageName(const TextSet& texts, int language) {
  switch (language) {
    case 1: return texts.language1;
    case 2: return texts.language2;
    case 4: return texts.language4;
    case 8: return texts.language8;
    default: return "";
  }
}

// Matching is by substring on the lower-cased name, trying Chinese, then English, then the "ja"
// prefix. Examples: "Chinese (Simplified)_Singapore" gives 8, plain "Chinese" gives 1,
// "Japanese_Japan" gives 4, and an empty name falls through to 2.
int languageFromLocaleName(std::string_view name) {
  const std::string lower = asciiToLower(name);
  if (contains(lower, "chinese")) return contains(lower, "simplified") ? 8 : 1;
  if (contains(lower, "english")) return 2;
  if (lower.rfind("ja", 0) == 0) return 4;
  return 2;
}

// Only the ids listed here get a name; any other id yields an empty name, which
// languageFromLocaleName turns into 2.
std::string userLocaleName() {
  const std::uint16_t id = ui::systemLanguageId();
  switch (id) {
    case 0x0804: return "Chinese (Simplified)_China";
    case 0x1004: return "Chinese (Simplified)_Singapore";
    case 0x0404: return "Chinese (Traditional)_Taiwan";
    case 0x0C04: return "Chinese (Traditional)_Hong Kong SAR";
    case 0x1404: return "Chinese (Traditional)_Macao SAR";
    case 0x0004: return "Chinese";
    case 0x0409: return "English_United States";
    case 0x0411: return "Japanese_Japan";
    default: return "";
  }
}

int detectLanguage() {
  const std::string name = userLocaleName();
  const std::string lower = asciiToLower(name);
  rt::logNormal("Detect language: ", lower.c_str());
  const int language = languageFromLocaleName(name);
  // The log tells a real English locale apart from English chosen as the fallback by testing the
  // name again.
  switch (language) {
    case 8: rt::logNormal("Language: ", "Language_SimpChinese"); break;
    case 1: rt::logNormal("Language: ", "Language_TradChinese"); break;
    case 4: rt::logNormal("Language: ", "Language_Japan"); break;
    default:
      rt::logNormal(contains(lower, "english") ? "Language: " : "Language (default): ",
                    "Language_English");
  }
  return language;
}

}  // namespace brix::monitor
