// Extension readings and texts on certificates made with openssl -extfile.

#include "crypto/ZQXCryptExtensions.h"

#include "tests/unit/crypto_codec/CodecFixtures.h"

#include <openssl/x509v3.h>

#include <cstring>

using namespace codec_test;

namespace {

int byType(ZQXCryptHandle* h, int type, std::string* text) {
  char* out = nullptr;
  int rc = ZQXCrypt_CertGetExtensionByType(h, type, &out);
  Text owner(out);
  if (rc == 0 && text != nullptr) *text = out;
  if (rc != 0) {
    EXPECT_EQ(out, nullptr);
  }
  return rc;
}

std::string byType(ZQXCryptHandle* h, int type) {
  std::string text;
  EXPECT_EQ(byType(h, type, &text), 0) << "type " << type;
  return text;
}

std::string itemValue(const ZQXCryptExtItem& item) {
  EXPECT_EQ(item.kind, 0) << item.name;
  return item.value.blob.bytes != nullptr
             ? std::string(reinterpret_cast<char*>(item.value.blob.bytes), static_cast<size_t>(item.value.blob.length))
             : std::string();
}

// Owner of one reading.
struct Reading {
  int nid;
  ZQXCryptExtValue v{};
  explicit Reading(int n) : nid(n) {}
  ~Reading() { zqxCryptFreeExtValue(nid, &v); }
};

std::string keyIdPrefix(const ASN1_OCTET_STRING* id) {
  const unsigned char* b = ASN1_STRING_get0_data(id);
  return hex(std::vector<unsigned char>(b, b + 8));
}

}  // namespace

TEST(Extensions, KeyUsage) {
  Handle printable = decodeFixture("printable.der", 1);
  int bits = -1;
  ASSERT_EQ(ZQXCrypt_CertGetKeyUsage(printable.get(), &bits), 0);
  EXPECT_EQ(bits, 0x80 | 0x40);
  EXPECT_EQ(byType(printable.get(), 7), "192");
  Handle utf8 = decodeFixture("utf8.der", 1);
  EXPECT_EQ(byType(utf8.get(), 7), std::to_string(0x04 | 0x02));

  Handle plain = decodeFixture("plain.der", 1);
  bits = -1;
  EXPECT_EQ(ZQXCrypt_CertGetKeyUsage(plain.get(), &bits), 5050);
  EXPECT_EQ(bits, 0);
  EXPECT_EQ(byType(plain.get(), 7, nullptr), 5050);
}

TEST(Extensions, BasicConstraintsTexts) {
  Handle utf8 = decodeFixture("utf8.der", 1);            // CA:TRUE, pathlen:0
  EXPECT_EQ(byType(utf8.get(), 6), "1\n0\n");
  Handle printable = decodeFixture("printable.der", 1);  // CA:FALSE
  EXPECT_EQ(byType(printable.get(), 6), "0\n0\n");
  Handle ca = decodeFixture("ca.der", 1);                // CA:TRUE, no path length
  EXPECT_EQ(byType(ca.get(), 6), "1\n0\n");
  Handle big = decodeFixture("bigpath.der", 1);          // pathlen:261 = 0x0105
  EXPECT_EQ(byType(big.get(), 6), "1\n105\n");

  Reading r(NID_basic_constraints);
  int critical = -1;
  ASSERT_EQ(ZQXCrypt_CertGetExtension(utf8.get(), "basicConstraints", 0, &r.v, &critical), 0);
  EXPECT_EQ(critical, 1);
  ASSERT_EQ(r.v.list.count, 2);
  EXPECT_STREQ(r.v.list.items[0].name, "CA");
  ASSERT_EQ(r.v.list.items[0].value.blob.length, 4);
  EXPECT_NE(memcmp(r.v.list.items[0].value.blob.bytes, "\0\0\0\0", 4), 0);
  EXPECT_STREQ(r.v.list.items[1].name, "PATHLEN");
}

