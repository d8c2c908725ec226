// Certificate fields against the openssl command line: name texts in the
// X.500 key form (one RDN per line), validity texts, version, serial
// numbers and subject attributes, over a table of certificates with
// UTF8String, BMPString, T61String, multi-valued RDNs, long names, e-mail
// and serials with a leading zero byte or of 20 bytes.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/Utf16.h"
#include "tests/integration/capi/ToolRun.h"
#include "token/ZQXCAPI.h"

namespace {

using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;

// This is one subject attribute. A type carrying MBSTRING_FLAG lets OpenSSL choose and convert the
// encoding. Any other type is an ASN.1 string type whose value bytes are stored exactly as given.
struct Attr {
  const char* key;
  int type;  // MBSTRING_UTF8 / V_ASN1_BMPSTRING / V_ASN1_T61STRING ...
  std::string value;
  int set;   // -1 new RDN, 0 joins the previous RDN
};

// subjectText is the expected name text, with one RDN per line, lines joined by CRLF, and a
// multi-valued RDN joined by " + ". commonName is the expected CN alone.
struct Case {
  const char* what;
  std::vector<Attr> subject;
  const char* serialHex;
  std::u16string subjectText;
  std::u16string commonName;
};

// This builds a self-signed certificate as PEM. Subject and issuer are the same name, the serial
// comes from hex, and the validity dates are fixed. Version value 2 encodes V3.
std::string pemOf(const std::vector<Attr>& subject, const char* serialHex, EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, serialHex);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_NAME_new();
  for (const auto& a : subject) {
    if ((a.type & MBSTRING_FLAG) == 0) {  // a given string type, no length rules
      ASN1_STRING* s = ASN1_STRING_type_new(a.type);
      ASN1_STRING_set(s, a.value.data(), static_cast<int>(a.value.size()));
      // The entry is created from the raw value bytes under the fixed type, so BMP and T61 bytes
      // go in without conversion.
      X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_txt(nullptr, a.key, a.type,
                                                         reinterpret_cast<const unsigned char*>(a.value.data()),
                                                         static_cast<int>(a.value.size()));
      // Location -1 appends the entry. Set 0 opens a new RDN, and set -1 joins the RDN of the
      // previous entry, as "multi-valued" does with serialNumber.
      X509_NAME_add_entry(name, e, -1, a.set == -1 ? 0 : -1);
      X509_NAME_ENTRY_free(e);
      ASN1_STRING_free(s);
    } else {
      // A length of -1 makes OpenSSL take the value up to its terminating zero.
      X509_NAME_add_entry_by_txt(name, a.key, a.type, reinterpret_cast<const unsigned char*>(a.value.c_str()), -1, -1,
                                 a.set == -1 ? 0 : -1);
    }
  }
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  // The times are fixed in UTC so the validity texts below can be compared exactly.
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20240301000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20340301123456Z");
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The memory BIO's data has no terminating zero, so it is copied by its length.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return pem;
}

// The text is copied before ZQXCAPI_Free releases it. A null pointer yields an empty text.
std::u16string takeWide(char16_t* w) {
  std::u16string s = w != nullptr ? w : u"";
  ZQXCAPI_Free(w);
  return s;
}

