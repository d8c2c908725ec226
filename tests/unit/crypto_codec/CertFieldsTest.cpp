// Certificate fields, name texts, time texts and validity on the fixture
// certificates.

#include "crypto/ZQXCryptCertFields.h"

#include "tests/unit/crypto_codec/CodecFixtures.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

using namespace codec_test;

namespace {

// Reads the subject with the given flags. The returned std::string is built before owner frees the
// library string at scope end, and a null text becomes "<null>" so the comparison still prints
// something.
std::string subject(ZQXCryptHandle* h, uint32_t flags = 0) {
  char* text = nullptr;
  EXPECT_EQ(ZQXCrypt_CertGetSubject(h, flags, &text), 0);
  Text owner(text);
  return text != nullptr ? text : "<null>";
}

// The time text of an ASN.1 time computed independently (OpenSSL's parser).
std::string oracleTimeText(const ASN1_TIME* t) {
  // Zero-initialised so that any field ASN1_TIME_to_tm leaves unset reads as zero.
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  char buf[96];
  // ASN1_TIME_to_tm yields UTC, so the zone is always +0000. tm_year counts from 1900 and tm_mon
  // from 0, hence the additions.
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d+0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Builds an ASN.1 string of any type holding the text verbatim, with no syntax check, so malformed
// times and wrong string types can reach the parser. The caller frees it.
ASN1_TIME* rawTime(int type, const char* text) {
  ASN1_STRING* s = ASN1_STRING_type_new(type);
  ASN1_STRING_set(s, text, static_cast<int>(strlen(text)));
  return s;
}

// A certificate handle around an unsigned certificate with the given times.
Handle certWithTimes(int beforeType, const char* before, int afterType, const char* after) {
  X509* x = X509_new();
  ASN1_TIME* nb = rawTime(beforeType, before);
  ASN1_TIME* na = rawTime(afterType, after);
  // The set1 setters store copies, which is why both temporaries are freed right after. x itself
  // is not freed here; it goes into the type-1 handle.
  X509_set1_notBefore(x, nb);
  X509_set1_notAfter(x, na);
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  ZQXCryptHandle* h = nullptr;
  EXPECT_EQ(zqxCryptCreateHandle(&h, 1, x, zqxCryptCertMethod(), nullptr), 0);
  return Handle(h);
}

}  // namespace

// Each subject comes out as attribute=value pairs in certificate order, joined by CR LF. The
// issuer is read with flag 0x10000, which picks only the CN of a subject, yet the full issuer name
// is expected.
TEST(CertFields, NameTexts) {
  struct Case {
    const char* file;
    const char* subject;
  } cases[] = {
      {"printable.der", "C=TW\r\nO=Bank of Examples\r\nOU=Retail\r\nCN=Test"},
      {"utf8.der", "C=TW\r\nO=\xE6\xB8\xAC\xE8\xA9\xA6\xE9\x8A\x80\xE8\xA1\x8C\r\nCN=\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E"
                   "\r\nEmail=wang@example.test"},
      // T61String copied as stored (one byte per character); BMPString as UTF-8;
      // an unregistered attribute type as its dotted identifier.
      {"bmp.der", "C=TW\r\nO=Caf\xE9\r\n1.2.3.4.5.6=Custom\r\nCN=\xE6\xBC\xA2\xE5\xAD\x97\xE6\xB8\xAC\xE8\xA9\xA6"},
      {"plain.der", "C=TW\r\nO=Plain"},
  };
  for (const Case& c : cases) {
    Handle h = decodeFixture(c.file, 1);
    EXPECT_EQ(subject(h.get()), c.subject) << c.file;
    char* issuer = nullptr;
    ASSERT_EQ(ZQXCrypt_CertGetIssuer(h.get(), 0x10000, &issuer), 0);
    Text owner(issuer);
    EXPECT_STREQ(issuer, "C=TW\r\nO=Brix Test CA\r\nCN=Brix Root") << c.file;
  }
}

// Reads the X509 directly to confirm the string types that the bmp.der case of NameTexts depends
// on: a four-byte T61String for O and a BMPString for CN.
TEST(CertFields, T61StringIsStoredAsLatin1) {
  // The fixture's O value really is a T61String of four bytes.
  Handle h = decodeFixture("bmp.der", 1);
  X509_NAME* name = X509_get_subject_name(static_cast<X509*>(h->object));
  const ASN1_STRING* o = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, X509_NAME_get_index_by_NID(name, NID_organizationName, -1)));
  EXPECT_EQ(ASN1_STRING_type(o), V_ASN1_T61STRING);
  EXPECT_EQ(ASN1_STRING_length(o), 4);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, X509_NAME_get_index_by_NID(name, NID_commonName, -1)));
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_BMPSTRING);
}