TEST(Extensions, AlternativeNames) {
  Handle printable = decodeFixture("printable.der", 1);
  EXPECT_EQ(byType(printable.get(), 8), "Email=test@example.test,DNS=www.example.test");
  EXPECT_EQ(byType(printable.get(), 9), "www.example.test");
  Handle utf8 = decodeFixture("utf8.der", 1);
  EXPECT_EQ(byType(utf8.get(), 8),
            "IP Address=10.0.0.1,URI=https://www.example.test/,Registered ID=1.2.3.4,DirName=/C=TW/CN=Dir Name,"
            "othername=upn@example.test,Email=alt@example.test");
  EXPECT_EQ(byType(utf8.get(), 9),
            "https://www.example.test/,1.2.3.4,/C=TW/CN=Dir Name,upn@example.test,alt@example.test");
  Handle plain = decodeFixture("plain.der", 1);
  EXPECT_EQ(byType(plain.get(), 8, nullptr), 5050);
}

TEST(Extensions, ExtendedKeyUsageBits) {
  Handle printable = decodeFixture("printable.der", 1);
  Reading r(NID_ext_key_usage);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "extendedKeyUsage", 0, &r.v, nullptr), 0);
  ASSERT_EQ(r.v.blob.length, 4);
  EXPECT_EQ(hex(std::vector<unsigned char>(r.v.blob.bytes, r.v.blob.bytes + 4)), "06000000");
}

TEST(Extensions, KeyIdentifiers) {
  Handle printable = decodeFixture("printable.der", 1);
  auto* x = static_cast<X509*>(printable->object);
  EXPECT_EQ(byType(printable.get(), 5), keyIdPrefix(X509_get0_subject_key_id(x)));
  EXPECT_EQ(byType(printable.get(), 4), keyIdPrefix(X509_get0_authority_key_id(x)));

  // The same reading by name and by dotted identifier.
  Reading byName(NID_subject_key_identifier), byOid(NID_subject_key_identifier);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "subjectKeyIdentifier", 0, &byName.v, nullptr), 0);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "2.5.29.14", 0, &byOid.v, nullptr), 0);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  ASSERT_EQ(byName.v.blob.length, ASN1_STRING_length(ski));
  EXPECT_EQ(memcmp(byName.v.blob.bytes, ASN1_STRING_get0_data(ski), byName.v.blob.length), 0);
  EXPECT_EQ(byName.v.blob.bytes[byName.v.blob.length], 0);
  ASSERT_EQ(byOid.v.blob.length, byName.v.blob.length);
  EXPECT_EQ(memcmp(byOid.v.blob.bytes, byName.v.blob.bytes, byOid.v.blob.length), 0);

  Reading akid(NID_authority_key_identifier);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "authorityKeyIdentifier", 0, &akid.v, nullptr), 0);
  ASSERT_GE(akid.v.list.count, 1);
  EXPECT_STREQ(akid.v.list.items[0].name, "keyid");

  // Identifiers of five bytes are refused, not read past their end.
  Handle shortIds = decodeFixture("bmp.der", 1);
  EXPECT_EQ(byType(shortIds.get(), 5, nullptr), 5045);
  EXPECT_EQ(byType(shortIds.get(), 4, nullptr), 5045);
}

