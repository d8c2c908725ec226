/*
 * Three groups of helpers work over raw document text: finding the code page a prolog declares,
 * cutting out and splicing back the DOCTYPE-like declaration, and base64 to and from engine
 * buffers. declarationSpan ties the first two together: it asks detect for the declared code page
 * so that findDoctype reads double-byte text correctly. StripDoctype, RestoreDoctype and
 * takesDoctype all use it, so they agree on which span is taken and put back. Strip and restore
 * return malloc buffers; the base64 helpers return XMLDSig_Alloc buffers.
 */
#include "xmldsig/XMLDSigText.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "xmldsig/XMLDSigMarkup.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigResult.h"

namespace {

constexpr int kUtf8 = 65001;
constexpr int kBig5 = 950;
constexpr int kGb2312 = 936;
// A prolog (up to its '>') is read up to 127 characters.
constexpr std::size_t kMaxProlog = 127;

char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Only the document side is folded to lowercase, so b must be a lowercase literal: "UTF-8" matches
// "utf-8".
bool equalsNoCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != static_cast<char16_t>(b[i])) return false;
  return true;
}

// Detection over 8- or 16-bit units, widened to char16_t.
template <typename Ch>
int detect(const Ch* text) {
  if (text == nullptr) return -1;
  constexpr char kHead[] = "<?xml ";
  // A shorter text stops at its NUL, which never matches, so nothing past the terminator is read.
  for (std::size_t i = 0; i < 6; ++i)
    if (static_cast<char16_t>(static_cast<std::make_unsigned_t<Ch>>(text[i])) != static_cast<char16_t>(kHead[i]))
      return kUtf8;
  std::u16string prolog;
  for (std::size_t i = 0;; ++i) {
    if (text[i] == 0) break;
    // The prolog may hold at most 127 characters, counting its '>'; a 128th character gives -1.
    if (prolog.size() == kMaxProlog) return -1;
    const auto c = static_cast<char16_t>(static_cast<std::make_unsigned_t<Ch>>(text[i]));
    prolog += c;
    if (c == u'>') break;
  }
  // The match is exact: "encoding =" with blanks is not found and yields kUtf8.
  const std::size_t at = prolog.find(u"encoding=");
  if (at == std::u16string::npos) return kUtf8;
  std::size_t p = at + 9;
  // A single-quoted value is read like a double-quoted one.
  char16_t quote = 0;
  if (p < prolog.size() && (prolog[p] == u'"' || prolog[p] == u'\'')) quote = prolog[p++];
  std::u16string value;
  for (; p < prolog.size(); ++p) {
    const char16_t c = prolog[p];
    // A double quote always ends the value; a single quote ends it only when it opened it. An
    // unquoted value runs to '?' or '>', so encoding=big5?> gives "big5".
    if (c == u'"' || c == u'>' || c == u'?' || (quote == u'\'' && c == u'\'')) break;
    value += c;
  }
  if (value.empty()) return -1;
  if (equalsNoCase(value, "utf-8")) return kUtf8;
  if (equalsNoCase(value, "big5")) return kBig5;
  if (equalsNoCase(value, "gb2312")) return kGb2312;
  return kBig5;
}

// A negative length means NUL-terminated; null text gives an empty view.
std::string_view view(const char* text, int length) {
  if (text == nullptr) return {};
  return length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(length));
}

