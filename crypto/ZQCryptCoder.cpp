#include "crypto/ZQCryptCoder.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "platform/core/SecretBuffer.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table, built once (the value of each alphabet character, -1 else).
signed char g_reverse[256];
bool g_reverseReady = false;

const signed char* reverseTable() {
  if (!g_reverseReady) {
    memset(g_reverse, -1, sizeof g_reverse);
    for (int i = 0; i < 64; ++i) g_reverse[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    g_reverseReady = true;
  }
  return g_reverse;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Length of the line-broken base64 text of n bytes: 4*ceil(n/3) characters
// plus a line feed after every 64 and after the last line.
size_t wrappedLength(size_t n) {
  size_t d = 4 * ((n + 2) / 3);
  return d + (d + 63) / 64;
}

// Writes the line-broken base64 text of the bytes at out (wrappedLength bytes).
void writeWrapped(const unsigned char* in, size_t n, char* out) {
  size_t col = 0;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = static_cast<unsigned>(in[i]) << 16;
    size_t rest = n - i;
    if (rest > 1) v |= static_cast<unsigned>(in[i + 1]) << 8;
    if (rest > 2) v |= in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = rest > 2 ? kAlphabet[v & 63] : '=';
    col += 4;
    if (col == 64) {
      *out++ = '\n';
      col = 0;
    }
  }
  if (col != 0) *out++ = '\n';
}

// Decodes a base64 body into the blob (blob rule, text: one zero byte after).
int decodeBody(const char* body, size_t length, ZQXCryptBlob* out) {
  size_t pads = 0;
  while (pads < length && body[length - 1 - pads] == '=') ++pads;
  size_t counted = 0;
  for (size_t i = 0; i < length; ++i)
    if (body[i] != '\n' && body[i] != '\r') ++counted;
  if (counted % 4 != 0) return 5008;
  if (counted / 4 * 3 < pads) return 5008;
  size_t announced = counted / 4 * 3 - pads;
  if (announced > static_cast<size_t>(INT_MAX)) return 5008;

  if (out->bytes != nullptr && (out->length < 0 || static_cast<size_t>(out->length) < announced)) {
    out->length = static_cast<int32_t>(announced);
    return 5003;
  }
  // Decoded into a scratch buffer first, so a failure leaves the output as it
  // was. The bytes may be a key: the scratch buffer is wiped when it goes.
  brix::SecretBuffer scratch(announced);
  unsigned char* dst = scratch.data();

  const signed char* rev = reverseTable();
  size_t produced = 0;
  unsigned group = 0;
  int inGroup = 0;
  bool endedAtPad = false;
  auto fail = [] { return 5008; };
  for (size_t i = 0; i < length; ++i) {
    char c = body[i];
    if (c == '\0') break;
    if (c == '=') {
      endedAtPad = true;
      break;
    }
    if (c == '\n' || c == '\r') continue;
    if (c == ' ') c = '+';
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return fail();
    group = (group << 6) | static_cast<unsigned>(v);
    if (++inGroup == 4) {
      // A body whose pad count contradicts its groups could produce more than
      // was announced; such text is malformed, never written past the buffer.
      if (produced + 3 > announced) return fail();
      dst[produced++] = static_cast<unsigned char>(group >> 16);
      dst[produced++] = static_cast<unsigned char>(group >> 8);
      dst[produced++] = static_cast<unsigned char>(group);
      group = 0;
      inGroup = 0;
    }
  }
  if (endedAtPad) {
    if (inGroup < 2) return fail();
    size_t extra = static_cast<size_t>(inGroup - 1);
    if (produced + extra > announced) return fail();
    group <<= 6 * (4 - inGroup);
    dst[produced++] = static_cast<unsigned char>(group >> 16);
    if (inGroup == 3) dst[produced++] = static_cast<unsigned char>(group >> 8);
  } else if (inGroup != 0) {
    return fail();
  }
  if (out->bytes == nullptr) {
    auto* buf = static_cast<unsigned char*>(ZQXCrypt_Malloc(announced + 1));
    if (buf == nullptr) return 5002;
    if (produced != 0) memcpy(buf, dst, produced);
    out->bytes = buf;
  } else if (produced != 0) {
    memcpy(out->bytes, dst, produced);
  }
  out->length = static_cast<int32_t>(produced);
  return 0;
}

// Whether found(label, length) holds for one of the ';'-separated labels.
template <typename Found>
bool anyLabel(const char* labels, Found found) {
  for (const char* item = labels;;) {
    const char* sep = strchr(item, ';');
    const size_t n = sep != nullptr ? static_cast<size_t>(sep - item) : strlen(item);
    if (found(item, n)) return true;
    if (sep == nullptr) return false;
    item = sep + 1;
  }
}

// An encapsulation boundary (RFC 7468 section 3): "-----BEGIN " or
// "-----END ", a label and "-----", on a line of its own (section 2). A line
// ends at CR, LF or CR LF (section 3, eol); white space and a UTF-8
// byte-order mark may stand before it. Where the search starts counts as
// the start of a line, so that blocks written one after another without a
// line break are read too.
struct Boundary {
  const char* at = nullptr;     // its first dash
  const char* after = nullptr;  // just past it (at the end of its line when it does not close)
  bool begin = false;
  const char* label = nullptr;
  size_t labelLength = 0;
  bool closed = false;  // the label is followed by "-----" on its line

  bool names(const char* name, size_t length) const {
    return closed && labelLength == length && memcmp(label, name, length) == 0;
  }

  // Whether it names one of the ';'-separated labels.
  bool namesOneOf(const char* labels) const {
    return anyLabel(labels, [this](const char* name, size_t length) { return names(name, length); });
  }
};

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Whether only white space and a byte-order mark stand between the start
// of dash's line (or from) and dash. Looks only at the characters right
// before dash, each of them for this dash alone.
bool startsLine(const char* from, const char* dash) {
  const char* s = dash;
  while (s > from && (s[-1] == ' ' || s[-1] == '\t')) --s;
  if (s - from >= 3 && memcmp(s - 3, "\xEF\xBB\xBF", 3) == 0) s -= 3;
  return s == from || isLineEnd(s[-1]);
}

// The first boundary at or after from, or false when the text holds none.
bool nextBoundary(const char* from, const char* end, Boundary* b) {
  static constexpr char kBegin[] = "-----BEGIN ";
  static constexpr char kEnd[] = "-----END ";
  const char* p = from;
  while (p < end) {
    const char* dash = static_cast<const char*>(memchr(p, '-', static_cast<size_t>(end - p)));
    if (dash == nullptr) return false;
    const size_t left = static_cast<size_t>(end - dash);
    size_t head = 0;
    if (left >= sizeof kBegin - 1 && memcmp(dash, kBegin, sizeof kBegin - 1) == 0) {
      head = sizeof kBegin - 1;
    } else if (left >= sizeof kEnd - 1 && memcmp(dash, kEnd, sizeof kEnd - 1) == 0) {
      head = sizeof kEnd - 1;
    }
    if (head == 0 || !startsLine(from, dash)) {
      p = dash + 1;
      continue;
    }
    b->at = dash;
    b->begin = head == sizeof kBegin - 1;
    b->label = dash + head;
    // The label runs to the closing dashes, on the same line; looked for
    // only that far, so that each character is looked at a bounded number
    // of times however the text is laid out.
    const char* q = b->label;
    while (q < end && !isLineEnd(*q) && !(static_cast<size_t>(end - q) >= 5 && memcmp(q, "-----", 5) == 0)) ++q;
    b->closed = q < end && *q == '-';
    b->labelLength = static_cast<size_t>(q - b->label);
    b->after = b->closed ? q + 5 : q;
    return true;
  }
  return false;
}

}  // namespace