TEST(Extensions, DistributionPointsAccessAndPolicies) {
  Handle printable = decodeFixture("printable.der", 1);
  EXPECT_EQ(byType(printable.get(), 1), "http://crl.example.test/root.crl");
  EXPECT_EQ(byType(printable.get(), 3), "http://ocsp.example.test/");
  EXPECT_EQ(byType(printable.get(), 2), "2.16.886.101.0.3.1\nhttp://cps.example.test/cps\nTest notice\n");

  Reading aia(NID_info_access);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "authorityInfoAccess", 0, &aia.v, nullptr), 0);
  ASSERT_EQ(aia.v.list.count, 2);
  EXPECT_STREQ(aia.v.list.items[0].name, "OCSP");
  EXPECT_STREQ(aia.v.list.items[1].name, "caIssuers");
  ASSERT_EQ(aia.v.list.items[1].value.list.count, 1);
  EXPECT_STREQ(aia.v.list.items[1].value.list.items[0].name, "URI");
  EXPECT_EQ(itemValue(aia.v.list.items[1].value.list.items[0]), "http://ca.example.test/root.cer");

  Reading policies(NID_certificate_policies);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "certificatePolicies", 0, &policies.v, nullptr), 0);
  ASSERT_EQ(policies.v.list.count, 2);
  const ZQXCryptExtItem& first = policies.v.list.items[0];
  ASSERT_EQ(first.kind, 1);
  ASSERT_EQ(first.value.list.count, 2);
  const ZQXCryptExtItem& notice = first.value.list.items[0];
  EXPECT_STREQ(notice.name, "UserNotice");
  ASSERT_EQ(notice.value.list.count, 1);
  EXPECT_STREQ(notice.value.list.items[0].name, "Notice Text");
  EXPECT_STREQ(first.value.list.items[1].name, "CPS");
  // A policy without qualifiers has an empty list.
  EXPECT_STREQ(policies.v.list.items[1].name, "1.2.3.4.6");
  EXPECT_EQ(policies.v.list.items[1].kind, 1);
  EXPECT_EQ(policies.v.list.items[1].value.list.count, 0);

  Reading dp(NID_crl_distribution_points);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "crlDistributionPoints", 0, &dp.v, nullptr), 0);
  ASSERT_EQ(dp.v.list.count, 1);
  EXPECT_STREQ(dp.v.list.items[0].name, "fullname");
}

TEST(Extensions, AbsentUnknownAndUnreadable) {
  Handle printable = decodeFixture("printable.der", 1);
  Handle utf8 = decodeFixture("utf8.der", 1);
  ZQXCryptExtValue v{};
  EXPECT_EQ(ZQXCrypt_CertGetExtension(utf8.get(), "crlDistributionPoints", 0, &v, nullptr), 5050);
  EXPECT_EQ(ZQXCrypt_CertGetExtension(utf8.get(), "no such extension", 0, &v, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_CertGetExtension(utf8.get(), "basicConstraints", 0, nullptr, nullptr), 5005);
  // OpenSSL knows the comment extension, the library has no reading for it.
  EXPECT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "nsComment", 0, &v, nullptr), 5004);
  // No OpenSSL method at all.
  EXPECT_EQ(ZQXCrypt_CertGetExtension(utf8.get(), "1.2.840.113635.100.6.32", 0, &v, nullptr), 5001);
  EXPECT_EQ(byType(printable.get(), 0, nullptr), 5005);
  EXPECT_EQ(byType(printable.get(), 11, nullptr), 5005);
  Handle req = decodeFixture("req.der", 2);
  EXPECT_EQ(byType(req.get(), 7, nullptr), 5006);
}

TEST(Extensions, Utf8StringExtension) {
  Handle utf8 = decodeFixture("utf8.der", 1);
  EXPECT_EQ(byType(utf8.get(), 10), "merchant.com.example");
  Blob blob;
  ASSERT_EQ(ZQXCrypt_CertGetUnknownExtension(utf8.get(), "1.2.840.113635.100.6.32", 0, &blob.b), 0);
  EXPECT_EQ(blob.text(), "merchant.com.example");
  Handle printable = decodeFixture("printable.der", 1);
  Blob none;
  EXPECT_EQ(ZQXCrypt_CertGetUnknownExtension(printable.get(), "appleMerchantID", 0, &none.b), 5050);
  // An extension whose value is not a UTF8String.
  EXPECT_EQ(ZQXCrypt_CertGetUnknownExtension(printable.get(), "keyUsage", 0, &none.b), 5050);
  EXPECT_EQ(ZQXCrypt_CertGetUnknownExtension(printable.get(), "no such name", 0, &none.b), 5005);
  EXPECT_EQ(byType(printable.get(), 10, nullptr), 5050);
}

