// Copying, allocation and text tools of the runtime.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/AsciiCase.h"
#include "platform/core/Random.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "runtime/Tool.h"
#include "runtime/ToolText.h"

namespace brix::rt {
namespace detail {

Text newText(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) {
    logAllocationFailure(kToolSource, __LINE__);
    return nullptr;
  }
  // The copy is skipped for an empty view, whose data pointer may be null. The terminator is
  // always written.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return Text(p);
}

WideText newWideText(std::u16string_view s) {
  auto* p = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
  if (p == nullptr) {
    logAllocationFailure(kToolSource, __LINE__);
    return nullptr;
  }
  if (!s.empty()) std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
  p[s.size()] = u'\0';
  return WideText(p);
}

std::string narrowOf(const char16_t* wide) {
  // A null pointer gives an empty string, so callers can't tell null from empty.
  return wide != nullptr ? utf16ToUtf8(std::u16string_view(wide, u16len(wide))) : std::string();
}

WideText wideOf(std::string_view utf8) { return newWideText(utf8ToUtf16(utf8)); }

}  // namespace detail

using detail::newText;
using detail::newWideText;

// Copies at most n-1 bytes and always terminates. With n=4, "abcdef" becomes "abc". memmove lets
// buf and text overlap.
void copyToBuffer(char* buf, std::size_t n, const char* text) {
  if (buf == nullptr || n == 0 || text == nullptr) return;
  const std::size_t len = std::strlen(text);
  const std::size_t k = len < n - 1 ? len : n - 1;
  std::memmove(buf, text, k);
  buf[k] = '\0';
  buf[n - 1] = '\0';
}

void takeToBuffer(char* buf, std::size_t n, Text text) {
  if (text == nullptr) return;
  copyToBuffer(buf, n, text.get());
  // After the copy the source is wiped before the owned Text is released.
  secureZero(text.get(), std::strlen(text.get()));
}

void copyWideToBuffer(char16_t* buf, std::size_t n, const char16_t* text) {
  if (buf == nullptr || n == 0 || text == nullptr) return;
  const std::size_t len = u16len(text);
  const std::size_t k = len < n - 1 ? len : n - 1;
  std::memmove(buf, text, k * sizeof(char16_t));
  buf[k] = u'\0';
  buf[n - 1] = u'\0';
}

void takeWideToBuffer(char16_t* buf, std::size_t n, WideText text) {
  if (text == nullptr) return;
  copyWideToBuffer(buf, n, text.get());
}

// buf must hold kWideTextBuffer characters. The last slot is zeroed first so that u16len stops
// inside the buffer even when buf wasn't terminated.
void appendWideText(char16_t* buf, const char16_t* text) {
  if (buf == nullptr || text == nullptr) return;
  buf[kWideTextBuffer - 1] = u'\0';
  std::size_t at = u16len(buf);
  // Stops when the buffer is full, so a long text is cut short rather than overflowing.
  for (std::size_t i = 0; text[i] != u'\0' && at < kWideTextBuffer - 1; ++i) buf[at++] = text[i];
  buf[at] = u'\0';
}

Text allocateBuffer(std::size_t size) {
  // Zero bytes and sizes above 0x7FFFFFFF give null without logging. A failed calloc is logged and
  // also gives null.
  if (size == 0 || size > 0x7FFFFFFFu) return nullptr;
  void* p = std::calloc(size, 1);
  if (p == nullptr) logAllocationFailure(kToolSource, __LINE__);
  return Text(static_cast<char*>(p));
}

Text duplicateString(const char* text) {
  if (text == nullptr) return nullptr;
  return newText(text);
}

WideText duplicateWideString(const char16_t* input) {
  if (input == nullptr) {
    logNullParameter("input", kToolSource, __LINE__);
    return nullptr;
  }
  return newWideText(std::u16string_view(input, u16len(input)));
}

