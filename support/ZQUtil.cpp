/*
 * Two plain C helpers: one rejects a text that is null or contains '/' or '\', and the other
 * reports a fixed platform value.
 */
#include "support/ZQUtil.h"

#include <cstring>

extern "C" {

int ZQCheckNoPathSeparator(const char* text) {
  if (text == nullptr) return 5005;
  return (std::strchr(text, '/') != nullptr || std::strchr(text, '\\') != nullptr) ? 5005 : 0;
}

int ZQGetOSPlatform(int* platform) {
  if (platform == nullptr) return -1;
  *platform = 2;
  return 0;
}

}  // extern "C"
