/*
 * Engine-side memory and text helpers behind a C interface: byte copying and comparison, bounded
 * C-string routines, and code-page conversion to and from UTF-16. Both conversion directions share
 * one path. convert checks the arguments, the brix codepage library converts strictly, and hand
 * copies the result into an XMLDSig_Alloc buffer that the caller frees with XMLDSig_Free.
 * Terminators come from XMLDSig_Alloc's zero fill and are never written explicitly.
 */
#include "xmldsig/XMLDSigMemory.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"

namespace {

// A negative length means NUL-terminated; convert only lets -1 through, so the scan counts units
// up to the first zero.
template <typename Ch>
std::size_t lengthOf(const Ch* text, int length) {
  if (length >= 0) return static_cast<std::size_t>(length);
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Copies `units` into a new NUL-terminated engine buffer and returns the
// count the callers expect (plus one for the terminator when asked).
template <typename Ch, typename Out>
int hand(const std::basic_string<Ch>& units, bool countNul, Out** out) {
  // One unit more than the text is allocated and left unwritten, so the zero-filled block supplies
  // the terminator. For example, three units get a four-unit buffer, and the call returns 3, or 4
  // when countNul is set.
  auto* buf = static_cast<Ch*>(XMLDSig_Alloc((units.size() + 1) * sizeof(Ch)));
  if (buf == nullptr) return 0;
  std::memcpy(buf, units.data(), units.size() * sizeof(Ch));
  *out = reinterpret_cast<Out*>(buf);
  return static_cast<int>(units.size()) + (countNul ? 1 : 0);
}

// Both directions of a code-page conversion: arguments checked, the text
// converted strictly and handed out in a new engine buffer.
template <typename In, typename Out, typename Convert>
int convert(const In* text, int length, Out** out, Convert conv) {
  if (out == nullptr) return 0;
  *out = nullptr;
  // A length of 0 and lengths below -1 count as failures, not empty results, so *out stays null
  // and the return is 0.
  if (text == nullptr || length == 0 || length < -1) return 0;
  const auto converted = conv(std::basic_string_view<In>(text, lengthOf(text, length)));
  // A strict conversion that fails yields no value, so nothing is allocated.
  if (!converted) return 0;
  // Only the -1 (NUL-terminated) form counts the terminator in the returned length.
  return hand(*converted, length == -1, out);
}

}  // namespace

extern "C" {

void XMLDSig_CopyBytes(void* destination, const void* source, int count) {
  if (destination == nullptr || source == nullptr || count <= 0) return;
  std::memmove(destination, source, static_cast<std::size_t>(count));
}

int XMLDSig_CompareBytes(const void* a, const void* b, int count) {
  // Both-null compares as -1, like a null first argument.
  if (a == nullptr || b == nullptr) return (a != nullptr && b == nullptr) ? 1 : -1;
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  // A count of zero or below skips the loop and reports equality. Bytes compare as unsigned, so
  // 0x41 against 0x43 gives -2.
  for (int i = 0; i < count; ++i)
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  return 0;
}

int XMLDSig_StrLen(const char* text) {
  return text == nullptr ? -1 : static_cast<int>(std::strlen(text));
}

void XMLDSig_StrCopyN(char* destination, const char* source, int count) {
  if (destination == nullptr || source == nullptr || count <= 0) return;
  int i = 0;
  for (; i < count && source[i] != '\0'; ++i) destination[i] = source[i];
  // For example, source "ab" with count 5 copies two bytes and then a NUL at index 2; with count 2
  // no NUL is written.
  if (i < count) destination[i] = '\0';
}

int XMLDSig_StrCompareN(const char* a, const char* b, int count) {
  if (a == nullptr || b == nullptr) return (a != nullptr && b == nullptr) ? 1 : -1;
  // The null check comes first, so a null argument still gives 1 or -1 even when count is zero.
  if (count <= 0) return 0;
  return std::strncmp(a, b, static_cast<std::size_t>(count));
}

char* XMLDSig_StrDup(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(XMLDSig_Alloc(n + 1));
  // Only n bytes are copied; byte n of the zero-filled n+1 block is already the NUL.
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

int XMLDSig_MultiByteToWide(int codePage, const char* text, int length, char16_t** out) {
  // The lambda captures the code page, so convert stays the same for both directions and only the
  // library call differs.
  return convert(text, length, out, [codePage](std::string_view in) {
    return brix::codepage::toUtf16(codePage, in, brix::codepage::Mode::Strict);
  });
}

int XMLDSig_WideToMultiByte(int codePage, const char16_t* text, int length, char** out) {
  return convert(text, length, out, [codePage](std::u16string_view in) {
    return brix::codepage::fromUtf16(codePage, in, brix::codepage::Mode::Strict);
  });
}

int XMLDSig_UTF8ToWide(const char* text, int length, char16_t** out) {
  return XMLDSig_MultiByteToWide(brix::codepage::kUtf8, text, length, out);
}

int XMLDSig_WideToUTF8(const char16_t* text, int length, char** out) {
  return XMLDSig_WideToMultiByte(brix::codepage::kUtf8, text, length, out);
}

}  // extern "C"
