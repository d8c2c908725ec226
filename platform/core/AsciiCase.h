#pragma once
// ASCII-only, locale-free case handling. Every module orders and compares
// names the same way whatever locale the process runs under.
#include <cstddef>
#include <string>
#include <string_view>

namespace brix {

constexpr char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The lower-cased character as the byte the comparisons below order by.
constexpr unsigned char asciiLowerByte(char c) noexcept { return static_cast<unsigned char>(asciiLower(c)); }
constexpr char asciiUpper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// <0, 0, >0 like strcmp, comparing bytes after ASCII lower-casing.
constexpr int asciiCaseCompare(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = asciiLowerByte(a[i]);
    const unsigned char y = asciiLowerByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

constexpr bool asciiCaseEqual(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && asciiCaseCompare(a, b) == 0;
}

// The same for two zero-terminated texts, read once, without measuring them
// first. (No character but the terminator lower-cases to zero, so the
// shorter of two equal beginnings comes first, as above.)
constexpr int asciiCaseCompare(const char* a, const char* b) noexcept {
  for (;; ++a, ++b) {
    const unsigned char x = asciiLowerByte(*a);
    const unsigned char y = asciiLowerByte(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

constexpr bool asciiCaseEqual(const char* a, const char* b) noexcept { return asciiCaseCompare(a, b) == 0; }

inline std::string asciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace brix