TEST(Extensions, SubjectDirectoryAttributes) {
  Handle printable = decodeFixture("printable.der", 1);
  struct Case {
    const char* attribute;
    int rc;
    const char* text;
  } cases[] = {
      {"2.16.886.1.100.2.1", 0, "A123456789"},  // PrintableString
      {"2.16.886.1.100.2.101", 0, "Taipei"},    // UTF8String
      {"2.16.886.1.100.2.2", 5050, nullptr},
  };
  for (const Case& c : cases) {
    Blob blob;
    EXPECT_EQ(ZQXCrypt_CertGetSubjectDirectoryAttrs(printable.get(), c.attribute, 0, &blob.b), c.rc) << c.attribute;
    if (c.rc == 0) {
      EXPECT_EQ(blob.text(), c.text);
    }
  }
  // An OBJECT IDENTIFIER value: a 128-byte field holding the dotted text.
  Blob oid;
  ASSERT_EQ(ZQXCrypt_CertGetSubjectDirectoryAttrs(printable.get(), "2.16.886.1.100.2.51", 0, &oid.b), 0);
  ASSERT_EQ(oid.b.length, 128);
  EXPECT_STREQ(reinterpret_cast<char*>(oid.b.bytes), "2.16.886.1.100.3.1.1");
  // Any other value type: the whole extension value.
  Blob whole;
  ASSERT_EQ(ZQXCrypt_CertGetSubjectDirectoryAttrs(printable.get(), "2.16.886.1.100.2.102", 0, &whole.b), 0);
  auto* x = static_cast<X509*>(printable->object);
  const ASN1_OCTET_STRING* value =
      X509_EXTENSION_get_data(X509_get_ext(x, X509_get_ext_by_NID(x, NID_subject_directory_attributes, -1)));
  EXPECT_EQ(whole.bytes(), std::vector<unsigned char>(ASN1_STRING_get0_data(value),
                                                       ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)));
  // A caller buffer too small.
  unsigned char small[4];
  ZQXCryptBlob tooSmall{4, small};
  EXPECT_EQ(ZQXCrypt_CertGetSubjectDirectoryAttrs(printable.get(), "2.16.886.1.100.2.1", 0, &tooSmall), 5003);
  EXPECT_EQ(tooSmall.length, 4);

  Handle plain = decodeFixture("plain.der", 1);  // no extensions
  Handle utf8 = decodeFixture("utf8.der", 1);    // extensions, none of them this one
  Blob none;
  EXPECT_EQ(ZQXCrypt_CertGetSubjectDirectoryAttrs(plain.get(), "2.16.886.1.100.2.1", 0, &none.b), 5050);
  EXPECT_EQ(ZQXCrypt_CertGetSubjectDirectoryAttrs(utf8.get(), "2.16.886.1.100.2.1", 0, &none.b), 5050);
}

TEST(Extensions, RawValueAndBlobAssign) {
  Handle printable = decodeFixture("printable.der", 1);
  auto* x = static_cast<X509*>(printable->object);
  X509_EXTENSION* ku = X509_get_ext(x, X509_get_ext_by_NID(x, NID_key_usage, -1));
  Blob raw;
  int critical = -1;
  ASSERT_EQ(zqxCryptExtensionRawValue(ku, &raw.b, &critical), 0);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(hex(raw.bytes()), "030206C0");
  EXPECT_EQ(zqxCryptExtensionRawValue(nullptr, &raw.b, nullptr), 5001);

  ZQXCryptBlob b{0, nullptr};
  ASSERT_EQ(zqxCryptAssignBlob(&b, "abc", 3), 0);
  EXPECT_EQ(b.length, 3);
  EXPECT_EQ(b.bytes[3], 0);
  ZQXCrypt_FreeBlob(&b);
  unsigned char buf[2];
  ZQXCryptBlob small{2, buf};
  EXPECT_EQ(zqxCryptAssignBlob(&small, "abc", 3), 5003);
  EXPECT_EQ(small.length, 2);
  EXPECT_EQ(zqxCryptStrDup(nullptr), nullptr);
}