TEST(CapiCertFields, NamesAndFieldsAgainstOpenssl) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  const std::string longName(200, 'n');
  // The serials cover several encoding cases. "00A1" has a leading zero byte. "7F" and "80" sit on
  // either side of the top-bit boundary. The 40-digit serial is 20 bytes long.
  const Case cases[] = {
      {"three RDNs", {{"C", MBSTRING_ASC, "TW", -1}, {"O", MBSTRING_ASC, "Bank", -1}, {"CN", MBSTRING_ASC, "Chen", -1}},
       "01", u"C=TW\r\nO=Bank\r\nCN=Chen", u"Chen"},
      {"utf8", {{"CN", MBSTRING_UTF8, "\xE9\x99\xB3\xE5\xA4\xA7\xE6\x96\x87", -1}}, "00A1", u"CN=\u9673\u5927\u6587",
       u"\u9673\u5927\u6587"},
      {"bmp", {{"CN", V_ASN1_BMPSTRING, std::string("\x96\x73\x59\x27", 4), -1}}, "7F", u"CN=\u9673\u5927", u"\u9673\u5927"},
      {"t61", {{"O", V_ASN1_T61STRING, "Caf\xE9", -1}, {"CN", V_ASN1_T61STRING, "Jose", -1}}, "80",
       u"O=Caf\u00E9\r\nCN=Jose", u"Jose"},
      {"multi-valued", {{"O", MBSTRING_ASC, "Bank", -1}, {"CN", MBSTRING_ASC, "A", -1}, {"serialNumber", MBSTRING_ASC, "X1", 0}},
       "0102030405060708090A0B0C0D0E0F1011121314", u"O=Bank\r\nCN=A + SERIALNUMBER=X1", u"A"},
      {"e-mail and long", {{"emailAddress", MBSTRING_ASC, "chen@bank.example", -1}, {"CN", V_ASN1_UTF8STRING, longName, -1}},
       "FF00", u"E=chen@bank.example\r\nCN=" + brix::utf8ToUtf16(longName), brix::utf8ToUtf16(longName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pem = pemOf(c.subject, c.serialHex, key);
    ZQXCAPIHandle* cert = nullptr;
    ASSERT_EQ(ZQXCAPI_DecodeObject(&cert, ZQXCAPI_TYPE_CERT, reinterpret_cast<const unsigned char*>(pem.data()),
                                   static_cast<int>(pem.size()), 0x2000, nullptr),
              0);
    char16_t* w = nullptr;
    ASSERT_EQ(ZQXCAPI_CertGetSubject(cert, nullptr, &w), 0);
    EXPECT_EQ(takeWide(w), c.subjectText);
    // The certificates are self-signed, so the issuer read from the PEM text must equal the
    // subject.
    ASSERT_EQ(ZQXCAPI_CertTextGetIssuer(pem.c_str(), nullptr, &w), 0);
    EXPECT_EQ(takeWide(w), c.subjectText);
    ASSERT_EQ(ZQXCAPI_CertGetSubjectCNU(cert, 0x30000, &w), 0);
    EXPECT_EQ(takeWide(w), c.commonName);

    // Serial and version against openssl.
    writeBytes(runFile("f.pem"), pem);
    const auto printed = runTool({"openssl", "x509", "-in", runFile("f.pem"), "-noout", "-serial"});
    ZQXCAPIBlob sn{0, nullptr};
    ASSERT_EQ(ZQXCAPI_CertGetSerialNumber(cert, nullptr, &sn), 0);
    std::string hex;
    for (std::uint32_t i = 0; i < sn.length; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", sn.data[i]);
      hex += two;
    }
    ZQXCAPI_FreeBlob(&sn);
    // openssl prints "serial=HEX". The text after '=' is kept and the trailing newlines are
    // stripped.
    std::string opensslHex = printed.out.substr(printed.out.find('=') + 1);
    opensslHex.erase(opensslHex.find_last_not_of("\n") + 1);
    // openssl prints the magnitude; the encoding adds 00 before a set top bit.
    if (hex.size() == opensslHex.size() + 2) {
      // For serial "80", the returned bytes give "0080" while openssl prints "80". The lengths
      // differ by 2, so the first byte must be 00.
      EXPECT_EQ(hex.substr(0, 2), "00");
    }
    // In every case, the tail of the returned hex must equal openssl's magnitude.
    EXPECT_EQ(hex.substr(hex.size() - opensslHex.size()), opensslHex);
    char version[3];
    ASSERT_EQ(ZQXCAPI_CertGetVersion(cert, nullptr, version), 0);
    EXPECT_STREQ(version, "V3");
    // This holds 19 characters, as in "20240301000000+0000", plus the terminating zero.
    char when[20];
    ASSERT_EQ(ZQXCAPI_CertGetNotBefore(cert, 0, when), 0);
    // Flag 0 gives UTC with the offset "+0000".
    EXPECT_STREQ(when, "20240301000000+0000");
    ASSERT_EQ(ZQXCAPI_CertTextGetNotAfter(pem.c_str(), 0, when), 0);
    EXPECT_STREQ(when, "20340301123456+0000");
    ZQXCAPI_FreeHandle(cert);
  }
  EVP_PKEY_free(key);
}

TEST(CapiCertFields, LocalTimesFlagsAndErrors) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  const std::string pem = pemOf({{"CN", MBSTRING_ASC, "Chen", -1}, {"O", MBSTRING_ASC, "Bank", -1}}, "21", key);
  EVP_PKEY_free(key);
  ::setenv("TZ", "Asia/Taipei", 1);
  char when[20];
  ASSERT_EQ(ZQXCAPI_CertTextGetNotBefore(pem.c_str(), 1, when), 0);
  EXPECT_STREQ(when, "20240301080000+0800");
  ::setenv("TZ", "America/New_York", 1);
  ASSERT_EQ(ZQXCAPI_CertTextGetNotBefore(pem.c_str(), 1, when), 0);
  EXPECT_STREQ(when, "20240229190000-0500");
  ::unsetenv("TZ");

  char16_t* w = nullptr;
  EXPECT_EQ(ZQXCAPI_CertTextGetSubjectCNU(pem.c_str(), 0x40000, &w), 0);
  EXPECT_EQ(takeWide(w), u"Bank");
  EXPECT_EQ(ZQXCAPI_CertTextGetSubjectCNU(pem.c_str(), 0x100000, &w), 5001);  // no C
  // Flag 0x1 is rejected with 5005.
  EXPECT_EQ(ZQXCAPI_CertTextGetSubjectCNU(pem.c_str(), 0x1, &w), 5005);
  // Text that is not a certificate gives 5008.
  EXPECT_EQ(ZQXCAPI_CertTextGetSubject("not a certificate", nullptr, &w), 5008);
  unsigned char small[1];
  ZQXCAPIHandle* cert = nullptr;
  ASSERT_EQ(ZQXCAPI_DecodeObject(&cert, ZQXCAPI_TYPE_CERT, reinterpret_cast<const unsigned char*>(pem.data()),
                                 static_cast<int>(pem.size()), 0x2000, nullptr),
            0);
  // Serial "21" encodes in one byte, so the caller's one-byte buffer is enough and the call
  // succeeds.
  ZQXCAPIBlob sn{sizeof small, small};
  EXPECT_EQ(ZQXCAPI_CertGetSerialNumber(cert, nullptr, &sn), 0);
  ZQXCAPIBlob none{0, nullptr};
  // This handle has the PKCS7 type but holds the certificate's object. The 5006 shows that the
  // call checks the handle's type field.
  ZQXCAPIHandle other{ZQXCAPI_TYPE_PKCS7, cert->object, nullptr, {nullptr}};
  EXPECT_EQ(ZQXCAPI_CertGetSerialNumber(&other, nullptr, &none), 5006);
  ZQXCAPI_FreeHandle(cert);
}

}  // namespace
