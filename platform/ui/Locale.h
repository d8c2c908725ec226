#pragma once
// The user's language as a Windows language id (primary language in the low
// 10 bits, sublanguage above), from LC_ALL, LC_MESSAGES or LANG, the first
// one set: zh_TW 0x0404, zh_CN 0x0804, zh_HK 0x0C04, zh_SG 0x1004,
// zh_MO 0x1404, other zh 0x0004, en 0x0409, ja 0x0411; 0 for anything else.
#include <cstdint>

#include "platform/core/Export.h"

namespace brix::ui {

BRIX_API std::uint16_t systemLanguageId();

}  // namespace brix::ui
