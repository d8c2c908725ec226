// Certificate extensions as name/value trees, over certificates the openssl
// command line makes from a configuration (alternative names of every kind,
// key usages, constraints, distribution points, authority information,
// policies with qualifiers), and the lookup's alternative-name filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/capi/Store.h"
#include "platform/core/Utf16.h"
#include "tests/integration/capi/ToolRun.h"
#include "token/ZQXCAPI.h"

namespace {

using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;

// Section "full" carries every extension under test, and "leaf" carries only CA:FALSE. Both use
// the subject in "dn". The "dir", "pol" and "notice" sections are reached through dirName: and @
// references.
constexpr const char* kConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Chen
O = Bank
[full]
subjectAltName = email:chen@bank.example,IP:10.1.2.3,IP:2001:db8::1,DNS:www.bank.example,URI:https://bank.example/,RID:1.2.3.4,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:chen@corp,dirName:dir
issuerAltName = DNS:ca.example
extendedKeyUsage = clientAuth,emailProtection
keyUsage = critical,digitalSignature,keyEncipherment
basicConstraints = critical,CA:TRUE,pathlen:2
crlDistributionPoints = URI:http://crl.example/a.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example/
certificatePolicies = @pol,2.5.29.32.0
subjectKeyIdentifier = 0102030405
authorityKeyIdentifier = keyid:always,issuer:always
[dir]
C = TW
CN = Dir Name
[pol]
policyIdentifier = 1.2.3.4
CPS.1 = http://cps.example/
userNotice.1 = @notice
[notice]
explicitText = "Explicit"
organization = "Org"
noticeNumbers = 1,2
[leaf]
basicConstraints = CA:FALSE
)";

// An entry list as text: name=value joined by '|', nested lists in braces;
// a value that is text with its terminating zero shows as the text, any
// other value as '#' and hex.
std::string describe(const ZQXCAPINameList& list) {
  std::string out;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const ZQXCAPINameEntry& e = list.entries[i];
    if (i != 0) out += "|";
    out += std::string(e.name) + "=";
    // When nested is 1, the entry holds value.list instead of a blob, and that list is written
    // inside braces by recursion.
    if (e.nested == 1) {
      out += "{" + describe(e.value.list) + "}";
      continue;
    }
    const std::string bytes(reinterpret_cast<const char*>(e.value.blob.data), e.value.blob.length);
    // A value counts as text only if it ends in a zero and every byte before that zero is
    // printable ASCII. An empty blob fails this test and shows as "#" alone.
    bool text = !bytes.empty() && bytes.back() == '\0';
    for (std::size_t k = 0; text && k + 1 < bytes.size(); ++k) text = bytes[k] >= 0x20 && bytes[k] < 0x7F;
    if (text) {
      out += bytes.substr(0, bytes.size() - 1);
    } else {
      out += "#";
      for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
      }
    }
  }
  return out;
}

// The two certificates are made once for the whole suite, and each test decodes them again.
class CapiExtensions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    writeBytes(runFile("ext.cnf"), kConfig);
    for (const char* section : {"full", "leaf"}) {
      const std::string name = section;
      // Each section becomes a self-signed P-256 certificate with serial 0x7a. Because
      // issuer:always is set, the same serial reappears as "serial=#7a" in authorityKeyIdentifier.
      const auto made = runTool({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", runFile(name + ".key"),
                                 "-config", runFile("ext.cnf"), "-extensions", name, "-set_serial", "0x7a",
                                 "-days", "30", "-out", runFile(name + ".pem")});
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }

  // This uses EXPECT rather than ASSERT because it returns a value. On failure it returns nullptr,
  // which the caller checks.
  static ZQXCAPIHandle* load(const std::string& name) {
    const std::string pem = readBytes(runFile(name + ".pem"));
    ZQXCAPIHandle* cert = nullptr;
    EXPECT_EQ(ZQXCAPI_DecodeObject(&cert, ZQXCAPI_TYPE_CERT, reinterpret_cast<const unsigned char*>(pem.data()),
                                   static_cast<int>(pem.size()), 0x2000, nullptr),
              0);
    return cert;
  }
};

