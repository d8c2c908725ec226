/*
 * Converts text between UTF-8 and UTF-16 and checks UTF-8. decodeUtf8 reads one code point and
 * turns a bad lead byte, a cut or broken tail, an overlong form, a surrogate or a value past
 * U+10FFFF into U+FFFD, moving on by one byte; utf8ToUtf16 and isUtf8 both rely on it. utf16ToUtf8
 * first counts a byte bound over the input, then encodes through putUtf8 and trims to the bytes
 * written. ASCII runs are tested eight bytes or four units at a time by masking the high bits of
 * each.
 */
#include "platform/core/Utf16.h"

#include <cstdint>
#include <cstring>

namespace brix {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; invalid sequences yield U+FFFD
// and consume one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i, bool* invalid = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length and the smallest value that length may encode: 0xE2 is 1110
  // 0010, so three bytes, payload bits 0010 and minimum 0x800, and a three-byte form of a value
  // below 0x800 is refused as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++i;
    if (invalid != nullptr) *invalid = true;
    return kReplacement;
  }
  // A sequence cut short by the end of the text consumes only its lead byte, so the bytes after it
  // are decoded on their own.
  if (i + len > s.size()) {
    ++i;
    if (invalid != nullptr) *invalid = true;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      if (invalid != nullptr) *invalid = true;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    if (invalid != nullptr) *invalid = true;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Writes the code point at `out` and returns the position after it.
char* putUtf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

// Both directions write into a result sized beforehand and never grown,
// and copy runs of ASCII a word at a time: documents of megabytes pass
// through here.
std::size_t utf8ToUtf16(std::string_view utf8, char16_t* out) noexcept {
  char16_t* w = out;
  const char* in = utf8.data();
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t word;
    // memcpy reads the eight bytes with no alignment requirement; the mask is zero only when no
    // byte has its top bit set.
    if (i + 8 <= n && (std::memcpy(&word, in + i, 8), (word & 0x8080808080808080ull) == 0)) {
      for (int k = 0; k < 8; ++k) w[k] = static_cast<unsigned char>(in[i + k]);
      w += 8;
      i += 8;
      continue;
    }
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      *w++ = b;
      ++i;
      continue;
    }
    const char32_t cp = decodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      // Above U+FFFF the value becomes a surrogate pair: U+1F600 gives v = 0xF600, high unit
      // 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = cp - 0x10000;
      *w++ = static_cast<char16_t>(0xD800 + (v >> 10));
      *w++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      *w++ = static_cast<char16_t>(cp);
    }
  }
  return static_cast<std::size_t>(w - out);
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  // Each UTF-8 byte yields at most one unit (a four-byte sequence yields two), so the byte count
  // is enough room.
  std::u16string out(utf8.size(), u'\0');
  out.resize(utf8ToUtf16(utf8, out.data()));
  return out;
}

namespace {

// Four units, all ASCII?
bool asciiQuad(const char16_t* p, std::uint64_t& word) {
  std::memcpy(&word, p, 8);
  // The mask covers bits 7 to 15 of each of the four 16-bit lanes, so zero means every unit is
  // below 0x80 whatever the byte order.
  return (word & 0xFF80FF80FF80FF80ull) == 0;
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view utf16) {
  const char16_t* in = utf16.data();
  const std::size_t n = utf16.size();
  // Bytes per unit; a surrogate pair (4 bytes) is counted as 6 and the
  // rest cut off at the end.
  std::size_t bound = n;
  std::uint64_t word;
  for (std::size_t i = 0; i < n;) {
    if (i + 4 <= n && asciiQuad(in + i, word)) {
      i += 4;
      continue;
    }
    // Units from 0x80 to 0x7FF need two bytes, the rest three; a surrogate pair is counted 3 + 3 =
    // 6 for its 4 bytes, and a lone surrogate's three bytes of U+FFFD fit too.
    bound += in[i] < 0x80 ? 0 : in[i] < 0x800 ? 1 : 2;
    ++i;
  }
  std::string out(bound, '\0');
  char* w = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 4 <= n && asciiQuad(in + i, word)) {
      for (int k = 0; k < 4; ++k) w[k] = static_cast<char>(in[i + k]);
      w += 4;
      i += 3;
      continue;
    }
    const char16_t u = in[i];
    if (u < 0x80) {
      *w++ = static_cast<char>(u);
    } else if (u < 0xD800 || u > 0xDFFF) {
      w = putUtf8(w, u);
    } else if (u <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      w = putUtf8(w, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(in[i + 1]) - 0xDC00));
      ++i;
    } else {
      w = putUtf8(w, kReplacement);
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

bool isUtf8(std::string_view utf8) noexcept {
  std::size_t i = 0;
  while (i < utf8.size()) {
    // ASCII runs need no decoding.
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      continue;
    }
    bool invalid = false;
    decodeUtf8(utf8, i, &invalid);
    if (invalid) return false;
  }
  return true;
}

std::size_t u16len(const char16_t* s) noexcept {
  if (s == nullptr) return 0;
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace brix
