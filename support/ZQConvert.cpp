/*
 * C entry points that convert text between a code page and UTF-16 through the codepage library.
 * counted turns each pointer and length pair into a view, and every result is copied into a
 * zero-filled calloc buffer with room for a terminator. Each converted intermediate is wiped
 * before returning, and any exception is turned into a null result.
 */
#include "support/ZQConvert.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/codepage/CodePage.h"
#include "platform/core/AsciiCase.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"

namespace {

// The text a length argument covers: -1 means up to and with the terminator.
template <typename Char>
std::optional<std::basic_string_view<Char>> counted(const Char* text, int length) {
  // A null text or a length below -1 is rejected; length 0 gives an empty view, which the callers
  // turn into null, or into an empty BSTR in ZQMultiByteToBSTR.
  if (text == nullptr || length < -1) return std::nullopt;
  if (length == -1) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    // With -1 the view takes in the NUL: "ab" gives a 3-character view, so the converted result
    // carries its own terminator.
    return std::basic_string_view<Char>(text, n + 1);
  }
  return std::basic_string_view<Char>(text, static_cast<std::size_t>(length));
}

// Converted texts may be PINs: the intermediate copies are wiped.
template <typename Text>
void wipe(std::optional<Text>& t) {
  if (t) brix::secureZero(t->data(), t->size() * sizeof(typename Text::value_type));
}

}  // namespace

extern "C" {

char16_t* ZQMultiByteToWide(int codePage, const char* text, int length, int* outLength) try {
  const auto in = counted(text, length);
  if (!in || in->empty()) return nullptr;
  auto wide = brix::codepage::toUtf16(codePage, *in);
  if (!wide || wide->empty()) return nullptr;
  // calloc adds a zeroed element past the copy, so the result is terminated even when the input
  // length excludes a NUL.
  auto* out = static_cast<char16_t*>(std::calloc(wide->size() + 1, sizeof(char16_t)));
  if (out != nullptr) {
    std::memcpy(out, wide->data(), wide->size() * sizeof(char16_t));
    if (outLength != nullptr) *outLength = static_cast<int>(wide->size());
  }
  wipe(wide);
  return out;
} catch (...) {
  return nullptr;
}

char* ZQWideToMultiByte(int codePage, const char16_t* text, int length, int* outLength) try {
  const auto in = counted(text, length);
  if (!in || in->empty()) return nullptr;
  auto narrow = brix::codepage::fromUtf16(codePage, *in);
  if (!narrow || narrow->empty()) return nullptr;
  auto* out = static_cast<char*>(std::calloc(narrow->size() + 1, 1));
  if (out != nullptr) {
    std::memcpy(out, narrow->data(), narrow->size());
    if (outLength != nullptr) {
      // With -1 the converted terminator is not part of the length.
      *outLength = static_cast<int>(narrow->size()) - (length == -1 ? 1 : 0);
    }
  }
  wipe(narrow);
  return out;
} catch (...) {
  return nullptr;
}

brix::ole::BSTR ZQMultiByteToBSTR(int codePage, const char* text, int length) try {
  const auto in = counted(text, length);
  if (!in) return nullptr;
  if (in->empty()) return brix::ole::SysAllocStringLen(nullptr, 0);
  // UTF-8 goes straight into the string.
  if (brix::codepage::resolve(codePage) == brix::codepage::kUtf8) return brix::ole::bstrFromUtf8(*in);
  auto wide = brix::codepage::toUtf16(codePage, *in);
  if (!wide || wide->empty()) return nullptr;
  brix::ole::BSTR out = brix::ole::SysAllocStringLen(wide->data(), static_cast<brix::ole::UINT>(wide->size()));
  wipe(wide);
  return out;
} catch (...) {
  return nullptr;
}

int ZQCodePageFromName(const char* name) {
  constexpr std::string_view kBig5 = "MS950";
  // The length check comes before the five-character view so that a short name is never read past
  // its terminator: "ms950x" gives 950, "MS95" gives 65001.
  if (name != nullptr && std::strlen(name) >= kBig5.size() &&
      brix::asciiCaseEqual(std::string_view(name, kBig5.size()), kBig5))
    return 950;
  return 65001;
}

}  // extern "C"
