// Filter texts over subject, issuer and serial numbers; the name and
// general-name builder texts.

#include "crypto/ZQXCryptCertFields.h"
#include "crypto/openssl_modify_names.h"

#include "tests/unit/crypto_codec/CodecFixtures.h"

#include <openssl/objects.h>
#include <cstring>
#include <openssl/x509v3.h>

using namespace codec_test;

TEST(NameFilter, SubjectAndSerialLines) {
  // printable.der: C=TW, O=Bank of Examples, OU=Retail, CN=Test; serial 0A 1B.
  Handle printable = decodeFixture("printable.der", 1);
  Handle utf8 = decodeFixture("utf8.der", 1);  // serial 00 A1 B2, Email=wang@example.test
  auto* p = static_cast<X509*>(printable->object);
  auto* u = static_cast<X509*>(utf8->object);
  const std::string longLine(1024, 'A');
  struct Case {
    X509* cert;
    const char* filter;
    int flags;
    int result;
  } cases[] = {
      {p, "", 0, 0},
      {p, "CN=Test\nSN=0A1B;ff", 0, 0},
      {p, "SN=A1B", 0, 0},  // three digits: the first byte from one digit
      {p, "SN= ff ; 0a1b ", 0, 0},
      {p, "SN!=0A1B;ff", 0, 1},
      {p, "SN!=ff", 0, 0},
      {p, "SN=0A1C", 0, 1},
      {p, "SN=0A-1B;0A1B", 0, 0},  // an unusable item matches nothing
      {p, "SN=", 0, 1},
      {p, "=Test", 0, -1},
      {p, "CN=Test\n\nO=Bank of Examples", 0, -1},
      {p, "CN", 0, -1},
      {p, "NoSuchAttribute=1", 0, -1},
      {p, longLine.c_str(), 0, -1},
      {p, "CN=Test\n", 0, 0},
      {p, "  CN  =  Test \r", 0, 0},
      {p, "CN=Tes", 0, 1},
      {p, "O=Bank", 0, 1},
      {p, "O=Bank", 0x80000, 0},
      {p, "O=", 0x80000, 0},
      {p, "commonName=Test\n2.5.4.11=Retail", 0, 0},
      {p, "E=test@example.test", 0, 1},
      {u, "E=wang@example.test", 0, 0},
      {u, "Email=wang@example.test", 0, 0},
      {u, "emailAddress=wang", 0x80000, 0},
      {u, "SN=00A1B2", 0, 0},
      {u, "SN=A1B2", 0, 1},  // the DER content keeps its leading zero
  };
  for (const Case& c : cases) EXPECT_EQ(zqx_check_subject(c.cert, c.filter, c.flags), c.result) << c.filter;

  EXPECT_EQ(zqx_check_issuer(p, "CN=Brix Root\nO=Brix Test CA", 0), 0);
  EXPECT_EQ(zqx_check_issuer(p, "CN=Test", 0), 1);
  EXPECT_EQ(zqx_check_issuer(p, "SN=0A1B", 0), 0);  // the certificate's own serial number

  EXPECT_EQ(ZQXCrypt_ValidateCertificate(printable.get(), "CN=Test\nSN=0A1B", -1), 0);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(printable.get(), "CN=Other", -1), 5014);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(printable.get(), "=Test", -1), 5014);
  EXPECT_EQ(ZQXCrypt_ValidateCertificateEx(printable.get(), "O=Bank", "CN=Brix", 0x80000), 0);
  EXPECT_EQ(ZQXCrypt_ValidateCertificateEx(printable.get(), "O=Bank", nullptr, 0), 5014);
  EXPECT_EQ(ZQXCrypt_ValidateCertificateEx(printable.get(), nullptr, "CN=Brix Root", 0x10), 0);
  EXPECT_EQ(ZQXCrypt_ValidateCertificateEx(printable.get(), nullptr, "CN=Brix", 0), 5014);
}

