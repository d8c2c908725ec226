// Certificate lookup by filter texts over "My", "CA" and the store file:
// subject and issuer conditions, serial lists, validity, key usage,
// ranking, and the choice through a scripted chooser.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/capi/Store.h"
#include "platform/core/Utf16.h"
#include "tests/integration/capi/ToolRun.h"
#include "token/ZQCertChoice.h"
#include "token/ZQXCAPI.h"

namespace {

using namespace brix::capi;

constexpr long kDay = 86400;

struct CertSpec {
  const char* store;     // system store, or "file" for the store file
  const char* subject;   // "/CN=x/O=y" form
  const char* issuer;
  long serial;           // with its DER sign byte when the top bit is set
  long fromDays, toDays; // validity relative to now
  int keyUsage;          // KU_* bits, 0 for no extension
};

// Certificates of the fixture; each one is signed by a throwaway key (the
// lookup never checks signatures).
const CertSpec kFixture[] = {
    {"My", "/CN=Chen Wei/O=Bank/OU=Retail", "/CN=Root CA", 0xA1, -10, 300, KU_DIGITAL_SIGNATURE},
    {"My", "/CN=Lin/O=Bank/OU=Corporate", "/CN=Other CA", 0x21, -5, 100, KU_KEY_ENCIPHERMENT},
    {"My", "/CN=Twin", "/CN=Root CA", 0x31, -20, 50, 0},
    {"CA", "/CN=Twin", "/CN=Root CA", 0x31, -20, 50, 0},
    {"CA", "/CN=Twin", "/CN=Root CA", 0x32, -2, 40, 0},
    {"My", "/CN=Old", "/CN=Root CA", 0x41, -100, -1, 0},
    {"My", "/CN=Soon", "/CN=Root CA", 0x42, 5, 100, 0},
    {"file", "/CN=From File", "/CN=Root CA", 0x51, -1, 10, 0},
};

X509_NAME* nameOf(const char* text) {
  X509_NAME* n = X509_NAME_new();
  std::string s = text;
  std::size_t pos = 1;
  while (pos < s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string::npos) end = s.size();
    const std::string item = s.substr(pos, end - pos);
    const std::size_t eq = item.find('=');
    X509_NAME_add_entry_by_txt(n, item.substr(0, eq).c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(item.c_str() + eq + 1), -1, -1, 0);
    pos = end + 1;
  }
  return n;
}

std::vector<unsigned char> makeCert(const CertSpec& c, EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), c.serial);
  X509_NAME* subject = nameOf(c.subject);
  X509_NAME* issuer = nameOf(c.issuer);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_gmtime_adj(X509_getm_notBefore(x), c.fromDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(x), c.toDays * kDay);
  X509_set_pubkey(x, key);
  if (c.keyUsage != 0) {
    ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
    for (int bit = 0; bit < 9; ++bit)
      if (c.keyUsage & (0x80 >> bit) || (bit == 8 && (c.keyUsage & KU_DECIPHER_ONLY))) ASN1_BIT_STRING_set_bit(ku, bit, 1);
    X509_add1_ext_i2d(x, NID_key_usage, ku, 1, 0);
    ASN1_BIT_STRING_free(ku);
  }
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::string cnOf(ZQXCAPIHandle* h) {
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificateX509(static_cast<PCCERT_CONTEXT>(h->object))),
                            NID_commonName, cn, sizeof cn);
  return cn;
}

// The scripted chooser: what it was shown and what it answers.
struct Script {
  int answer = 0;
  int index = 0;
  bool emptyChoice = false;
  int shown = 0;
  std::vector<std::u16string> names;
  std::vector<std::u16string> serials;
} g_script;

int scriptedChooser(ZQCertChoiceList* list, int flags, int, int** indexes, int* count) {
  EXPECT_EQ(flags, 1);
  ++g_script.shown;
  g_script.names.clear();
  g_script.serials.clear();
  for (std::uint32_t i = 0; i < list->count; ++i) {
    g_script.names.push_back(list->subjectCommonName[i]);
    g_script.serials.push_back(list->serialNumber[i]);
    EXPECT_EQ(std::u16string(list->startDate[i]).size(), 10u);
  }
  if (g_script.answer != 0) return g_script.answer;
  *indexes = static_cast<int*>(std::malloc(sizeof(int)));
  **indexes = g_script.index;
  *count = g_script.emptyChoice ? 0 : 1;
  return 0;
}

class CapiLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TMPDIR", brix::test::runFile("tmp").c_str(), 1);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    std::string bundle;
    for (const auto& c : kFixture) {
      const auto der = makeCert(c, key);
      if (std::string(c.store) == "file") {
        bundle.assign(der.begin(), der.end());
        continue;
      }
      HCERTSTORE s = CertOpenSystemStoreW(0, brix::utf8ToUtf16(c.store).c_str());
      ASSERT_NE(s, 0u);
      ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                   CERT_STORE_ADD_NEW, nullptr));
      CertCloseStore(s, 0);
    }
    EVP_PKEY_free(key);
    std::system(("mkdir -p '" + brix::test::runFile("tmp") + "'").c_str());
    brix::test::writeBytes(brix::test::runFile("tmp/zqys.st"), bundle);
    zqxCAPISetCertChooser(scriptedChooser);
  }
  void SetUp() override { g_script = Script{}; }

  // Looks up in "My" and "CA" (current user).
  int find(const char* subject, const char* issuer, std::uint32_t flags, std::uint32_t ku, std::string* cn) {
    ZQXCAPIHandle* set = nullptr;
    EXPECT_EQ(ZQXCAPI_LoadStore(&set, 0x400 | 0x200, 0), 0);
    ZQXCAPIHandle* cert = nullptr;
    const int rc = ZQXCAPI_FindCertificate(set, subject, issuer, nullptr, flags, ku, &cert);
    if (rc == 0) {
      *cn = cnOf(cert);
      ZQXCAPI_FreeHandle(cert);
    }
    ZQXCAPI_FreeHandle(set);
    return rc;
  }
};

TEST_F(CapiLookup, FiltersSerialsValidityAndRanking) {
  struct Case {
    const char* subject;
    const char* issuer;
    std::uint32_t flags;
    std::uint32_t ku;
    int rc;
    const char* cn;
  } cases[] = {
      {"CN=Chen Wei", "", 0, 0, 0, "Chen Wei"},
      {"  \n CN=Chen Wei \r\nO=Bank", "", 0, 0, 0, "Chen Wei"},
      {"cn=Chen Wei", "", 0, 0, 5010, nullptr},                  // keys are case-sensitive
      {"CN=Chen", "", 0, 0, 5010, nullptr},                      // whole value without 0x80000
      {"CN=Chen", "", 0x80000, 0, 0, "Chen Wei"},                // contained with 0x80000
      {"CN=Chen Wei", "CN=Root CA 2", 0x80000, 0, 0, "Chen Wei"}, // issuer text begins the value
      {"CN=Chen Wei", "CN=Root CA 2", 0, 0, 5010, nullptr},
      {"CN=Lin", "CN=Root CA\tCN=Other CA", 0, 0, 0, "Lin"},     // issuer alternatives
      {"O=Bank\nOU!=Retail", "", 0, 0, 0, "Lin"},
      {"CN Chen Wei", "", 0, 0, 5010, nullptr},                  // no '=': matches nothing
      {"Title=x", "", 0, 0, 5010, nullptr},                      // unknown key
      {"SN=A1", "", 0, 0, 0, "Chen Wei"},
      {"SN=00a1", "", 0, 0, 0, "Chen Wei"},
      {"SN=21", "", 0, 0, 0, "Lin"},
      {"SN=0021", "", 0, 0, 5010, nullptr},
      {"SN=zz;21", "", 0, 0, 0, "Lin"},                          // an unusable value matches nothing
      {"O=Bank\nSN!=A1", "", 0, 0, 0, "Lin"},
      {"CN=Old", "", 0x10, 0, 5011, nullptr},
      {"CN=Soon", "", 0x10, 0, 5012, nullptr},
      {"CN=Old\tCN=Soon", "", 0x10, 0, 5013, nullptr},
      {"CN=Old", "", 0, 0, 0, "Old"},
      {"O=Bank", "", 0, KU_DIGITAL_SIGNATURE, 0, "Chen Wei"},
      {"CN=Twin", "", 0, KU_DIGITAL_SIGNATURE, 0, "Twin"},      // no key-usage extension passes
      {"CN=Lin", "", 0, KU_DIGITAL_SIGNATURE, 5010, nullptr},
  };
  for (const auto& c : cases) {
    std::string cn;
    EXPECT_EQ(find(c.subject, c.issuer, c.flags, c.ku, &cn), c.rc) << c.subject << " | " << c.issuer;
    if (c.cn != nullptr) {
      EXPECT_EQ(cn, c.cn) << c.subject;
    }
  }

  // Ranking without 0x1: latest start, earliest start (0x8), latest end (0x4).
  struct Rank {
    std::uint32_t flags;
    const char* serial;
  } ranks[] = {{0, "32"}, {0x8, "31"}, {0x4, "31"}};
  for (const auto& r : ranks) {
    ZQXCAPIHandle* set = nullptr;
    ASSERT_EQ(ZQXCAPI_LoadStore(&set, 0x400 | 0x200, 0), 0);
    ZQXCAPIHandle* cert = nullptr;
    ASSERT_EQ(ZQXCAPI_FindCertificate(set, "CN=Twin", nullptr, nullptr, r.flags, 0, &cert), 0);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%lX",
                  ASN1_INTEGER_get(X509_get0_serialNumber(certificateX509(static_cast<PCCERT_CONTEXT>(cert->object)))));
    EXPECT_EQ(std::string(hex), r.serial) << r.flags;
    ZQXCAPI_FreeHandle(cert);
    ZQXCAPI_FreeHandle(set);
  }
  EXPECT_EQ(g_script.shown, 0);
}

