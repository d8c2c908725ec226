// PKCS#12 contents as handles and the component's text functions, over the
// codec fixtures made with the openssl command line.
#include <cstring>

#include <openssl/cms.h>

#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQXCryptP12.h"
#include "tests/unit/crypto_codec/CodecFixtures.h"

namespace {
using codec_test::decodeFixture;
using codec_test::Handle;
using codec_test::readText;
using codec_test::Text;

constexpr char kPassword[] = "fixture-pass";

Handle unpacked() {
  Handle p12 = decodeFixture("p12.p12", ZQX_TYPE_PKCS12);
  EXPECT_EQ(ZQXCrypt_P12Unpack(p12.get(), kPassword), 0);
  return p12;
}

TEST(P12Contents, GettersBeforeUnpackingAndAtTheBounds) {
  Handle p12 = decodeFixture("p12.p12", ZQX_TYPE_PKCS12);
  int count = -1;
  ZQXCryptHandle* out = nullptr;
  // Before any unpack, both getters return 5100: the count getter and the indexed getter alike,
  // even at index 0, which is a valid index once the file is unpacked.
  EXPECT_EQ(ZQXCrypt_P12GetPrivateKeyCount(p12.get(), nullptr, &count), 5100);
  EXPECT_EQ(ZQXCrypt_P12GetUserCertificate(p12.get(), 0, nullptr, &out), 5100);

  ASSERT_EQ(ZQXCrypt_P12Unpack(p12.get(), kPassword), 0);
  // The three count getters go in one table through a single function-pointer type, which works
  // because they share the (handle, void*, int*) signature; the fixture holds one of each.
  struct Case {
    int (*count)(ZQXCryptHandle*, void*, int*);
    int expected;
  } counts[] = {{ZQXCrypt_P12GetPrivateKeyCount, 1},
                {ZQXCrypt_P12GetCACertificateCount, 1},
                {ZQXCrypt_P12GetUserCertificateCount, 1}};
  for (const Case& c : counts) {
    ASSERT_EQ(c.count(p12.get(), nullptr, &count), 0);
    EXPECT_EQ(count, c.expected);
  }
  // With one key and one CA certificate, index 1 is the first past the end and gives 5101, while a
  // negative index gives a code of its own per getter: 5094 for the key and 5095 for the user
  // certificate.
  EXPECT_EQ(ZQXCrypt_P12GetPrivateKey(p12.get(), 1, nullptr, &out), 5101);
  EXPECT_EQ(ZQXCrypt_P12GetCACertificate(p12.get(), 1, nullptr, &out), 5101);
  EXPECT_EQ(ZQXCrypt_P12GetPrivateKey(p12.get(), -1, nullptr, &out), 5094);
  EXPECT_EQ(ZQXCrypt_P12GetUserCertificate(p12.get(), -1, nullptr, &out), 5095);
  // No failing getter above wrote to out, so it still holds the nullptr it started with.
  EXPECT_EQ(out, nullptr);
}

TEST(P12Contents, HandlesOutliveTheFile) {
  Handle p12 = unpacked();
  ZQXCryptHandle* key = nullptr;
  ZQXCryptHandle* cert = nullptr;
  ASSERT_EQ(ZQXCrypt_P12GetPrivateKey(p12.get(), 0, nullptr, &key), 0);
  ASSERT_EQ(ZQXCrypt_P12GetUserCertificate(p12.get(), 0, nullptr, &cert), 0);
  // The returned handles are taken into Handle objects before the file is released, so the key and
  // the certificate are held apart from p12.
  Handle ownedKey(key), ownedCert(cert);
  // The file is released first on purpose: every read below goes through key and cert alone.
  p12.reset();
  EXPECT_EQ(key->type, ZQX_TYPE_PRIVATE_KEY);
  // X509_check_private_key returns 1 only when the key matches the certificate's public key, so
  // both objects are whole and still belong together.
  EXPECT_EQ(X509_check_private_key(static_cast<X509*>(cert->object), static_cast<EVP_PKEY*>(key->object)), 1);
}

TEST(P12Contents, WrongPasswordKeepsThePreviousContents) {
  Handle p12 = unpacked();
  // This is the address of the unpacked record; a failed unpack must leave this same pointer in
  // place, not a fresh one or a cleared one.
  void* before = p12->contents;
  EXPECT_EQ(ZQXCrypt_P12Unpack(p12.get(), "wrong"), 5071);
  EXPECT_EQ(p12->contents, before);
  int count = 0;
  EXPECT_EQ(ZQXCrypt_P12GetPrivateKeyCount(p12.get(), nullptr, &count), 0);
  EXPECT_EQ(count, 1);
  // Unpacking again replaces the record.
  EXPECT_EQ(ZQXCrypt_P12Unpack(p12.get(), kPassword), 0);
  // An empty text is no password, which this file does not have.
  EXPECT_EQ(ZQXCrypt_P12Unpack(p12.get(), ""), 5071);
}

TEST(P12Contents, RefusesAnotherKindOfHandle) {
  Handle cert = decodeFixture("plain.der", ZQX_TYPE_CERT);
  EXPECT_EQ(ZQXCrypt_P12Unpack(cert.get(), kPassword), 5006);
  EXPECT_EQ(ZQXCrypt_P12Unpack(nullptr, kPassword), 5005);
}

// Recipients of the base64 EnvelopedData a text function returned.
int recipientsOf(const char* base64) {
  // The blob starts empty, so ZQXCrypt_FreeBlob below is given a zeroed blob if decoding writes
  // nothing.
  ZQXCryptBlob der{0, nullptr};
  EXPECT_EQ(ZQXCrypt_Decode(base64, static_cast<int>(std::strlen(base64)), &der, nullptr), 0);
  // d2i_CMS_ContentInfo moves the pointer it is given past what it read, so a copy is passed and
  // der.bytes stays intact for the free.
  const unsigned char* p = der.bytes;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, der.length);
  // A value of -1 marks DER that is not a CMS ContentInfo, which no case expects.
  int count = cms != nullptr ? sk_CMS_RecipientInfo_num(CMS_get0_RecipientInfos(cms)) : -1;
  CMS_ContentInfo_free(cms);
  ZQXCrypt_FreeBlob(&der);
  return count;
}