// As the expected texts show, each selector bit picks one attribute value: 0x10000 CN, 0x40000 O,
// 0x80000 OU, 0x100000 C and 0x20000 the email. An absent attribute gives an empty string, and CN
// wins when two bits are set. Flag 0x1, which has no selector bit, gives empty text rather than
// the full name.
TEST(CertFields, SubjectFieldSelectors) {
  Handle printable = decodeFixture("printable.der", 1);
  EXPECT_EQ(subject(printable.get(), 0x10000), "Test");
  EXPECT_EQ(subject(printable.get(), 0x40000), "Bank of Examples");
  EXPECT_EQ(subject(printable.get(), 0x80000), "Retail");
  EXPECT_EQ(subject(printable.get(), 0x100000), "TW");
  EXPECT_EQ(subject(printable.get(), 0x20000), "");
  EXPECT_EQ(subject(printable.get(), 0x40000 | 0x10000), "Test");  // CN comes first
  EXPECT_EQ(subject(printable.get(), 0x1), "");                    // no selector bit
  Handle utf8 = decodeFixture("utf8.der", 1);
  EXPECT_EQ(subject(utf8.get(), 0x20000), "wang@example.test");
  Handle plain = decodeFixture("plain.der", 1);
  EXPECT_EQ(subject(plain.get(), 0x10000), "");
}

// For each fixture the test checks the serial as upper-case hex of its content octets and the
// version as two characters. It checks the public key re-encoded as type-7 DER against a key
// fixture. Digest codes 2, 4 and 6 must equal X509_digest with SHA-1, SHA-256 and SHA-512 over the
// whole certificate.
TEST(CertFields, SerialVersionAlgorithmDigestKey) {
  struct Case {
    const char* file;
    const char* serial;
    const char* version;
    const char* pub;
  } cases[] = {
      {"printable.der", "0A1B", "V3", "rsa-pub.der"},
      {"utf8.der", "00A1B2", "V3", "ec-pub.der"},  // DER keeps the leading zero of a high first byte
      {"bmp.der", "00FF", "V3", "ec-pub.der"},
      {"plain.der", "07", "V1", "rsa-pub.der"},
  };
  for (const Case& c : cases) {
    Handle h = decodeFixture(c.file, 1);
    Blob serial;
    ASSERT_EQ(ZQXCrypt_CertGetSerialNumber(h.get(), 0, &serial.b), 0);
    EXPECT_EQ(hex(serial.bytes()), c.serial) << c.file;
    // Two characters plus the terminator, e.g. "V3" and a zero byte.
    char version[3];
    ASSERT_EQ(ZQXCrypt_CertGetVersion(h.get(), 0, version), 0);
    EXPECT_STREQ(version, c.version) << c.file;
    char* alg = nullptr;
    ASSERT_EQ(ZQXCrypt_CertGetSignatureAlgorithm(h.get(), 0, &alg), 0);
    Text algOwner(alg);
    EXPECT_STREQ(alg, "RSA-SHA256");

    ZQXCryptHandle* key = nullptr;
    ASSERT_EQ(ZQXCrypt_CertGetPublicKey(h.get(), &key), 0);
    Handle pub(key);
    // A public key taken from a certificate is a type-7 handle.
    EXPECT_EQ(pub->type, 7u);
    Blob der;
    ASSERT_EQ(ZQXCrypt_EncodeObject(pub.get(), 7, &der.b, 0, nullptr), 0);
    EXPECT_EQ(der.bytes(), readFixture(c.pub)) << c.file;

    for (auto [code, md] : {std::pair{2u, EVP_sha1()}, std::pair{4u, EVP_sha256()}, std::pair{6u, EVP_sha512()}}) {
      Blob digest;
      ASSERT_EQ(ZQXCrypt_CertGetDigest(h.get(), code, &digest.b), 0);
      unsigned char expected[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      ASSERT_EQ(X509_digest(static_cast<X509*>(h->object), md, expected, &n), 1);
      EXPECT_EQ(digest.bytes(), std::vector<unsigned char>(expected, expected + n)) << c.file << " code " << code;
    }
  }
  Handle h = decodeFixture("utf8.der", 1);
  unsigned char small[2];
  ZQXCryptBlob tooSmall{2, small};
  // The three serial octets 00 A1 B2 do not fit the 2-byte caller buffer, so the call returns
  // 5003.
  EXPECT_EQ(ZQXCrypt_CertGetSerialNumber(h.get(), 0, &tooSmall), 5003);
  EXPECT_EQ(tooSmall.length, 2);  // the needed length is not reported
  Blob digest;
  // Digest code 7 is outside the accepted codes and gives 5005.
  EXPECT_EQ(ZQXCrypt_CertGetDigest(h.get(), 7, &digest.b), 5005);
}

// Each fixture's texts must match OpenSSL's own parse of the same field, so the expected values do
// not come from the library under test.
TEST(CertFields, ValidityTimesOfTheFixtures) {
  for (const char* file : {"printable.der", "utf8.der", "plain.der"}) {
    Handle h = decodeFixture(file, 1);
    auto* x = static_cast<X509*>(h->object);
    char before[20], after[20];
    ASSERT_EQ(ZQXCrypt_CertGetNotBefore(h.get(), 0, before), 0);
    ASSERT_EQ(ZQXCrypt_CertGetNotAfter(h.get(), 0, after), 0);
    EXPECT_EQ(before, oracleTimeText(X509_get0_notBefore(x))) << file;
    EXPECT_EQ(after, oracleTimeText(X509_get0_notAfter(x))) << file;
  }
  // utf8.der's notAfter is a GeneralizedTime, so the loop covered that encoding as well as
  // UTCTime.
  Handle utf8 = decodeFixture("utf8.der", 1);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(static_cast<X509*>(utf8->object))), V_ASN1_GENERALIZEDTIME);
  // Flag 0x2000 decodes the PEM text form. This certificate's two GeneralizedTime values are one
  // second apart.
  Handle gen = decodeFixture("period-gen.pem", 1, 0x2000);
  char before[20], after[20];
  ASSERT_EQ(ZQXCrypt_CertGetNotBefore(gen.get(), 0, before), 0);
  ASSERT_EQ(ZQXCrypt_CertGetNotAfter(gen.get(), 0, after), 0);
  EXPECT_STREQ(before, "20491231235959+0000");
  EXPECT_STREQ(after, "20500101000000+0000");
}