TEST_F(CapiExtensions, EveryExtensionDecodesAsItsTree) {
  ZQXCAPIHandle* cert = load("full");
  ASSERT_NE(cert, nullptr);
  // list chooses whether the call fills a name list or a single blob. critical is the expected
  // criticality flag.
  struct Case {
    const char* name;
    bool list;
    int critical;
    std::string expect;
  } cases[] = {
      {"subjectAltName", true, 0,
       "Email=chen@bank.example|IP Address=10.1.2.3|IP Address=#20010db8000000000000000000000001|"
       "DNS=www.bank.example|URI=https://bank.example/|Registered ID=1.2.3.4|"
       "othername=1.3.6.1.4.1.311.20.2.3;chen@corp|DirName={C=#5457|CN=#44006900720020004e0061006d006500}"},
      {"issuerAltName", true, 0, "DNS=ca.example"},
      {"extendedKeyUsage", false, 0, "#0000000a"},
      {"keyUsage", false, 1, "#a0"},
      {"basicConstraints", true, 1, "CA=#00000001|PATHLEN=#00000002"},
      {"crlDistributionPoints", true, 0, "fullname={URI=http://crl.example/a.crl}"},
      {"authorityInfoAccess", true, 0, "1.3.6.1.5.5.7.48.1={URI=http://ocsp.example/}"},
      {"certificatePolicies", true, 0,
       "1.2.3.4={CPS=http://cps.example/|UserNotice={Notice Reference={Organization=Org|Number=#01|Number=#02}|"
       "=Explicit}}|2.5.29.32.0={}"},
      {"subjectKeyIdentifier", false, 0, "#0102030405"},
      {"authorityKeyIdentifier", true, 0,
       "keyid=#0102030405|issuer={DirName={CN=#4300680065006e00|O=#420061006e006b00}}|serial=#7a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from -1 proves that the call writes the flag.
    int critical = -1;
    std::string got;
    if (c.list) {
      ZQXCAPINameList list{};
      ASSERT_EQ(ZQXCAPI_CertGetExtension(cert, c.name, 0, &list, &critical), 0);
      got = describe(list);
      zqxCAPIFreeNameList(&list);
      // Freeing the list must also reset its count and entries, so the list can be reused.
      EXPECT_EQ(list.count, 0u);
      EXPECT_EQ(list.entries, nullptr);
    } else {
      ZQXCAPIBlob blob{0, nullptr};
      ASSERT_EQ(ZQXCAPI_CertGetExtension(cert, c.name, 0, &blob, &critical), 0);
      // The blob is wrapped in a one-entry list with an empty name so describe formats it the same
      // way. substr(1) then drops the leading "=".
      ZQXCAPINameEntry one{};
      one.name = const_cast<char*>("");
      one.value.blob = blob;
      got = describe(ZQXCAPINameList{1, &one}).substr(1);
      ZQXCAPI_FreeBlob(&blob);
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(critical, c.critical);
  }

  // A caller's buffer too small for a blob extension.
  unsigned char small[2];
  // The key identifier takes five bytes, so a two-byte buffer gets 5003.
  ZQXCAPIBlob tooSmall{sizeof small, small};
  EXPECT_EQ(ZQXCAPI_CertGetExtension(cert, "subjectKeyIdentifier", 0, &tooSmall, nullptr), 5003);

  // Names are compared exactly; missing arguments.
  ZQXCAPINameList list{};
  // A name that differs only in case fails with the same 5005 as an unsupported name or a null
  // argument.
  EXPECT_EQ(ZQXCAPI_CertGetExtension(cert, "SubjectAltName", 0, &list, nullptr), 5005);
  EXPECT_EQ(ZQXCAPI_CertGetExtension(cert, "nameConstraints", 0, &list, nullptr), 5005);
  EXPECT_EQ(ZQXCAPI_CertGetExtension(nullptr, "keyUsage", 0, &list, nullptr), 5005);
  EXPECT_EQ(ZQXCAPI_CertGetExtension(cert, "keyUsage", 0, nullptr, nullptr), 5005);
  ZQXCAPI_FreeHandle(cert);

  // An end-entity certificate: one "CA" entry of 0; no alternative names.
  ZQXCAPIHandle* leaf = load("leaf");
  // The leaf certificate has only basicConstraints, and its single "CA" entry is zero.
  ASSERT_EQ(ZQXCAPI_CertGetExtension(leaf, "basicConstraints", 0, &list, nullptr), 0);
  EXPECT_EQ(describe(list), "CA=#00000000");
  zqxCAPIFreeNameList(&list);
  // An extension absent from the certificate gives 5050, and the list stays empty.
  EXPECT_EQ(ZQXCAPI_CertGetExtension(leaf, "subjectAltName", 0, &list, nullptr), 5050);
  EXPECT_EQ(list.count, 0u);
  ZQXCAPI_FreeHandle(leaf);
}

TEST_F(CapiExtensions, LookupMatchesEveryAlternativeNameItem) {
  using namespace brix::capi;
  ::setenv("TMPDIR", runFile("").c_str(), 1);
  HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
  ASSERT_NE(my, 0u);
  for (const char* name : {"full", "leaf"}) {
    // The store takes DER, so openssl converts each PEM first.
    const auto der = runTool({"openssl", "x509", "-in", runFile(std::string(name) + ".pem"), "-outform", "DER"});
    ASSERT_EQ(der.status, 0);
    // Both certificates must be added new, so the store must not already hold them.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING,
                                                 reinterpret_cast<const unsigned char*>(der.out.data()),
                                                 static_cast<DWORD>(der.out.size()), CERT_STORE_ADD_NEW, nullptr));
  }
  CertCloseStore(my, 0);
  // This single item is 1106 characters long, and the lookup rejects it with 5010.
  const std::string tooLong = "Email:" + std::string(1100, 'x');
  const struct {
    const char* altName;
    int rc;
  } cases[] = {
      {"Email:chen@bank.example", 0},
      {" Email : chen@bank.example ,IP Address:10.1.2.3,", 0},
      {"DNS:www.bank.example,URI:https://bank.example/,Registered ID:1.2.3.4", 0},
      {"othername:1.3.6.1.4.1.311.20.2.3;chen@corp", 0},
      {"Email:chen@bank.example,DNS:other.example", 5010},  // every item must match
      {"email:chen@bank.example", 5010},                    // kinds are exact
      {"Email chen@bank.example", 5010},                    // no ':'
      {":chen@bank.example", 5010},                         // empty kind
      {tooLong.c_str(), 5010},  // item too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.altName);
    ZQXCAPIHandle* set = nullptr;
    // A fresh set is loaded for each case and freed after it, so the cases do not share state.
    ASSERT_EQ(ZQXCAPI_LoadStore(&set, 0x400, 0), 0);
    ZQXCAPIHandle* cert = nullptr;
    // Only the alternative-name filter is given. 0 means a certificate matched every item, and
    // 5010 means none did. Spaces around the kind and the value, and a trailing comma, are
    // accepted.
    EXPECT_EQ(ZQXCAPI_FindCertificate(set, nullptr, nullptr, c.altName, 0, 0, &cert), c.rc);
    if (cert != nullptr) ZQXCAPI_FreeHandle(cert);
    ZQXCAPI_FreeHandle(set);
  }
}

}  // namespace
