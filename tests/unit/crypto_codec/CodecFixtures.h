/*
 * Gives the codec tests one way to find and read fixture files and to own what the library
 * returns. Handles are freed with ZQXCrypt_FreeHandle, texts with ZQXCrypt_Free and blobs with
 * ZQXCrypt_FreeBlob when their owner leaves scope. decodeFixture joins the two halves: it reads a
 * file's bytes and hands them to ZQXCrypt_DecodeObject, so a missing file shows up first as a
 * failed read and then as a failed decode.
 */
#pragma once
// Shared helpers of the codec tests: fixture files and owners of the
// library's handles, blobs and texts.

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace codec_test {

inline std::string fixturePath(const std::string& name) {
  // BRIX_CODEC_FIXTURES overrides the directory. Otherwise the path is relative to the working
  // directory.
  const char* dir = std::getenv("BRIX_CODEC_FIXTURES");
  return std::string(dir != nullptr ? dir : "tests/data/crypto_codec") + "/" + name;
}

inline std::vector<unsigned char> readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  // A missing file is reported but not fatal; the returned vector is then empty.
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string readText(const std::string& name) {
  auto bytes = readFixture(name);
  return std::string(bytes.begin(), bytes.end());
}

struct HandleDeleter {
  void operator()(ZQXCryptHandle* h) const { ZQXCrypt_FreeHandle(h); }
};
using Handle = std::unique_ptr<ZQXCryptHandle, HandleDeleter>;

struct TextDeleter {
  void operator()(char* p) const { ZQXCrypt_Free(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// A blob that frees its library buffer.
struct Blob {
  ZQXCryptBlob b{0, nullptr};
  ~Blob() { ZQXCrypt_FreeBlob(&b); }
  std::vector<unsigned char> bytes() const {
    return b.bytes != nullptr ? std::vector<unsigned char>(b.bytes, b.bytes + b.length) : std::vector<unsigned char>();
  }
  std::string text() const { return b.bytes != nullptr ? std::string(reinterpret_cast<char*>(b.bytes), b.length) : ""; }
};

// Decodes a fixture file as the given type (DER, or text with 0x2000).
inline Handle decodeFixture(const std::string& name, uint32_t type, uint32_t flags = 0, const char* password = nullptr) {
  auto bytes = readFixture(name);
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_DecodeObject(&h, type, bytes.data(), static_cast<int>(bytes.size()), flags, password);
  EXPECT_EQ(rc, 0) << "decoding " << name;
  return Handle(h);
}

inline std::string hex(const std::vector<unsigned char>& bytes) {
  // Upper-case digits, two per byte, high nibble first: bytes 0x0A 0x1B give "0A1B".
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace codec_test