// A UTCTime two-digit year below 50 gets century 20 and one from 50 gets century 19. Without a
// zone, a UTCTime needs its seconds and is read as +0000; with Z or an offset the seconds may be
// left out. A two-digit offset, +1300, a month of 13, trailing characters and a non-time string
// type are refused with 5045. GeneralizedTime refuses fractions but accepts missing seconds.
TEST(CertFields, TimeTextForms) {
  struct Case {
    int type;
    const char* raw;
    int rc;
    const char* text;
  } cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", 0, "20491231235959+0000"},
      {V_ASN1_UTCTIME, "500101000000Z", 0, "19500101000000+0000"},
      {V_ASN1_UTCTIME, "0101010000", 5045, nullptr},  // ten digits, no zone
      {V_ASN1_UTCTIME, "0101010000Z", 0, "20010101000000+0000"},
      {V_ASN1_UTCTIME, "010101000000+0800", 0, "20010101000000+0800"},
      {V_ASN1_UTCTIME, "0101010000-0330", 0, "20010101000000-0330"},
      {V_ASN1_UTCTIME, "010101000000", 0, "20010101000000+0000"},
      {V_ASN1_UTCTIME, "010101000000+1300", 5045, nullptr},
      {V_ASN1_UTCTIME, "010101000000+08", 5045, nullptr},
      {V_ASN1_UTCTIME, "011301000000Z", 5045, nullptr},  // month 13
      {V_ASN1_UTCTIME, "010101000000ZZ", 5045, nullptr},
      {V_ASN1_UTCTIME, "0101", 5045, nullptr},
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 0, "20500101000000+0000"},
      {V_ASN1_GENERALIZEDTIME, "20500101000000.5Z", 5045, nullptr},
      {V_ASN1_GENERALIZEDTIME, "205001010000Z", 0, "20500101000000+0000"},
      {V_ASN1_GENERALIZEDTIME, "2050010100", 5045, nullptr},
      {V_ASN1_OCTET_STRING, "010101000000Z", 5045, nullptr},
  };
  for (const Case& c : cases) {
    ASN1_TIME* t = rawTime(c.type, c.raw);
    // Twenty bytes hold the 19 characters and the terminator. The preset text is compared only on
    // success, so a failing call's writes go unchecked.
    char text[20] = "unchanged";
    EXPECT_EQ(zqxCryptTimeToText(t, 0, text), c.rc) << c.raw;
    if (c.rc == 0) {
      EXPECT_STREQ(text, c.text) << c.raw;
    }
    ASN1_STRING_free(t);
  }
}

