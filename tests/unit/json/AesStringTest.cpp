// SHA-512 hex and the "LumacrestAESCBC" strings, with the openssl command
// line as the oracle.
#include "runtime/AES.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/AsciiCase.h"
#include "tests/unit/json/OpensslCli.h"

namespace brix::rt {
namespace {

using test::Bytes;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs "openssl dgst -sha512 -r", whose output is the hex digest, a space, then a name. The
// function keeps the text before the first space and upper-cases it to match sha512Hex's case.
std::string opensslSha512(const std::string& text) {
  const Bytes out = test::runOpenssl({"dgst", "-sha512", "-r"}, bytesOf(text));
  std::string hex(out.begin(), out.end());
  hex = hex.substr(0, hex.find(' '));
  for (char& c : hex) c = asciiUpper(c);
  return hex;
}

TEST(Sha512Hex, MatchesFipsVectorAndOpenssl) {
  // FIPS 180-4 example "abc".
  EXPECT_STREQ(sha512Hex("abc").get(),
               "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
               "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F");
  // The inputs are the empty string, a plain ASCII string, 1000 repeated characters and non-ASCII
  // bytes. Each digest must be 128 hex characters, two per byte of the 64-byte SHA-512 digest.
  for (const std::string& text :
       {std::string(), std::string("BrixLumacrest.exeBrixMonitor"), std::string(1000, 'a'),
        std::string("\xE4\xB8\xAD\xE6\x96\x87 text")}) {
    Text hex = sha512Hex(text.c_str());
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(std::strlen(hex.get()), 128u);
    EXPECT_EQ(hex.get(), opensslSha512(text));
  }
  EXPECT_EQ(sha512Hex(nullptr), nullptr);
}

// Each test sets a fresh random 32-byte key and 16-byte IV as the run key. opensslEncrypt
// enciphers with the same pair as AES-256-CBC, applying openssl's block padding unless pad is
// false, in which case the input must already be whole blocks.
class AesString : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = test::randomData(32);
    iv_ = test::randomData(16);
    setAESRunKey(key_.data(), iv_.data());
  }
  Bytes opensslEncrypt(const Bytes& plain, bool pad = true) {
    std::vector<std::string> args = {"enc", "-e", "-aes-256-cbc", "-K", test::toHex(key_),
                                     "-iv", test::toHex(iv_)};
    if (!pad) args.push_back("-nopad");
    return test::runOpenssl(args, plain);
  }
  Text decrypt(const Bytes& cipher) {
    return decryptAESString(cipher.data(), cipher.size(), key_.data(), iv_.data());
  }
  Bytes key_, iv_;
};

// The enciphered plaintext is kAesStringPrefix, the text and a terminating NUL, padded to whole
// 16-byte blocks; the cases fix the prefix at 15 bytes. For example, 15 + 16 + 1 = 32 bytes is
// already whole, so padding adds a full block and the result is 48; 15 + 100 + 1 = 116 pads to
// 128.
TEST_F(AesString, CiphertextIsThePrefixedTextAsOpensslEnciphersIt) {
  const struct {
    std::string text;
    std::size_t cipherLen;
  } cases[] = {{"", 32}, {"0123456789ABCDEF", 48}, {"abcdefghijklmno", 32}, {"x", 32},
               {std::string(100, 'v'), 128}, {"\xE4\xB8\xAD\xE6\x96\x87", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t len = 0;
    Text cipher = encryptAESString(c.text.c_str(), &len);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(len, c.cipherLen);
    EXPECT_EQ(len, aesStringCipherLength(c.text.size()));
    Bytes plain = bytesOf(std::string(kAesStringPrefix) + c.text);
    plain.push_back(0);
    const Bytes expected = opensslEncrypt(plain);
    const auto* p = reinterpret_cast<const uint8_t*>(cipher.get());
    EXPECT_EQ(test::toHex(Bytes(p, p + len)), test::toHex(expected));
    // And back, without the prefix.
    Text back = decrypt(expected);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back.get(), c.text);
  }
}

// Decrypting text that lacks the prefix returns the text unchanged, even though openssl enciphered
// it without a trailing NUL.
TEST_F(AesString, PlaintextWithoutPrefixComesBackAsItIs) {
  const Text back = decrypt(opensslEncrypt(bytesOf("hello")));
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back.get(), "hello");
  // Several blocks, no prefix.
  const std::string text(40, 'q');
  const Text longer = decrypt(opensslEncrypt(bytesOf(text)));
  ASSERT_NE(longer, nullptr);
  EXPECT_EQ(longer.get(), text);
}

// Padding is accepted only when the last byte n is at most 16 and the last n bytes all equal n. 17
// and 255 are too large, and "2, 3, 3" claims three bytes but one of them differs. A block of
// sixteen 16s removes the whole block. A last byte of 0 removes nothing, and the returned string
// still ends at that NUL, leaving 15 'a's.
TEST_F(AesString, BadPaddingOrLengthGivesNull) {
  // Last blocks made with -nopad, so their padding bytes are what the case says.
  const struct {
    const char* name;
    Bytes lastBlock;
    bool ok;
    std::size_t keep;
  } cases[] = {
      {"last byte 17", Bytes(15, 'a') + Bytes{17}, false, 0},
      {"last byte 255", Bytes(15, 'a') + Bytes{255}, false, 0},
      {"unequal padding", Bytes(13, 'a') + Bytes{2, 3, 3}, false, 0},
      {"full padding block", Bytes(16, 16), true, 0},
      {"one padding byte", Bytes(15, 'a') + Bytes{1}, true, 15},
      // A last byte of 0 removes nothing.
      {"last byte 0", Bytes(15, 'a') + Bytes{0}, true, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = bytesOf("0123456789abcdef") + c.lastBlock;
    const Text out = decrypt(opensslEncrypt(plain, false));
    if (!c.ok) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out.get()), std::string("0123456789abcdef") + std::string(c.keep, 'a'));
  }
  // Not a whole number of blocks, or nothing at all.
  Bytes good = opensslEncrypt(bytesOf("some text"));
  // Dropping one byte leaves a length that is not a multiple of 16, which must be refused.
  good.pop_back();
  EXPECT_EQ(decrypt(good), nullptr);
  // A length of zero is refused even with a valid buffer.
  EXPECT_EQ(decryptAESString(good.data(), 0, key_.data(), iv_.data()), nullptr);
  // Missing arguments.
  EXPECT_EQ(decryptAESString(nullptr, 16, key_.data(), iv_.data()), nullptr);
  EXPECT_EQ(decryptAESString(good.data(), 16, nullptr, iv_.data()), nullptr);
  EXPECT_EQ(decryptAESString(good.data(), 16, key_.data(), nullptr), nullptr);
  EXPECT_EQ(encryptAESString(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace brix::rt

