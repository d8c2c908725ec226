#pragma once
// The code page a method argument names ("signcodepage", "codePage",
// "outCodePage"): a text whose first five characters are "MS950" in any
// letter case means 950 (Big5); anything else, a missing text included,
// means 65001 (UTF-8).
#include <strings.h>

inline int ZQCodePageFromName(const char* name) {
  return name != nullptr && ::strncasecmp(name, "MS950", 5) == 0 ? 950 : 65001;
}