// notBefore is already valid and notAfter already expired: 946684799 gives 5012, 946684800 gives
// 0, 978307199 gives 0 and 978307200 gives 5011. Time 0 means now. -1 passes although both now and
// every time before 946684800 fail.
TEST(CertFields, ValidityBoundaries) {
  // notBefore 2000-01-01 00:00:00Z = 946684800, notAfter 2001-01-01 00:00:00Z = 978307200.
  Handle h = decodeFixture("period-utc.pem", 1, 0x2000);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(h.get(), nullptr, -1), 0);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(h.get(), nullptr, 946684799), 5012);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(h.get(), nullptr, 946684800), 0);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(h.get(), nullptr, 978307199), 0);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(h.get(), nullptr, 978307200), 5011);  // equal is expired
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(h.get(), nullptr, 0), 5011);          // now
  // The Ex form checks the period only with flag 0x10; with flag 0 the same expired certificate
  // passes.
  EXPECT_EQ(ZQXCrypt_ValidateCertificateEx(h.get(), nullptr, nullptr, 0x10), 5011);
  EXPECT_EQ(ZQXCrypt_ValidateCertificateEx(h.get(), nullptr, nullptr, 0), 0);

  // GeneralizedTime beyond the 32-bit range: 2050-01-01 00:00:00Z = 2524608000.
  Handle gen = decodeFixture("period-gen.pem", 1, 0x2000);
  auto* x = static_cast<X509*>(gen->object);
  // The window is one second wide: notBefore is 2524607999 and notAfter 2524608000. Both lie above
  // 2147483647, the largest signed 32-bit value.
  EXPECT_EQ(zqxCryptCheckValidity(x, 2524607998), 5012);
  EXPECT_EQ(zqxCryptCheckValidity(x, 2524607999), 0);
  EXPECT_EQ(zqxCryptCheckValidity(x, 2524608000), 5011);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(gen.get(), nullptr, 0), 5012);  // not yet valid today

  // This case depends on the clock, because printable.der must be valid at run time.
  Handle now = decodeFixture("printable.der", 1);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(now.get(), nullptr, 0), 0);
}

TEST(CertFields, ZoneOffsetsExpireAtTheirInstant) {
  // 2001-01-01 00:00 at +0800 is 2000-12-31 16:00Z = 978278400; no seconds in the text.
  Handle plus = certWithTimes(V_ASN1_UTCTIME, "000101000000Z", V_ASN1_UTCTIME, "0101010000+0800");
  auto* x = static_cast<X509*>(plus->object);
  // 978278399 is valid and 978278400 expired. So the check applies the +0800 offset rather than
  // reading the digits as UTC, and it fills the missing seconds with zero.
  EXPECT_EQ(zqxCryptCheckValidity(x, 978278399), 0);
  EXPECT_EQ(zqxCryptCheckValidity(x, 978278400), 5011);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(plus.get(), nullptr, 978278400), 5011);
  char after[20];
  // The text form keeps the certificate's own zone and writes the absent seconds as 00.
  ASSERT_EQ(ZQXCrypt_CertGetNotAfter(plus.get(), 0, after), 0);
  EXPECT_STREQ(after, "20010101000000+0800");

  // -0500: 2001-01-01 05:00Z = 978325200. Fractional seconds in a GeneralizedTime still compare.
  Handle minus = certWithTimes(V_ASN1_GENERALIZEDTIME, "20000101000000.25Z", V_ASN1_UTCTIME, "010101000000-0500");
  x = static_cast<X509*>(minus->object);
  // 978325200 is notAfter under -0500. The notBefore check works in whole seconds: 946684800 is
  // accepted although the stored start is 0.25 s later, while 946684799 is not yet valid.
  EXPECT_EQ(zqxCryptCheckValidity(x, 978325199), 0);
  EXPECT_EQ(zqxCryptCheckValidity(x, 978325200), 5011);
  EXPECT_EQ(zqxCryptCheckValidity(x, 946684800), 0);
  EXPECT_EQ(zqxCryptCheckValidity(x, 946684799), 5012);
  char before[20];
  EXPECT_EQ(ZQXCrypt_CertGetNotBefore(minus.get(), 0, before), 5045);  // the text form refuses fractions

  // An unreadable time passes.
  Handle bad = certWithTimes(V_ASN1_UTCTIME, "garbage", V_ASN1_UTCTIME, "junk");
  EXPECT_EQ(zqxCryptCheckValidity(static_cast<X509*>(bad->object), 978278400), 0);
}

