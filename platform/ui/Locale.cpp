/*
 * Maps the user's locale to a Windows language id. It takes the first non-empty value of LC_ALL,
 * LC_MESSAGES and LANG and checks it against a prefix table. A prefix counts only when the locale
 * ends right after it or goes on with '_', '.' or '@'.
 */
#include "platform/ui/Locale.h"

#include <cstdlib>
#include <string_view>

namespace brix::ui {

namespace {

// One table row: a locale prefix and the id it maps to.
struct LocaleRow {
  std::string_view prefix;  // language, or language_territory
  std::uint16_t id;
};

// Longest prefixes first.
constexpr LocaleRow kRows[] = {
    {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004},
    {"zh_MO", 0x1404}, {"zh", 0x0004},    {"en", 0x0409},    {"ja", 0x0411},
};

}  // namespace

// An unset or empty variable is skipped, so LC_ALL="" falls through to LC_MESSAGES. When none is
// set, the name stays empty, no row matches and 0 comes back.
std::uint16_t systemLanguageId() {
  std::string_view name;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != 0) {
      name = value;
      break;
    }
  }
  for (const LocaleRow& row : kRows) {
    if (name.substr(0, row.prefix.size()) != row.prefix) continue;
    const char next = name.size() > row.prefix.size() ? name[row.prefix.size()] : 0;
    // LANG="zh_TW.UTF-8" stops at zh_TW (next '.') and gives 0x0404. "en_US" passes the zh rows
    // and stops at "en" (next '_'). "eng" matches no row (next 'g') and gives 0.
    if (next == 0 || next == '_' || next == '.' || next == '@') return row.id;
  }
  return 0;
}

}  // namespace brix::ui
