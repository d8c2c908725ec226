// Text forms of bytes: base64 with 64-character lines, PEM armour, hex.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"

namespace {

// The standard base64 alphabet, indexed by 6-bit value; the encoder looks characters up here and
// decodeTable inverts it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Longest label, in characters, that ZQXCAPI_Decode accepts from its ';'-separated list before
// returning 5045.
constexpr std::size_t kMaxLabel = 110;

// Builds a 256-entry reverse map on the first call: each alphabet character maps to its value and
// every other byte maps to -1, which zqbase64_decode treats as invalid.
const signed char* decodeTable() {
  static signed char table[256];
  static bool built = false;
  if (!built) {
    std::memset(table, -1, sizeof table);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    built = true;
  }
  return table;
}

// Unwrapped length: each started group of 3 bytes gives 4 characters, padding included, so 4 bytes
// give 4 * 2 = 8.
std::size_t plainSize(std::size_t n) { return 4 * ((n + 2) / 3); }
// Adds one '\n' for each full or partial 64-character line, as writeBase64 writes them: 4 bytes
// give 8 + 1 = 9, 48 bytes give 64 + 1 = 65, and 0 bytes give 0.
std::size_t wrappedSize(std::size_t n) {
  const std::size_t s = plainSize(n);
  return s + (s + 63) / 64;
}

// Writes the base64 characters of the bytes, with a '\n' after every 64 and
// after the last line when `wrap` is set.
void writeBase64(const unsigned char* in, std::size_t n, char* out, bool wrap) {
  std::size_t column = 0;
  // Each pass packs up to 3 bytes into the low 24 bits of v; `rest` tells how many of them are
  // real, and each missing one becomes '=' in the output.
  for (std::size_t i = 0; i < n; i += 3) {
    const std::size_t rest = n - i;
    unsigned v = static_cast<unsigned>(in[i]) << 16;
    if (rest > 1) v |= static_cast<unsigned>(in[i + 1]) << 8;
    if (rest > 2) v |= in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = rest > 2 ? kAlphabet[v & 63] : '=';
    // A line of 64 characters is exactly 16 groups, so the column lands on 64 and never passes it.
    column += 4;
    if (wrap && column == 64) {
      *out++ = '\n';
      column = 0;
    }
  }
  // A final partial line gets its own '\n'; a last line of exactly 64 characters already got one
  // in the loop, so no blank line follows.
  if (wrap && column != 0) *out++ = '\n';
}

// Casts to unsigned char first so that bytes above 127 do not reach isspace as negative values.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The shared encoder: `terminator` is the zero byte that _ex writes after
// the text; a caller's buffer must have room for it too.
int encode(const unsigned char* data, int length, char** text, int* textLength, bool wrap,
           bool terminator) {
  if (text == nullptr || textLength == nullptr || length < 0 || (data == nullptr && length != 0))
    return 5005;
  const std::size_t n = static_cast<std::size_t>(length);
  const std::size_t size = wrap ? wrappedSize(n) : plainSize(n);
  // Keeps the length plus the terminator within int, because both the return value and *textLength
  // are ints.
  if (size > static_cast<std::size_t>(INT_MAX) - 1) return 5005;
  // A null *text asks for a buffer from ZQXCAPI_Malloc that is one byte larger than the text;
  // otherwise *textLength gives the size of the caller's buffer.
  if (*text == nullptr) {
    auto* buf = static_cast<char*>(ZQXCAPI_Malloc(size + 1));
    if (buf == nullptr) {
      ZQXCAPI_LOG_MALLOC();
      return 5002;
    }
    writeBase64(data, n, buf, wrap);
    *text = buf;
  } else {
    const std::size_t needed = size + (terminator ? 1 : 0);
    // A buffer that is too small is left untouched, and the needed size, terminator included, is
    // reported with 5003.
    if (*textLength < 0 || static_cast<std::size_t>(*textLength) < needed) {
      *textLength = static_cast<int>(needed);
      return 5003;
    }
    writeBase64(data, n, *text, wrap);
    if (terminator) (*text)[size] = '\0';
  }
  *textLength = static_cast<int>(size);
  return static_cast<int>(size);
}

}  // namespace

