// Decrypting an encrypted PKCS#8 made with the openssl command line: the
// right password, a wrong one, and a wrong one that gets past the padding.
#include "crypto/ZQXCryptKeys.h"
#include "tests/testkit/NearMissPassword.h"
#include "tests/unit/crypto_codec/CodecFixtures.h"

namespace {
using codec_test::decodeFixture;
using codec_test::Handle;
using codec_test::readFixture;

int decryptWith(ZQXCryptHandle* encrypted, const char* password) {
  ZQXCryptHandle* out = nullptr;
  int rc = ZQXCrypt_PKCS8Decrypt(encrypted, password, nullptr, &out);
  Handle info(out);
  if (rc == 0) {
    EXPECT_NE(info, nullptr);
  } else {
    EXPECT_EQ(info, nullptr);
  }
  return rc;
}

TEST(PKCS8Password, EveryWrongPasswordIsReportedAsOne) {
  const std::string nearMiss = brix::testkit::wrongPasswordPastThePadding(readFixture("rsa-p8enc.der"));
  ASSERT_FALSE(nearMiss.empty());
  Handle encrypted = decodeFixture("rsa-p8enc.der", ZQX_TYPE_ENCRYPTED_KEY);
  ASSERT_NE(encrypted, nullptr);
  struct Case {
    const char* password;
    int expected;
  } cases[] = {{"fixture-pass", 0}, {"wrong", 5064}, {nearMiss.c_str(), 5064}, {"", 5064}};
  for (const Case& c : cases) EXPECT_EQ(decryptWith(encrypted.get(), c.password), c.expected) << '"' << c.password << '"';
}

}  // namespace