int ZQXCrypt_Encode(const unsigned char* bytes, int length, ZQXCryptBlob* out, const char* label) {
  if (bytes == nullptr || length <= 0 || out == nullptr) return 5005;
  size_t n = static_cast<size_t>(length);
  size_t body = wrappedLength(n);
  size_t labelLength = label != nullptr ? strlen(label) : 0;
  if (labelLength == 0) {
    if (out->bytes == nullptr) {
      char* buf = static_cast<char*>(ZQXCrypt_Malloc(body + 1));
      if (buf == nullptr) return 5002;
      writeWrapped(bytes, n, buf);
      out->bytes = reinterpret_cast<unsigned char*>(buf);
    } else {
      if (out->length < 0 || static_cast<size_t>(out->length) < body) {
        out->length = static_cast<int32_t>(body);
        return 5003;
      }
      writeWrapped(bytes, n, reinterpret_cast<char*>(out->bytes));
    }
    out->length = static_cast<int32_t>(body);
    return 0;
  }

  std::string header = "-----BEGIN " + std::string(label, labelLength) + "-----\n";
  std::string footer = "-----END " + std::string(label, labelLength) + "-----\n";
  size_t total = header.size() + body + footer.size();
  if (total > static_cast<size_t>(INT_MAX)) return 5002;
  char* dst;
  if (out->bytes == nullptr) {
    dst = static_cast<char*>(ZQXCrypt_Malloc(total + 1));
    if (dst == nullptr) return 5002;
    out->bytes = reinterpret_cast<unsigned char*>(dst);
  } else {
    if (out->length < 0 || static_cast<size_t>(out->length) <= 2 * labelLength + 32 ||
        static_cast<size_t>(out->length) < total) {
      out->length = static_cast<int32_t>(total);
      return 5003;
    }
    dst = reinterpret_cast<char*>(out->bytes);
  }
  memcpy(dst, header.data(), header.size());
  writeWrapped(bytes, n, dst + header.size());
  memcpy(dst + header.size() + body, footer.data(), footer.size());
  out->length = static_cast<int32_t>(total);
  return 0;
}