TEST(CertTextEncrypt, RecipientTexts) {
  std::string plain = readText("plain.pem");
  std::string ca = readText("ca.pem");
  std::string bare;
  // Builds bare from every line that does not begin with five dashes: the BEGIN and END lines go,
  // and the base64 body stays with one newline per line. Each step moves past the newline, or to
  // the end when no newline is left.
  for (std::size_t at = 0; at < plain.size();) {
    std::size_t end = plain.find('\n', at);
    std::string line = plain.substr(at, end - at);
    if (line.rfind("-----", 0) != 0) bare += line + "\n";
    at = end == std::string::npos ? plain.size() : end + 1;
  }
  // The same certificate under the other label a certificate is written
  // with (RFC 7468 section 5.1).
  const auto relabelled = [](std::string text) {
    // After "X509 " is inserted at at, the label spans 21 characters (5 for "X509 " and 16 for
    // "CERTIFICATE-----"), so the next search starts past it and the same line is not relabelled
    // twice.
    for (std::size_t at = text.find("CERTIFICATE-----"); at != std::string::npos;
         at = text.find("CERTIFICATE-----", at + 21))
      text.insert(at, "X509 ");
    return text;
  };
  // Every LF becomes a CR, which gives line ends of a CR alone.
  const auto crOnly = [](std::string text) {
    for (char& ch : text)
      if (ch == '\n') ch = '\r';
    return text;
  };
  // Keeps plain from its second line on, under a first line that lacks the BEGIN line's closing
  // dashes.
  const std::string undashedPlain = "-----BEGIN CERTIFICATE\n" + plain.substr(plain.find('\n') + 1);
  // sizeof counts the terminating NUL, so 12 bytes are enveloped ("envelope me" is 11 characters
  // plus the NUL).
  const unsigned char data[] = "envelope me";
  struct Case {
    const char* name;
    std::string text;
    int usage;
    int rc;
    int recipients;
  } cases[] = {
      {"two blocks with blank lines", plain + "\n\n" + ca + "\n", 0, 0, 2},
      {"text after the last block", plain + ca + "trailing", 0, 5040, 0},
      // Text outside the blocks before them is passed over (RFC 7468
      // section 2), but a block that cannot be read is no recipient left out.
      {"a comment before each block", "# first\n" + plain + "# second\n" + ca, 0, 0, 2},
      {"a block without its END line after one", plain + ca.substr(0, ca.size() / 2), 0, 5040, 0},
      {"an END line alone between blocks", plain + "-----END CERTIFICATE-----\n" + ca, 0, 5040, 0},
      {"an X509 CERTIFICATE block before a CERTIFICATE block", relabelled(ca) + plain, 0, 0, 2},
      {"a CERTIFICATE block before an X509 CERTIFICATE block", plain + relabelled(ca), 0, 0, 2},
      {"an X509 CERTIFICATE block closed by a CERTIFICATE END line",
       relabelled(plain).replace(relabelled(plain).rfind("X509 "), 5, "") + ca, 0, 5040, 0},
      {"lines ended by CR", crOnly(plain + ca), 0, 0, 2},
      // A BEGIN line that lacks its closing dashes is no boundary: the block's
      // END line stands alone, and the recipient is not left out. (A first
      // block that cannot be read leaves the text to be read as one bare
      // certificate, which it is not.)
      {"a BEGIN line without its closing dashes", undashedPlain + ca, 0, 5008, 0},
      {"CR line ends, a BEGIN line without its closing dashes", crOnly(undashedPlain + ca), 0, 5008, 0},
      {"after a block, a BEGIN line without its closing dashes", ca + crOnly(undashedPlain), 0, 5040, 0},
      {"CR line ends, a BEGIN line without its closing dashes right before a block",
       crOnly(plain + "-----BEGIN CERTIFICATE\n" + ca), 0, 0, 2},
      {"one bare base64 certificate", bare, 0, 0, 1},
      {"keyEncipherment lacking", ca, 0x20, 5017, 0},
      {"no key-usage extension accepts any use", plain, 0x20, 0, 1},
  };
  for (const Case& c : cases) {
    char* out = nullptr;
    // Every case passes the same data and the same 5 and 0 arguments; only the text and the usage
    // vary, with 0x20 in the cases whose names speak of keyEncipherment.
    EXPECT_EQ(ZQXCrypt_CertTextEncrypt(c.text.c_str(), data, sizeof data, 5, c.usage, 0, &out), c.rc) << c.name;
    Text owned(out);
    // On success, each certificate in the text must appear as one recipient of the envelope; on
    // failure, no text may be returned.
    if (c.rc == 0) {
      EXPECT_NE(out, nullptr) << c.name;
      if (out != nullptr) {
        EXPECT_EQ(recipientsOf(out), c.recipients) << c.name;
      }
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
    }
  }
}