char* mallocCopy(std::string_view s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// The DOCTYPE-like declaration that the text's prolog opens with, read by
// the XML grammar in the code page the prolog declares: [begin, end) with
// the line ends that follow it, or false when there is none to take (a
// comment comes first, the root element does, or the declaration does not
// end).
bool declarationSpan(std::string_view s, std::size_t& begin, std::size_t& end) {
  // Only the first 128 bytes are passed, enough for detect's 127-character limit, and the copy
  // gives detect a terminator. A result of -1 falls through to kNone, as kUtf8 does.
  const std::string head(s.substr(0, kMaxProlog + 1));
  const int codePage = detect(head.c_str());
  const xmldsig::DoubleByte page = codePage == kBig5     ? xmldsig::DoubleByte::kBig5
                                   : codePage == kGb2312 ? xmldsig::DoubleByte::kGbk
                                                         : xmldsig::DoubleByte::kNone;
  if (!xmldsig::findDoctype(s, page, begin, end)) return false;
  while (end < s.size() && (s[end] == '\r' || s[end] == '\n')) ++end;
  return true;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbolValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" {

int XMLDSig_DetectEncoding(const char* text) { return detect(text); }
int XMLDSig_DetectEncodingW(const char16_t* text) { return detect(text); }

int XMLDSig_StripDoctype(const char* text, int length, char** out) {
  if (out == nullptr) return xmldsig::kBadArgument;
  std::string_view s = view(text, length);
  // Anything before "<?xml " is left out of the output.
  const std::size_t decl = s.find("<?xml ");
  if (decl != std::string_view::npos) s.remove_prefix(decl);
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!declarationSpan(s, begin, end)) begin = end = 0;
  // One copy, without the declaration.
  *out = static_cast<char*>(std::malloc(s.size() - (end - begin) + 1));
  if (*out == nullptr) return xmldsig::kNoMemory;
  if (begin > 0) std::memcpy(*out, s.data(), begin);
  if (s.size() > end) std::memcpy(*out + begin, s.data() + end, s.size() - end);
  (*out)[s.size() - (end - begin)] = '\0';
  return xmldsig::kOk;
}

int XMLDSig_RestoreDoctype(const char* source, int sourceLength, const char* signedText, char** out) {
  if (out == nullptr) return xmldsig::kBadArgument;
  const std::string_view src = view(source, sourceLength);
  const std::string_view sig = view(signedText, -1);
  *out = nullptr;
  // Only the source's head, up to the end of its declaration, is put back;
  // without a declaration the signed text stands as it is.
  const std::size_t decl0 = src.find("<?xml ");
  std::size_t begin = 0;
  std::size_t end = 0;
  // The span offsets count from decl0, so the head below ends at decl0 + end and keeps any text
  // before "<?xml ".
  if (decl0 == std::string_view::npos || !declarationSpan(src.substr(decl0), begin, end)) {
    *out = mallocCopy(sig);
    return *out == nullptr ? xmldsig::kNoMemory : xmldsig::kOk;
  }
  const std::string_view head = src.substr(0, decl0 + end);
  // The head's line ends as the serialiser writes them: CRLF when the
  // source used bare line feeds.
  std::string copy(head);
  const std::size_t lf = src.find('\n', (!src.empty() && src[0] == '\n') ? 1 : 0);
  // Only the source's first line feed decides the form. If no CR stands before it, every LF in the
  // head becomes CRLF: "a\nb" becomes "a\r\nb".
  if (lf != std::string_view::npos && (lf == 0 || src[lf - 1] != '\r')) {
    copy.clear();
    for (char c : head) {
      if (c == '\n') copy += '\r';
      copy += c;
    }
  }
  std::string result(sig);
  const std::size_t decl = copy.find("<?xml ");
  // The span is found again in the converted copy because the added CRs shift its offsets. The
  // declaration is spliced in after the first place the signed text holds the same prolog prefix;
  // if the prefix is absent, the signed text is returned unchanged.
  if (decl != std::string::npos && declarationSpan(std::string_view(copy).substr(decl), begin, end)) {
    const std::string prefix = copy.substr(decl, begin);
    const std::size_t at = sig.find(prefix);
    if (at != std::string_view::npos)
      result = prefix + copy.substr(decl + begin, end - begin) + std::string(sig.substr(at + prefix.size()));
  }
  *out = mallocCopy(result);
  return *out == nullptr ? xmldsig::kNoMemory : xmldsig::kOk;
}

char* XMLDSig_Base64Encode(const unsigned char* bytes, int length, int lineMode, int* outLength) {
  if (outLength != nullptr) *outLength = 0;
  const std::size_t n = (bytes == nullptr || length < 0) ? 0 : static_cast<std::size_t>(length);
  std::string s;
  s.reserve((n + 2) / 3 * 4 + n / 48 + 2);
  std::size_t written = 0;  // characters of full groups on the current line
  std::size_t i = 0;
  // Each step turns 3 bytes into 4 characters, 6 bits each; unsigned char promotes to int, so the
  // 24-bit shifts fit.
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += kAlphabet[v & 63];
    written += 4;
    // 64 characters are 16 groups, or 48 input bytes. The padded tail group never counts toward
    // the line.
    if (lineMode == 1 && written == 64) {
      s += '\n';
      written = 0;
    }
  }
  // With 5 bytes, one full group gives 4 characters and the 2 remaining bytes give 3 characters
  // plus '=', 8 in all.
  if (n - i == 1) {
    const unsigned v = bytes[i] << 16;
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += "==";
  } else if (n - i == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += '=';
  }
  if (lineMode == 1) s += '\n';
  auto* out = static_cast<char*>(XMLDSig_Alloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  if (outLength != nullptr) *outLength = static_cast<int>(s.size());
  return out;
}

unsigned char* XMLDSig_Base64Decode(const char* text, int length, int spaceMode, int* outLength) {
  if (outLength != nullptr) *outLength = 0;
  const std::string_view s = view(text, length);
  // Every 4 symbols yield 3 bytes, so s.size() + 1 bytes always hold the output and its zero byte.
  auto* out = static_cast<unsigned char*>(XMLDSig_Alloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::size_t n = 0;
  unsigned group = 0;
  int have = 0;
  for (char c : s) {
    // A NUL ends decoding even inside an explicit length.
    if (c == '\0') break;
    if (c == '=') {
      // A pad needs at least 2 pending symbols, so "QUJD=" gives null. Any text after a valid pad
      // is ignored.
      if (have < 2) {
        XMLDSig_Free(&out);
        return nullptr;
      }
      break;
    }
    if (c == '\r' || c == '\n') continue;
    if (spaceMode == 1 && c == ' ') c = '+';
    const int v = symbolValue(c);
    // Characters outside the alphabet are skipped, including blanks outside space mode 1.
    if (v < 0) continue;
    group = (group << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out[n++] = static_cast<unsigned char>(group >> 16);
      out[n++] = static_cast<unsigned char>(group >> 8);
      out[n++] = static_cast<unsigned char>(group);
      group = 0;
      have = 0;
    }
  }
  // "QQ==" leaves two symbols, 16 and 16, so group = 1040, and 1040 >> 4 = 65 is one output byte.
  // A single pending symbol adds nothing.
  if (have == 2) {
    out[n++] = static_cast<unsigned char>(group >> 4);
  } else if (have == 3) {
    // Three symbols hold 18 bits, two bytes and two spare low bits.
    out[n++] = static_cast<unsigned char>(group >> 10);
    out[n++] = static_cast<unsigned char>(group >> 2);
  }
  out[n] = 0;
  if (outLength != nullptr) *outLength = static_cast<int>(n);
  return out;
}

}  // extern "C"

// Cuts at "<?xml " the same way StripDoctype does, so both see the same span.
bool xmldsig::takesDoctype(std::string_view text) {
  const std::size_t decl = text.find("<?xml ");
  if (decl != std::string_view::npos) text.remove_prefix(decl);
  std::size_t begin = 0;
  std::size_t end = 0;
  return declarationSpan(text, begin, end);
}