TEST(NameFilter, HexToBin) {
  struct Case {
    const char* text;
    size_t capacity;
    int rc;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"0A1B", 8, 0, {0x0A, 0x1B}},
      {" a1b ", 8, 0, {0x0A, 0x1B}},
      {"zz", 8, 0, {static_cast<unsigned char>((35 * 16 + 35) & 0xFF)}},
      {"", 8, 0, {}},
      {"   ", 8, 0, {}},
      {"0A1B2C", 2, -1, {}},
      {"0A-B", 8, -1, {}},
  };
  for (const Case& c : cases) {
    unsigned char out[16];
    size_t n = c.capacity;
    ASSERT_EQ(zqx_hex_to_bin(c.text, strlen(c.text), out, &n), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.bytes) << c.text;
    }
  }
}

TEST(NameBuilder, Lines) {
  X509_NAME* name = zqx_str_to_X509_NAME("C=TW\n O = Bank \t\nE=a@example.test\nDN=q1\n2.5.4.3=Name");
  ASSERT_NE(name, nullptr);
  char line[256];
  X509_NAME_oneline(name, line, sizeof line);
  EXPECT_STREQ(line, "/C=TW/O=Bank/emailAddress=a@example.test/dnQualifier=q1/CN=Name");
  EXPECT_EQ(X509_NAME_entry_count(name), 5);
  X509_NAME_free(name);

  name = zqx_str_to_X509_NAME("");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(name), 0);
  X509_NAME_free(name);

  for (const char* bad : {"=x", "C=TW\nNoSuch=1", "C=TW\n\nO=x", "CTW"})
    EXPECT_EQ(zqx_str_to_X509_NAME(bad), nullptr) << bad;
  std::string longLine = "CN=" + std::string(1021, 'a');
  EXPECT_EQ(zqx_str_to_X509_NAME(longLine.c_str()), nullptr);
}

TEST(NameBuilder, GeneralNames) {
  GENERAL_NAMES* names = zqx_str_to_GENERAL_NAMES("DNS=www.example.test\tIP Address=10.0.0.1");
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_DNS);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(ip->type, GEN_IPADD);
  ASSERT_EQ(ASN1_STRING_length(ip->d.iPAddress), 4);
  const unsigned char* b = ASN1_STRING_get0_data(ip->d.iPAddress);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 4), (std::vector<unsigned char>{10, 0, 0, 1}));
  GENERAL_NAMES_free(names);

  names = zqx_str_to_GENERAL_NAMES(
      "URI=https://x.test/\tE=a@x.test\tEmail=b@x.test\tDirName=C=TW\nCN=Dir\tRegistered ID=1.2.3.4\tmsUPN=u@x.test");
  ASSERT_NE(names, nullptr);
  int types[] = {GEN_URI, GEN_EMAIL, GEN_EMAIL, GEN_DIRNAME, GEN_RID, GEN_OTHERNAME};
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sk_GENERAL_NAME_value(names, i)->type, types[i]) << i;
  const GENERAL_NAME* upn = sk_GENERAL_NAME_value(names, 5);
  EXPECT_EQ(OBJ_obj2nid(upn->d.otherName->type_id), NID_ms_upn);
  EXPECT_EQ(upn->d.otherName->value->type, V_ASN1_UTF8STRING);
  char line[128];
  X509_NAME_oneline(sk_GENERAL_NAME_value(names, 3)->d.directoryName, line, sizeof line);
  EXPECT_STREQ(line, "/C=TW/CN=Dir");
  GENERAL_NAMES_free(names);

  for (const char* bad : {"DNS=a\tX400Name=x", "othername=x", "EdiPartyName=x", "Registered ID=not an oid",
                          "DirName=NoSuch=1", "=x", "DNS"})
    EXPECT_EQ(zqx_str_to_GENERAL_NAMES(bad), nullptr) << bad;
  names = zqx_str_to_GENERAL_NAMES("");
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 0);
  GENERAL_NAMES_free(names);
}