Text replaceString(const char* text, const char* pattern, const char* replacement) {
  if (text == nullptr) return nullptr;
  const std::string_view src(text);
  const std::string_view pat = pattern != nullptr ? pattern : "";
  const std::string_view rep = replacement != nullptr ? replacement : "";
  // An empty or null pattern returns a plain copy, which avoids an endless search for the empty
  // string.
  if (pat.empty()) return newText(src);
  std::string out;
  std::size_t from = 0;
  // Matches are found left to right without overlap, so replacing "aa" with "b" in "aaa" gives
  // "ba".
  for (std::size_t at; (at = src.find(pat, from)) != std::string_view::npos; from = at + pat.size()) {
    out.append(src, from, at - from).append(rep);
  }
  out.append(src, from);
  return newText(out);
}

WideText removeExeExtension(const char16_t* text) {
  if (text == nullptr) {
    logNullParameter("input", kToolSource, __LINE__);
    return nullptr;
  }
  const std::string utf8 = detail::narrowOf(text);
  // Every ".exe" anywhere in the text is removed, not just a final one, so "a.exe.exe" becomes
  // "a".
  Text cut = replaceString(utf8.c_str(), ".exe", "");
  if (cut == nullptr) return nullptr;
  return newWideText(utf8ToUtf16(cut.get()));
}

Text rightAlignText(const char* mainText, std::size_t width, char fill) {
  if (mainText == nullptr) {
    logNullParameter("MainText", kToolSource, __LINE__);
    return nullptr;
  }
  const std::size_t len = std::strlen(mainText);
  // A text as wide as `width` or wider comes back unchanged, so "1a2b3c" at width 16 gets 10 fill
  // characters.
  if (len >= width) return newText(mainText);
  std::string out(width - len, fill);
  out.append(mainText);
  return newText(out);
}

Text generateSessionId() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[8];
  if (!getRandomBytes(bytes, sizeof bytes)) return nullptr;
  std::string id;
  // Each of the 8 bytes picks one of 36 characters, so every id is 8 characters followed by
  // "_SID", 12 in all.
  for (unsigned char b : bytes) id.push_back(kAlphabet[b % 36]);
  secureZero(bytes, sizeof bytes);
  id += "_SID";
  return newText(id);
}

bool hasPrefix(const char* prefix, const char* inputMainString) {
  // A null prefix counts as a match, and so does an empty one.
  if (prefix == nullptr) return true;
  if (inputMainString == nullptr) {
    logNullParameter("inputMainString", kToolSource, __LINE__);
    return false;
  }
  const std::size_t n = std::strlen(prefix);
  if (std::strlen(inputMainString) < n) return false;
  return std::memcmp(prefix, inputMainString, n) == 0;
}

Text subString(const char* text, std::size_t from, std::size_t to) {
  // Bytes [from, to) with `to` at most the length, so from == to gives an empty text.
  if (text == nullptr || to < from || to > std::strlen(text)) return nullptr;
  return newText(std::string_view(text + from, to - from));
}

Text toLowerString(const char* input) {
  if (input == nullptr) {
    logNullParameter("input", kToolSource, __LINE__);
    return nullptr;
  }
  return newText(asciiToLower(input));
}

std::vector<Text> splitString(const char* text, const char* separator) {
  std::vector<Text> parts;
  // An empty text or separator gives no parts at all.
  if (text == nullptr || *text == '\0' || separator == nullptr || *separator == '\0') return parts;
  const std::string_view src(text);
  const std::string_view sep(separator);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = src.find(sep, from);
    if (at == std::string_view::npos) {
      parts.push_back(newText(src.substr(from)));
      break;
    }
    // Parts between separators may be empty, so "1,,2" gives "1", "" and "2", and a separator at
    // the end adds an empty last part.
    parts.push_back(newText(src.substr(from, at - from)));
    from = at + sep.size();
  }
  return parts;
}

bool getRandomBytes(void* buf, std::size_t count) { return randomBytes(buf, count); }

}  // namespace brix::rt
