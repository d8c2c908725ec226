// Base64 (RFC 4648, standard alphabet), hex bytes and JSON text unescaping.
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/Tool.h"

namespace brix::rt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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

Text base64Encode(const char* input) {
  if (input == nullptr) {
    logNullParameter("input", kToolSource, __LINE__);
    return nullptr;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  const std::size_t len = std::strlen(input);
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (len - i == 1) {
    const unsigned v = in[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (len - i == 2) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return blockOf(out);
}

Text decodeEscapedBase64(const char* text) {
  if (text == nullptr) return nullptr;
  Text plain = replaceString(text, "%2B", "+");
  if (plain != nullptr) plain = replaceString(plain.get(), "%2F", "/");
  if (plain != nullptr) plain = replaceString(plain.get(), "%3D", "=");
  if (plain == nullptr) return nullptr;

  std::string out;
  unsigned acc = 0;
  int have = 0;
  for (const char* p = plain.get(); base64Value(*p) >= 0; ++p) {
    acc = (acc << 6) | static_cast<unsigned>(base64Value(*p));
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
  }
  if (have == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (have == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return blockOf(out);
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

Text unescapeJsonText(const char* inputData) {
  if (inputData == nullptr) {
    logNullParameter("inputData", kToolSource, __LINE__);
    return nullptr;
  }
  static const struct {
    const char* from;
    const char* to;
  } kSteps[] = {
      {"\\r", "\r"},       {"\\n", "\n"},       {"\\t", "\t"},      {"\\u000f", "\x0f"},
      {"\\u000e", "\x0e"}, {"\\u001b", "\x1b"}, {"\\\"", "\""},
  };
  Text out = duplicateString(inputData);
  for (const auto& step : kSteps) {
    if (out == nullptr) return nullptr;
    out = replaceString(out.get(), step.from, step.to);
  }
  return out;
}

}  // namespace brix::rt