TEST(TextFunctions, NullTextsAndReadings) {
  char* out = nullptr;
  // A null text gives 5005 from every text function, and so does the encrypt call given an empty
  // text with null data and a null out.
  EXPECT_EQ(ZQXCrypt_CertTextGetExtension(nullptr, 7, &out), 5005);
  EXPECT_EQ(ZQXCrypt_CertTextGetSignatureAlgorithm(nullptr, nullptr, &out), 5005);
  EXPECT_EQ(ZQXCrypt_SignatureTextGetAlgorithm(nullptr, nullptr, 0, &out), 5005);
  EXPECT_EQ(ZQXCrypt_CertTextEncrypt("", nullptr, 0, 5, 0, 0, nullptr), 5005);
  std::string printable = readText("printable.pem");
  // In this fixture, extension 7 reads as "192" and the signature algorithm as "RSA-SHA256".
  ASSERT_EQ(ZQXCrypt_CertTextGetExtension(printable.c_str(), 7, &out), 0);
  EXPECT_STREQ(Text(out).get(), "192");
  ASSERT_EQ(ZQXCrypt_CertTextGetSignatureAlgorithm(printable.c_str(), nullptr, &out), 0);
  EXPECT_STREQ(Text(out).get(), "RSA-SHA256");
}

}  // namespace