TEST_F(CapiLookup, ChoiceThroughTheDialog) {
  std::string cn;
  // Two alternatives; Twin 31 lies in "My" and "CA" but is offered once.
  g_script.index = 1;
  ASSERT_EQ(find("CN=Chen Wei\tCN=Twin", nullptr, 0x1, 0, &cn), 0);
  EXPECT_EQ(g_script.shown, 1);
  ASSERT_EQ(g_script.names.size(), 3u);
  EXPECT_EQ(g_script.names[0], u"Chen Wei");
  EXPECT_EQ(g_script.serials[0], u"A1");
  EXPECT_EQ(cn, "Twin");

  // One match: asked with 0x1, not with 0x1|0x2.
  g_script = Script{};
  ASSERT_EQ(find("CN=Lin", nullptr, 0x1, 0, &cn), 0);
  EXPECT_EQ(g_script.shown, 1);
  ASSERT_EQ(find("CN=Lin", nullptr, 0x1 | 0x2, 0, &cn), 0);
  EXPECT_EQ(g_script.shown, 1);

  // Cancelled, nothing chosen, an index outside the list.
  struct Answer {
    int answer, index;
    bool empty;
    int rc;
  } answers[] = {{5070, 0, false, 5070}, {0, 0, true, 5070}, {0, 7, false, 5070}, {0, -1, false, 5070}};
  for (const auto& a : answers) {
    g_script = Script{};
    g_script.answer = a.answer;
    g_script.index = a.index;
    g_script.emptyChoice = a.empty;
    EXPECT_EQ(find("CN=Twin", nullptr, 0x1, 0, &cn), a.rc) << a.index;
  }
}

TEST_F(CapiLookup, StoreSetsAndTheStoreFile) {
  ZQXCAPIHandle* set = nullptr;
  EXPECT_EQ(ZQXCAPI_LoadStore(&set, 0, 0), 5005);
  ASSERT_EQ(ZQXCAPI_LoadStore(&set, 0x400, 0), 0);
  EXPECT_EQ(static_cast<ZQXCAPIStoreSet*>(set->object)->count, 1u);
  ZQXCAPIHandle* cert = nullptr;
  EXPECT_EQ(ZQXCAPI_FindCertificate(set, "CN=From File", nullptr, nullptr, 0, 0, &cert), 5010);
  EXPECT_EQ(ZQXCAPI_FindCertificate(cert, "CN=x", nullptr, nullptr, 0, 0, &cert), 5005);
  ZQXCAPIHandle notASet{ZQXCAPI_TYPE_CERT, set->object, nullptr, {nullptr}};
  EXPECT_EQ(ZQXCAPI_FindCertificate(&notASet, "CN=x", nullptr, nullptr, 0, 0, &cert), 5006);
  ZQXCAPI_FreeHandle(set);
  // The store file in the temporary folder, through the user-store lookup.
  ASSERT_EQ(zqxCAPIFindCertInUserStore("CN=From File", nullptr, nullptr, 0x400000, 0, &cert), 0);
  EXPECT_EQ(cnOf(cert), "From File");
  ZQXCAPI_FreeHandle(cert);
  ASSERT_EQ(ZQXCAPI_LoadStoreFromStoreFile(&set, nullptr), 0);
  ZQXCAPI_FreeHandle(set);
  // Without the file: an empty set, and the file-only loader fails.
  const std::string path = brix::test::runFile("tmp/zqys.st");
  const std::string kept = brix::test::readBytes(path);
  std::remove(path.c_str());
  ASSERT_EQ(ZQXCAPI_LoadStore(&set, 0x400000, 0), 0);
  EXPECT_EQ(static_cast<ZQXCAPIStoreSet*>(set->object)->count, 0u);
  ZQXCAPI_FreeHandle(set);
  EXPECT_EQ(ZQXCAPI_LoadStoreFromStoreFile(&set, nullptr), 5010);
  brix::test::writeBytes(path, kept);
}

}  // namespace
