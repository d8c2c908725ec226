// Base64 (RFC 4648, standard alphabet), hex bytes and JSON text unescaping.
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/JsonText.h"
#include "runtime/Tool.h"

namespace brix::rt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each base64 character, -1 for every other byte.
constexpr auto kValues = [] {
  struct Table {
    signed char v[256];
  } t{};
  for (int i = 0; i < 256; ++i) t.v[i] = -1;
  for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}();

int base64Value(unsigned char c) { return kValues.v[c]; }

// The character at p, with "%2B", "%2F" and "%3D" read as '+', '/' and '=';
// `used` tells how many input characters it took.
unsigned char escapedChar(const char* p, int& used) {
  if (p[0] == '%' && p[1] != '\0' && p[2] != '\0') {
    used = 3;
    if (p[1] == '2' && p[2] == 'B') return '+';
    if (p[1] == '2' && p[2] == 'F') return '/';
    if (p[1] == '3' && p[2] == 'D') return '=';
  }
  used = 1;
  return static_cast<unsigned char>(p[0]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

Text blockOf(const std::string& bytes) {
  Text out = allocateBuffer(bytes.size() + 1);
  if (out != nullptr && !bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

std::size_t base64EncodeInto(const unsigned char* in, std::size_t len, char* out) {
  char* o = out;
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (len - i == 1) {
    const unsigned v = in[i] << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (len - i == 2) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  return static_cast<std::size_t>(o - out);
}

Text base64Encode(const char* input) {
  if (input == nullptr) {
    logNullParameter("input", kToolSource, __LINE__);
    return nullptr;
  }
  const std::size_t len = std::strlen(input);
  Text out = allocateBuffer(base64EncodedSize(len) + 1);
  if (out == nullptr) return nullptr;
  base64EncodeInto(reinterpret_cast<const unsigned char*>(input), len, out.get());
  return out;
}

Text decodeEscapedBase64(const char* text) {
  if (text == nullptr) return nullptr;
  // One pass: the escapes are read as the characters they stand for, and
  // decoding stops at the first character outside the alphabet.
  Text out = allocateBuffer(std::strlen(text) / 4 * 3 + 3);
  if (out == nullptr) return nullptr;
  auto* o = reinterpret_cast<unsigned char*>(out.get());
  unsigned acc = 0;
  int have = 0;
  const char* p = text;
  for (;;) {
    if (have == 0) {
      // Whole groups of plain characters ('%' and NUL are outside the table).
      const auto* q = reinterpret_cast<const unsigned char*>(p);
      int a, b, c, d;
      if ((a = base64Value(q[0])) >= 0 && (b = base64Value(q[1])) >= 0 && (c = base64Value(q[2])) >= 0 &&
          (d = base64Value(q[3])) >= 0) {
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
        p += 4;
        continue;
      }
    }
    int used;
    const int v = base64Value(escapedChar(p, used));
    if (v < 0) break;
    p += used;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      *o++ = static_cast<unsigned char>(acc >> 16);
      *o++ = static_cast<unsigned char>(acc >> 8);
      *o++ = static_cast<unsigned char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 2) {
    *o++ = static_cast<unsigned char>(acc >> 4);
  } else if (have == 3) {
    *o++ = static_cast<unsigned char>(acc >> 10);
    *o++ = static_cast<unsigned char>(acc >> 2);
  }
  return out;
}

Text hexToBytes(const char* input) {
  if (input == nullptr) {
    logNullParameter("input", kToolSource, __LINE__);
    return nullptr;
  }
  const std::size_t len = std::strlen(input);
  std::string out;
  out.reserve(len / 2);
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    out.push_back(static_cast<char>((hexValue(input[i]) << 4) | hexValue(input[i + 1])));
  }
  return blockOf(out);
}

std::size_t unescapeJsonTextInto(std::string_view in, char* out) {
  // Every escape begins with the one backslash it holds, so no two can
  // overlap and none is made by decoding another: one pass from the left
  // decodes exactly what replacing them one kind after the other would.
  // The values are request values (PINs among them), so they are decoded
  // straight into the block given, with no copies left behind.
  static const struct {
    std::string_view from;
    char to;
  } kEscapes[] = {
      {"\\r", '\r'},       {"\\n", '\n'},       {"\\t", '\t'},      {"\\u000f", '\x0f'},
      {"\\u000e", '\x0e'}, {"\\u001b", '\x1b'}, {"\\\"", '"'},
  };
  char* o = out;
  for (std::size_t i = 0; i < in.size();) {
    bool decoded = false;
    if (in[i] == '\\') {
      for (const auto& e : kEscapes) {
        if (in.compare(i, e.from.size(), e.from) == 0) {
          *o++ = e.to;
          i += e.from.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) *o++ = in[i++];
  }
  *o = '\0';
  return static_cast<std::size_t>(o - out);
}

Text unescapeJsonText(const char* inputData) {
  if (inputData == nullptr) {
    logNullParameter("inputData", kToolSource, __LINE__);
    return nullptr;
  }
  const std::string_view in(inputData);
  Text out = allocateBuffer(in.size() + 1);
  if (out == nullptr) return nullptr;
  unescapeJsonTextInto(in, out.get());
  return out;
}

}  // namespace brix::rt