TEST(Extensions, ValueReadingsAndIssuerNames) {
  Handle printable = decodeFixture("printable.der", 1);
  Reading ns(NID_netscape_cert_type);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "nsCertType", 0, &ns.v, nullptr), 0);
  EXPECT_EQ(hex(std::vector<unsigned char>(ns.v.blob.bytes, ns.v.blob.bytes + ns.v.blob.length)), "A0");
  Reading ian(NID_issuer_alt_name);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(printable.get(), "issuerAltName", 0, &ian.v, nullptr), 0);
  ASSERT_EQ(ian.v.list.count, 1);
  EXPECT_STREQ(ian.v.list.items[0].name, "URI");
  EXPECT_EQ(itemValue(ian.v.list.items[0]), "http://issuer.example.test/");

  Handle big = decodeFixture("bigpath.der", 1);
  Reading crlNumber(NID_crl_number);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(big.get(), "crlNumber", 0, &crlNumber.v, nullptr), 0);
  EXPECT_EQ(hex(std::vector<unsigned char>(crlNumber.v.blob.bytes, crlNumber.v.blob.bytes + crlNumber.v.blob.length)),
            "0105");

  // keyid, issuer and serial, in that order.
  Reading akid(NID_authority_key_identifier);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(big.get(), "authorityKeyIdentifier", 0, &akid.v, nullptr), 0);
  ASSERT_EQ(akid.v.list.count, 3);
  EXPECT_STREQ(akid.v.list.items[0].name, "keyid");
  EXPECT_STREQ(akid.v.list.items[1].name, "issuer");
  ASSERT_EQ(akid.v.list.items[1].value.list.count, 1);
  EXPECT_STREQ(akid.v.list.items[1].value.list.items[0].name, "DirName");
  EXPECT_EQ(itemValue(akid.v.list.items[1].value.list.items[0]), "/C=TW/O=Brix Test CA/CN=Brix Root");
  EXPECT_STREQ(akid.v.list.items[2].name, "serial");
  EXPECT_EQ(itemValue(akid.v.list.items[2]), std::string(1, '\x01'));
}

TEST(Extensions, DistributionPointPartsAndNoticeReferences) {
  Handle big = decodeFixture("bigpath.der", 1);
  // A relative point with reasons and a CRL issuer, then a full-name point.
  Reading dp(NID_crl_distribution_points);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(big.get(), "crlDistributionPoints", 0, &dp.v, nullptr), 0);
  const char* names[] = {"reasons", "CRLIssuer", "RelativeName", "fullname"};
  ASSERT_EQ(dp.v.list.count, 4);
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(dp.v.list.items[i].name, names[i]);
  EXPECT_EQ(itemValue(dp.v.list.items[0]), "<UNSUPPORTED>");
  EXPECT_EQ(itemValue(dp.v.list.items[1].value.list.items[0]), "/C=TW/CN=Dir Name");
  EXPECT_EQ(itemValue(dp.v.list.items[2]), "<UNSUPPORTED>");
  EXPECT_EQ(itemValue(dp.v.list.items[3].value.list.items[0]), "http://crl2.example.test/b.crl");
  // The first item is no general-name list: the text reading refuses it.
  EXPECT_EQ(byType(big.get(), 1, nullptr), 5045);

  Reading policies(NID_certificate_policies);
  ASSERT_EQ(ZQXCrypt_CertGetExtension(big.get(), "certificatePolicies", 0, &policies.v, nullptr), 0);
  ASSERT_EQ(policies.v.list.count, 1);
  const ZQXCryptExtList& qualifiers = policies.v.list.items[0].value.list;
  ASSERT_EQ(qualifiers.count, 2);
  const ZQXCryptExtList& notice = qualifiers.items[0].value.list;
  ASSERT_EQ(notice.count, 2);
  EXPECT_STREQ(notice.items[0].name, "Notice Reference");
  const ZQXCryptExtList& ref = notice.items[0].value.list;
  ASSERT_EQ(ref.count, 3);
  EXPECT_STREQ(ref.items[0].name, "Organization");
  EXPECT_EQ(itemValue(ref.items[0]), "Example Org");
  EXPECT_STREQ(ref.items[1].name, "Number");
  EXPECT_EQ(itemValue(ref.items[2]), std::string(1, '\x02'));
  EXPECT_EQ(itemValue(notice.items[1]), "Second notice");
  // A qualifier of another type: its name and no value.
  EXPECT_STREQ(qualifiers.items[1].name, "1.2.3.4.8");
  EXPECT_EQ(qualifiers.items[1].value.blob.bytes, nullptr);
  EXPECT_EQ(qualifiers.items[1].value.blob.length, 0);
  // Parts the policy text does not find are empty.
  EXPECT_EQ(byType(big.get(), 2), "1.2.3.4.7\n\n\n");
}