int ZQXCrypt_Decode(const char* text, int length, ZQXCryptBlob* out, const char* labels) {
  if (text == nullptr || length <= 0 || out == nullptr) return 5005;
  const char* p = text;
  const char* end = text + length;
  while (p < end && isSpace(*p)) ++p;
  const char* bodyStart = p;
  const char* bodyEnd = end;

  if (labels != nullptr && *labels != '\0' && p < end && *p == '-') {
    const char* item = labels;
    while (true) {
      const char* sep = strchr(item, ';');
      size_t n = sep != nullptr ? static_cast<size_t>(sep - item) : strlen(item);
      if (n > kZQXCryptMaxPemLabel) return 5045;
      std::string label(item, n);
      std::string header = "-----BEGIN " + label + "-----";
      std::string footer = "-----END " + label + "-----";
      size_t remaining = static_cast<size_t>(end - p);
      if (static_cast<size_t>(length) > header.size() + footer.size() && remaining >= header.size() &&
          memcmp(p, header.data(), header.size()) == 0) {
        const char* q = p + header.size();
        while (q < end && isSpace(*q)) ++q;
        if (q >= end) return 5045;
        const char* dash = static_cast<const char*>(memchr(q, '-', static_cast<size_t>(end - q)));
        if (dash == nullptr || static_cast<size_t>(end - dash) < footer.size() ||
            memcmp(dash, footer.data(), footer.size()) != 0)
          return 5045;
        bodyStart = q;
        bodyEnd = dash;
        break;
      }
      if (sep == nullptr) break;
      item = sep + 1;
    }
  }
  while (bodyEnd > bodyStart && isSpace(bodyEnd[-1])) --bodyEnd;
  return decodeBody(bodyStart, static_cast<size_t>(bodyEnd - bodyStart), out);
}

int zqxCryptBase64EncodeNoWrap(const unsigned char* bytes, int length, ZQXCryptBlob* out) {
  if (bytes == nullptr || length <= 0 || out == nullptr) return 5005;
  size_t n = static_cast<size_t>(length);
  size_t textLength = 4 * ((n + 2) / 3);
  if (textLength > static_cast<size_t>(INT_MAX)) return 5002;
  std::string text(wrappedLength(n), '\0');
  writeWrapped(bytes, n, text.data());
  std::string flat;
  flat.reserve(textLength);
  for (char c : text)
    if (c != '\n') flat.push_back(c);
  return zqxCryptBlobPut(out, flat.data(), static_cast<int>(flat.size()), true);
}

