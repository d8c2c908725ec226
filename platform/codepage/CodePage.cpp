/*
 * Converts text between UTF-16 and a code page: UTF-8 directly, or one of three multibyte code
 * pages through iconv, with the ANSI code page read once from BRIX_ACP. toUtf16 and fromUtf16
 * first resolve the code page. They then either call the UTF-8 helpers or open a fresh iconv
 * descriptor and call runIconv. Its skip callback decides, by mode, whether an unconvertible
 * sequence fails the call or becomes '?'. UTF-16 passes through iconv as little-endian bytes,
 * packed and unpacked by hand.
 */
#include "platform/codepage/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/Utf16.h"

namespace brix::codepage {
namespace {

// Only these three code pages go through iconv; a null result marks any other number as
// unsupported, which both resolve and ansiCodePage rely on.
const char* iconvName(int cp) noexcept {
  switch (cp) {
    case kBig5: return "CP950";
    case kGbk: return "CP936";
    case kShiftJis: return "CP932";
    default: return nullptr;
  }
}

// iconv descriptors are not shareable between threads; one per call.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure with (iconv_t)-1, not null, so that value marks a descriptor that
  // must be neither used nor closed.
  bool ok() const noexcept { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const noexcept { return cd_; }

 private:
  iconv_t cd_;
};

// Runs iconv over the whole input. On a sequence it cannot convert it calls
// skip(in, left), which returns how many input bytes to step over and writes
// the replacement; skip returning 0 fails the conversion.
template <typename Skip>
bool runIconv(iconv_t cd, const char* in, std::size_t inLeft, std::string& out, Skip skip) {
  char buf[1024];
  while (inLeft > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    char* src = const_cast<char*>(in);
    // iconv moves src and inLeft past what it consumed and dst past what it wrote, so the bytes
    // already in buf are appended even when it stops with an error.
    const std::size_t rc = ::iconv(cd, &src, &inLeft, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    in = src;
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the 1024-byte buffer filled up; it has just been emptied into out, so the
    // loop simply goes on.
    if (errno == E2BIG) continue;
    // EILSEQ is an invalid sequence and EINVAL one cut off at the end of the input; any other
    // error fails at once.
    if (errno != EILSEQ && errno != EINVAL) return false;
    // skip appends its own replacement to out; after the step, the descriptor's conversion state
    // is reset so the following bytes start fresh.
    const std::size_t step = skip(in, inLeft, out);
    if (step == 0) return false;
    in += step;
    inLeft -= step;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buf;
  std::size_t room = sizeof buf;
  // A final call with no input flushes any pending shift sequence into buf.
  if (::iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1)) return false;
  out.append(buf, static_cast<std::size_t>(dst - buf));
  return true;
}

bool validUtf8(std::string_view s) { return isUtf8(s); }

// Accepts a high surrogate only when a low one follows it, and rejects a lone low surrogate; e.g.
// {0xD83D, 0x0041} fails and {0xD83D, 0xDE00} passes.
bool validUtf16(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

int ansiCodePage() noexcept {
  // Computed once per process: an unset BRIX_ACP, or one naming a code page that is neither
  // iconv-backed nor UTF-8, falls back to kBig5.
  static const int acp = [] {
    const char* v = std::getenv("BRIX_ACP");
    if (v == nullptr) return kBig5;
    const int cp = std::atoi(v);
    return (iconvName(cp) != nullptr || cp == kUtf8) ? cp : kBig5;
  }();
  return acp;
}

int resolve(int codePage) noexcept {
  if (codePage == kAcp) return ansiCodePage();
  if (codePage == kUtf8 || iconvName(codePage) != nullptr) return codePage;
  // 0 marks an unsupported code page, for which both converters return nullopt.
  return 0;
}

std::optional<std::u16string> toUtf16(int codePage, std::string_view text, Mode mode) {
  const int cp = resolve(codePage);
  if (cp == 0) return std::nullopt;
  if (text.empty()) return std::u16string();
  if (cp == kUtf8) {
    if (mode == Mode::Strict && !validUtf8(text)) return std::nullopt;
    return utf8ToUtf16(text);
  }
  Iconv cd("UTF-16LE", iconvName(cp));
  if (!cd.ok()) return std::nullopt;
  std::string raw;
  const bool ok = runIconv(cd.get(), text.data(), text.size(), raw,
                           [mode](const char* in, std::size_t left, std::string& out) -> std::size_t {
                             if (mode == Mode::Strict) return 0;
                             out.append("?\0", 2);  // '?' in UTF-16LE
                             // A lead byte of a broken pair is dropped alone, so
                             // the next byte gets its own chance.
                             (void)in;
                             // In lenient mode each unconvertible byte becomes one '?' and only
                             // that byte is stepped over; a lead byte cut off by the end of the
                             // input (EINVAL) thus yields a final '?'.
                             return left > 0 ? 1 : 0;
                           });
  if (!ok) return std::nullopt;
  // Two iconv bytes make one unit, low byte first, so the result does not depend on host byte
  // order: bytes 0x3F 0x00 give u'?'.
  std::u16string result(raw.size() / 2, u'\0');
  for (std::size_t i = 0; i < result.size(); ++i) {
    result[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                      (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  }
  return result;
}

std::optional<std::string> fromUtf16(int codePage, std::u16string_view text, Mode mode) {
  const int cp = resolve(codePage);
  if (cp == 0) return std::nullopt;
  if (text.empty()) return std::string();
  if (cp == kUtf8) {
    // Only strict mode checks surrogates here; lenient input goes straight to utf16ToUtf8.
    if (mode == Mode::Strict && !validUtf16(text)) return std::nullopt;
    return utf16ToUtf8(text);
  }
  // Each unit is written low byte first, to match the UTF-16LE that iconv is told to read.
  std::string raw(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    raw[2 * i] = static_cast<char>(text[i] & 0xFF);
    raw[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  Iconv cd(iconvName(cp), "UTF-16LE");
  if (!cd.ok()) return std::nullopt;
  std::string out;
  const bool ok = runIconv(cd.get(), raw.data(), raw.size(), out,
                           [mode](const char* in, std::size_t left, std::string& o) -> std::size_t {
                             // Strict mode fails on the first unconvertible character; so does a
                             // trailing single byte, which cannot hold a whole unit.
                             if (mode == Mode::Strict || left < 2) return 0;
                             o.push_back('?');
                             // A surrogate pair stands for one character.
                             const unsigned hi = static_cast<unsigned char>(in[1]);
                             // in[1] is the unit's high byte; e.g. U+1F600 arrives as 3D D8 00 DE,
                             // so in[1] is 0xD8 and in[3] is 0xDE, and all four bytes become a
                             // single '?'.
                             if (hi >= 0xD8 && hi <= 0xDB && left >= 4) {
                               const unsigned lo2 = static_cast<unsigned char>(in[3]);
                               if (lo2 >= 0xDC && lo2 <= 0xDF) return 4;
                             }
                             return 2;
                           });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace brix::codepage