// A null handle or a null output gives 5005. A request handle (type 2) passed to a certificate
// call gives 5006, the same status ValidateCertificate returns for it.
TEST(CertFields, HandleChecks) {
  Handle req = decodeFixture("req.der", 2);
  char* text = nullptr;
  char buf[20];
  EXPECT_EQ(ZQXCrypt_CertGetSubject(nullptr, 0, &text), 5005);
  EXPECT_EQ(ZQXCrypt_CertGetSubject(req.get(), 0, &text), 5006);
  EXPECT_EQ(ZQXCrypt_CertGetNotAfter(req.get(), 0, buf), 5006);
  Handle cert = decodeFixture("printable.der", 1);
  EXPECT_EQ(ZQXCrypt_CertGetSubject(cert.get(), 0, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_CertGetNotBefore(cert.get(), 0, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_ValidateCertificate(req.get(), nullptr, -1), 5006);

  void* object = nullptr;
  // zqxCryptGetHandleObject hands out the raw object only when the type argument matches the
  // handle: 1 yields the X509, 2 gives 5006, and a null output pointer gives 5005.
  EXPECT_EQ(zqxCryptGetHandleObject(&object, cert.get(), 1), 0);
  EXPECT_EQ(object, cert->object);
  EXPECT_EQ(zqxCryptGetHandleObject(&object, cert.get(), 2), 5006);
  EXPECT_EQ(zqxCryptGetHandleObject(nullptr, cert.get(), 1), 5005);
  const ZQXCryptKeyMethod* methods = nullptr;
  EXPECT_EQ(zqxCryptGetHandleKeyMethod(&methods, cert.get(), 1), 5005);  // a certificate has none
  ZQXCryptHandle* key = nullptr;
  ASSERT_EQ(ZQXCrypt_CertGetPublicKey(cert.get(), &key), 0);
  Handle pub(key);
  // The public key of a certificate is a type-7 handle whose method table is the shared one from
  // zqxCryptGetPublicKeyMethod.
  EXPECT_EQ(zqxCryptGetHandleKeyMethod(&methods, pub.get(), 7), 0);
  EXPECT_EQ(methods, zqxCryptGetPublicKeyMethod());

  // A name without entries.
  X509_NAME* empty = X509_NAME_new();
  // A name without entries is refused with 5001 instead of yielding an empty text.
  EXPECT_EQ(zqxCryptNameToText(empty, 0, &text), 5001);
  X509_NAME_free(empty);
}

// The user certificate is one that issued none of the others in the stack. The ca alone is
// returned as it is, ca plus leaf gives the leaf, and of two leaves under the same root the first
// wins. A null stack returns null.
TEST(CertFields, FindUserCert) {
  Handle ca = decodeFixture("ca.der", 1);
  Handle leaf = decodeFixture("printable.der", 1);
  Handle other = decodeFixture("utf8.der", 1);  // also issued by the root
  auto* caX = static_cast<X509*>(ca->object);
  auto* leafX = static_cast<X509*>(leaf->object);
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, caX);
  EXPECT_EQ(zqxCryptFindUserCert(certs), caX);  // exactly one
  sk_X509_push(certs, leafX);
  EXPECT_EQ(zqxCryptFindUserCert(certs), leafX);
  // sk_X509_free releases only the stack, not the certificates, which stay owned by their handles.
  sk_X509_free(certs);
  certs = sk_X509_new_null();
  sk_X509_push(certs, leafX);
  sk_X509_push(certs, static_cast<X509*>(other->object));
  EXPECT_EQ(zqxCryptFindUserCert(certs), leafX);  // the first that issued none
  sk_X509_free(certs);
  EXPECT_EQ(zqxCryptFindUserCert(nullptr), nullptr);
}