int zqxCryptHexDecode(const char* text, int length, unsigned char** out, int* outLength) {
  if (text == nullptr || length < 0 || length % 2 != 0 || out == nullptr || outLength == nullptr) return 5005;
  int n = length / 2;
  auto* buf = static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<size_t>(n) + 1));
  if (buf == nullptr) return 5002;
  *out = buf;
  *outLength = n;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (int i = 0; i < n; ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 5009;  // the partly filled buffer stays with the caller
    buf[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return 0;
}

int zqxCryptHexEncode(const unsigned char* bytes, int length, char** out, int* outLength) {
  if (bytes == nullptr) return 5002;
  if (length < 0 || length > (INT_MAX - 1) / 2 || out == nullptr || outLength == nullptr) return 5005;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto* buf = static_cast<char*>(ZQXCrypt_Malloc(2 * static_cast<size_t>(length) + 1));
  if (buf == nullptr) return 5002;
  for (int i = 0; i < length; ++i) {
    buf[2 * i] = kDigits[bytes[i] >> 4];
    buf[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  *out = buf;
  *outLength = 2 * length;
  return 0;
}

int zqxCrypt_ASN1_getLength(const unsigned char** cursor, int* indefinite, uint32_t* length,
                            long available) {
  if (cursor == nullptr || *cursor == nullptr || indefinite == nullptr || length == nullptr) return 0;
  if (available < 1) return 0;
  const unsigned char* p = *cursor;
  if (*p == 0x80) {
    *indefinite = 1;
    *length = 0;
    *cursor = p + 1;
    return 1;
  }
  *indefinite = 0;
  if (*p < 0x80) {
    *length = *p;
    *cursor = p + 1;
    return 1;
  }
  long count = *p & 0x7F;
  // At least one byte must remain after the length octets.
  if (1 + count >= available) return 0;
  uint32_t value = 0;
  for (long i = 1; i <= count; ++i) value = (value << 8) | p[i];
  *length = value;
  *cursor = p + 1 + count;
  return 1;
}

int zqxCryptReadPEMBlock(const char** cursor, const char* end, const char* labels,
                         unsigned char** out, int* outLength) {
  if (cursor == nullptr || *cursor == nullptr || end == nullptr || labels == nullptr || out == nullptr ||
      outLength == nullptr)
    return -1;
  if (anyLabel(labels, [](const char*, size_t length) { return length > kZQXCryptMaxPemLabel; })) return -1;
  // Text outside the blocks of the labels is passed over (RFC 7468 section
  // 2: data before the encapsulation boundaries is permitted): explanatory
  // text, a byte-order mark, blocks of other labels.
  Boundary open;
  const char* from = *cursor;
  do {
    if (!nextBoundary(from, end, &open)) return -1;
    from = open.after;
  } while (!open.namesOneOf(labels));
  if (!open.begin) {
    *cursor = open.after;  // an END line without its BEGIN
    return kZQXCryptPemSetAside;
  }
  Boundary close;
  if (!nextBoundary(open.after, end, &close)) {
    *cursor = end;  // no END line at all
    return kZQXCryptPemSetAside;
  }
  if (close.begin) {
    *cursor = close.at;  // no END before the next BEGIN: reading goes on there
    return kZQXCryptPemSetAside;
  }
  *cursor = close.after;
  // The END line names the BEGIN line's label (RFC 7468 section 2); the
  // base64 between them is the block's only content (section 3: no headers).
  if (!close.names(open.label, open.labelLength)) return kZQXCryptPemSetAside;
  const char* body = open.after;
  while (body < close.at && isSpace(*body)) ++body;
  if (body == close.at) return kZQXCryptPemSetAside;
  ZQXCryptBlob blob{0, nullptr};
  if (ZQXCrypt_Decode(body, static_cast<int>(close.at - body), &blob, nullptr) != 0) return kZQXCryptPemSetAside;
  if (blob.length == 0) {
    ZQXCrypt_FreeBlob(&blob);
    return kZQXCryptPemSetAside;
  }
  *out = blob.bytes;
  *outLength = blob.length;
  return 0;
}