extern "C" {

// Line-wrapped base64 with a '\n' after each line, and no terminator in a caller's buffer.
int zqbase64_encode(const unsigned char* data, int length, char** text, int* textLength) {
  return encode(data, length, text, textLength, true, false);
}

// One unbroken line of base64, followed by a zero byte when it is written into a caller's buffer.
int zqbase64_encode_ex(const unsigned char* data, int length, char** text, int* textLength) {
  return encode(data, length, text, textLength, false, true);
}

int zqbase64_decode(const char* text, int length, unsigned char** bytes, int* byteLength) {
  if (text == nullptr || bytes == nullptr || byteLength == nullptr || length < 0) return 5005;
  const signed char* table = decodeTable();
  const std::size_t n = static_cast<std::size_t>(length);
  std::size_t pads = 0;
  while (pads < n && text[n - 1 - pads] == '=') ++pads;
  std::size_t effective = n;
  // CR and LF do not count toward the 4-character groups; every other character does, spaces
  // included.
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] == '\n' || text[i] == '\r') --effective;
  if (effective % 4 != 0) return 5008;
  // Rejects more padding than the groups can hold before the subtraction below could wrap around;
  // for example, "====" gives 3 < 4.
  if (effective / 4 * 3 < pads) return 5008;
  // For "QUI=", effective is 4 and pads is 1, so expected is 3 - 1 = 2 bytes.
  const std::size_t expected = effective / 4 * 3 - pads;

  // As with encoding, a non-null *bytes is the caller's buffer of *byteLength bytes; a null one
  // asks for an allocation of expected + 1 bytes.
  const bool callerBuffer = *bytes != nullptr;
  unsigned char* out = *bytes;
  if (callerBuffer) {
    if (*byteLength < 0 || static_cast<std::size_t>(*byteLength) < expected) {
      *byteLength = static_cast<int>(expected);
      return 5003;
    }
  } else {
    out = static_cast<unsigned char*>(ZQXCAPI_Malloc(expected + 1));
    if (out == nullptr) {
      ZQXCAPI_LOG_MALLOC();
      return 5002;
    }
  }
  // Every failure after the allocation goes through here, so an allocated buffer is released while
  // the caller's buffer is left alone.
  auto bad = [&] {
    if (!callerBuffer) ZQXCAPI_Free(out);
    return 5008;
  };
  std::size_t produced = 0;
  unsigned group = 0;
  int inGroup = 0;
  bool padded = false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    // A zero byte ends the text early, even when length says there is more.
    if (c == '\0') break;
    if (c == '\n' || c == '\r') continue;
    // The first '=' ends decoding, and nothing after it is read.
    if (c == '=') {
      padded = true;
      break;
    }
    // A space is read as '+', so text in which '+' has become a space still decodes.
    if (c == ' ') c = '+';
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return bad();
    group = group << 6 | static_cast<unsigned>(v);
    if (++inGroup == 4) {
      // More groups than the padding count announced: malformed text, never
      // written past the expected size.
      if (produced + 3 > expected) return bad();
      out[produced++] = static_cast<unsigned char>(group >> 16);
      out[produced++] = static_cast<unsigned char>(group >> 8);
      out[produced++] = static_cast<unsigned char>(group);
      group = 0;
      inGroup = 0;
    }
  }
  if (padded) {
    // One pad leaves 3 characters, which is 18 bits and 2 bytes; two pads leave 2 characters,
    // which is 12 bits and 1 byte; any other count is malformed.
    if (inGroup != 2 && inGroup != 3) return bad();
    if (produced + static_cast<std::size_t>(inGroup - 1) > expected) return bad();
    // Moves the partial group into the top bits as though the missing characters were zero; for
    // "QUI=" the group shifts by 6 and its top two bytes are taken.
    group <<= 6 * (4 - inGroup);
    out[produced++] = static_cast<unsigned char>(group >> 16);
    if (inGroup == 3) out[produced++] = static_cast<unsigned char>(group >> 8);
  } else if (inGroup != 0) {
    return bad();
  }
  if (callerBuffer) {
    // Writes a zero after the bytes only when the caller's buffer is larger than expected, so the
    // zero never lands past the buffer.
    if (static_cast<std::size_t>(*byteLength) > expected) out[produced] = 0;
  } else {
    *bytes = out;
  }
  *byteLength = static_cast<int>(produced);
  return 0;
}

// With a non-empty label, the output is "-----BEGIN label-----\n", then base64 in 64-character
// lines, then "-----END label-----\n"; a null or empty label gives the wrapped base64 alone.
int ZQXCAPI_Encode(const unsigned char* data, int length, ZQXCAPIBlob* out, const char* label) {
  if (out == nullptr || length < 0 || (data == nullptr && length != 0)) return 5005;
  const std::size_t body = wrappedSize(static_cast<std::size_t>(length));
  const std::size_t labelLength = label != nullptr ? std::strlen(label) : 0;
  const std::string header =
      labelLength != 0 ? "-----BEGIN " + std::string(label) + "-----\n" : std::string();
  const std::string footer =
      labelLength != 0 ? "-----END " + std::string(label) + "-----\n" : std::string();
  const std::size_t total = header.size() + body + footer.size();
  if (total > static_cast<std::size_t>(INT_MAX) - 1) return 5005;
  // A null out->data asks for an allocation of total + 1 bytes, which is stored in out->data;
  // otherwise out->length is the caller's capacity.
  unsigned char* dst = out->data;
  if (dst == nullptr) {
    dst = static_cast<unsigned char*>(ZQXCAPI_Malloc(total + 1));
    if (dst == nullptr) {
      ZQXCAPI_LOG_MALLOC();
      return 5002;
    }
    out->data = dst;
  } else if (out->length < total) {
    // Only the armoured form reports the length it needs.
    if (labelLength != 0) out->length = static_cast<std::uint32_t>(total);
    return 5003;
  }
  char* p = reinterpret_cast<char*>(dst);
  std::memcpy(p, header.data(), header.size());
  // The body is exactly wrappedSize bytes, so the footer starts at header + body; with label
  // "CERTIFICATE" and 3 bytes this is 28 + 5 + 26 = 59 bytes.
  writeBase64(data, static_cast<std::size_t>(length), p + header.size(), true);
  std::memcpy(p + header.size() + body, footer.data(), footer.size());
  // out->length is set to the text length, with no terminator counted.
  out->length = static_cast<std::uint32_t>(total);
  return 0;
}

