// The output rule, as a table over functions that fill a blob: a library
// buffer of exactly the result's size (text with one uncounted zero byte), a
// caller buffer that fits, and a caller buffer one byte short (5003 with the
// needed length, buffer untouched). The key-component getters keep the
// caller's length on 5003.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "tests/unit/crypto/CryptoTestKit.h"

using namespace brix::test;

namespace {

struct BlobCase {
  const char* name;
  std::function<int(ZQXCryptBlob*)> fill;
  int expectedLength;
  bool text = false;
  bool deterministic = true;       // the same bytes on every call
  bool keepsLengthOn5003 = false;  // the getters' variant of the rule
};

class BlobRule : public ::testing::TestWithParam<int> {};

std::vector<BlobCase> cases() {
  static Handle rsaPriv = privateHandle(rsaKey());
  static Handle rsaPub = publicHandle(rsaKey());
  static Handle ecPriv = privateHandle(ecKey());
  static const Bytes digest = digestOf("SHA256", bytesOf("blob rule"));
  static Bytes cipher;
  if (cipher.empty()) {
    ZQXCryptBlob c{0, nullptr};
    ZQXCrypt_PublicEncrypt(rsaPub.get(), digest.data(), 32, 0, &c);
    cipher.assign(c.bytes, c.bytes + c.length);
    ZQXCrypt_FreeBlob(&c);
  }
  return {
      {"text result", [](ZQXCryptBlob* b) { return zqxCryptBlobPut(b, "hello", 5, true); }, 5, true},
      {"HashFinal",
       [](ZQXCryptBlob* b) {
         ZQXCryptHandle* h = nullptr;
         ZQXCrypt_HashInit(&h, 6);
         ZQXCrypt_HashUpdate(h, digest.data(), 32, 0);
         int rc = ZQXCrypt_HashFinal(h, 0, b);
         if (rc != 0) ZQXCrypt_FreeHandle(h);  // stays with the caller after 5003
         return rc;
       },
       64},
      {"PureSign RSA",
       [](ZQXCryptBlob* b) { return ZQXCrypt_PureSign(rsaPriv.get(), digest.data(), 32, 4, b); }, 128},
      {"PublicEncrypt",
       [](ZQXCryptBlob* b) { return ZQXCrypt_PublicEncrypt(rsaPub.get(), digest.data(), 32, 0, b); }, 128,
       false, false},
      {"PrivateDecrypt",
       [](ZQXCryptBlob* b) {
         return ZQXCrypt_PrivateDecrypt(rsaPriv.get(), cipher.data(), static_cast<int>(cipher.size()), 0, b);
       },
       32},
      {"PublicDecrypt",
       [](ZQXCryptBlob* b) {
         return ZQXCrypt_PublicDecrypt(rsaPub.get(), cipher.data(), static_cast<int>(cipher.size()), 0x10, b);
       },
       128},
      {"modulus", [](ZQXCryptBlob* b) { return zqxCryptKeyGetModulus(rsaPub.get(), b); }, 128, false, true, true},
      {"EC point", [](ZQXCryptBlob* b) { return zqxCryptKeyGetECPoint(ecPriv.get(), b); }, 65, false, true, true},
      {"curve OID", [](ZQXCryptBlob* b) { return zqxCryptKeyGetCurveOID(ecPriv.get(), b); }, 10, false, true, true},
  };
}

TEST_P(BlobRule, LibraryBufferCallerBufferAndTooSmall) {
  const BlobCase c = cases().at(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(c.name);

  // Library buffer.
  OwnedBlob lib;
  ASSERT_EQ(c.fill(&lib.blob), 0);
  ASSERT_EQ(lib.blob.length, c.expectedLength);
  if (c.text) {
    EXPECT_EQ(lib.blob.bytes[c.expectedLength], 0);
  }

  // Caller buffer of exactly the needed size.
  Bytes exact(static_cast<std::size_t>(c.expectedLength) + 4, 0xEE);
  ZQXCryptBlob fits{c.expectedLength, exact.data()};
  ASSERT_EQ(c.fill(&fits), 0);
  EXPECT_EQ(fits.length, c.expectedLength);
  EXPECT_EQ(fits.bytes, exact.data());
  if (c.deterministic) {
    EXPECT_EQ(Bytes(exact.begin(), exact.begin() + c.expectedLength), lib.bytes());
  }
  EXPECT_EQ(exact[static_cast<std::size_t>(c.expectedLength)], 0xEE) << "no terminator in a caller buffer";

  // One byte short.
  Bytes shortBuf(static_cast<std::size_t>(c.expectedLength), 0xEE);
  ZQXCryptBlob small{c.expectedLength - 1, shortBuf.data()};
  EXPECT_EQ(c.fill(&small), ZQX_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.length, c.keepsLengthOn5003 ? c.expectedLength - 1 : c.expectedLength);
  EXPECT_EQ(shortBuf, Bytes(static_cast<std::size_t>(c.expectedLength), 0xEE)) << "buffer untouched";
}

INSTANTIATE_TEST_SUITE_P(Functions, BlobRule, ::testing::Range(0, 9));

}  // namespace