// Accepts bare base64 or PEM text; `labels` is a ';'-separated list, and the first label whose
// BEGIN line starts the text after leading white space selects the body between that line and its
// END line.
int ZQXCAPI_Decode(const char* text, int length, ZQXCAPIBlob* out, const char* labels) {
  if (out == nullptr || text == nullptr || length < 0) return 5005;
  const char* p = text;
  const char* end = text + length;
  while (p < end && isSpace(*p)) ++p;
  const char* body = p;
  const char* bodyEnd = end;
  // Only text that starts with '-' is tested against the labels; otherwise the whole trimmed text
  // is decoded as base64.
  if (labels != nullptr && p < end && *p == '-') {
    const char* item = labels;
    while (true) {
      const char* sep = std::strchr(item, ';');
      const std::size_t n = sep != nullptr ? static_cast<std::size_t>(sep - item) : std::strlen(item);
      if (n > kMaxLabel) return 5045;
      const std::string label(item, n);
      const std::string header = "-----BEGIN " + label + "-----";
      const std::size_t remaining = static_cast<std::size_t>(end - p);
      // The header takes n + 16 characters and the footer n + 14, so a match needs text longer
      // than 2n + 30.
      if (remaining > 2 * n + 30 && std::memcmp(p, header.data(), header.size()) == 0) {
        const char* q = p + header.size();
        while (q < end && isSpace(*q)) ++q;
        if (q >= end) return 5045;
        // The footer must begin at the first '-' after the header; a missing or different footer
        // there returns 5045 instead of trying the next label.
        const char* dash = static_cast<const char*>(std::memchr(q, '-', static_cast<std::size_t>(end - q)));
        const std::string footer = "-----END " + label + "-----";
        if (dash == nullptr || static_cast<std::size_t>(end - dash) < footer.size() ||
            std::memcmp(dash, footer.data(), footer.size()) != 0) {
          return 5045;
        }
        body = q;
        bodyEnd = dash;
        break;
      }
      // When no label matches, the text is decoded as it stands, starting with '-', which is not a
      // base64 character.
      if (sep == nullptr) break;
      item = sep + 1;
    }
  }
  while (bodyEnd > body && isSpace(bodyEnd[-1])) --bodyEnd;
  unsigned char* bytes = out->data;
  // The decoder gets the blob's length as its capacity only when the blob has a buffer; without
  // one it allocates, and the result goes to out->data.
  int count = out->data != nullptr ? static_cast<int>(out->length) : 0;
  const int rc = zqbase64_decode(body, static_cast<int>(bodyEnd - body), &bytes, &count);
  // On 5003, out->length tells the caller the size needed, and out->data is left as it was.
  if (rc == 5003) {
    out->length = static_cast<std::uint32_t>(count);
    return rc;
  }
  if (rc != 0) return rc;
  out->data = bytes;
  out->length = static_cast<std::uint32_t>(count);
  return 0;
}

// Decodes pairs of hex digits of either case, so "0aFF" becomes 0A FF; an odd final digit is not
// read.
int ZQXCAPI_HexDecode(const char* text, int length, unsigned char** out, int* count) {
  if (text == nullptr || out == nullptr || count == nullptr || length < 0) return 5005;
  const std::size_t n = static_cast<std::size_t>(length) / 2;
  auto* buf = static_cast<unsigned char*>(ZQXCAPI_Malloc(n + 1));
  *out = buf;  // the caller's to free, whatever follows
  if (buf == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    return 5002;
  }
  // Empty text returns 5002, with the allocated buffer still in *out.
  if (length == 0 || text[0] == '\0') return 5002;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    // A character that is not a hex digit stops decoding with 5009 and leaves *count unchanged.
    if (hi < 0 || lo < 0) return 5009;
    buf[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  *count = static_cast<int>(n);
  return 0;
}

// Writes each byte as two uppercase hex digits into a new buffer, so 0A FF becomes "0AFF";
// *textLength does not count the terminator.
int ZQXCAPI_HexEncode(const unsigned char* bytes, int count, char** out, int* textLength) {
  if (out == nullptr || textLength == nullptr || count < 0 || (bytes == nullptr && count != 0))
    return 5005;
  const std::size_t n = static_cast<std::size_t>(count) * 2;
  auto* buf = static_cast<char*>(ZQXCAPI_Malloc(n + 1));
  if (buf == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    return 5002;
  }
  // Each snprintf call, with size 3, writes two digits and a zero that the next pair overwrites,
  // so for count > 0 the last pair leaves the text terminated at buf[n].
  for (int i = 0; i < count; ++i) std::snprintf(buf + 2 * i, 3, "%02X", bytes[i]);
  *out = buf;
  *textLength = static_cast<int>(n);
  return 0;
}

}  // extern "C"
