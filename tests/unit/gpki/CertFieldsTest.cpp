// Government PKI fields of certificates made by the openssl tool with the
// subject-directory attributes (make-gpki-cert.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/ZQCryptLib.h"
#include "gpki_component/ZQGPKICertFields.h"

namespace {

// Returns the variable's value, or an empty string when it is unset, so the concatenations in
// makeCert always get a std::string to append.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The PEM text of a new certificate with the given type attribute.
std::string makeCert(const std::string& name, const std::string& type) {
  // The run directory serves as the script's output directory and as the place the PEM is read
  // back from, so both steps must use the same value.
  const std::string dir = env("BRIX_TEST_RUN_DIR");
  const std::string cmd = "bash '" + env("BRIX_SOURCE_DIR") + "/tests/unit/gpki/make-gpki-cert.sh' '" +
                          dir + "' " + name + " " + type;
  // A nonzero exit status from the shell gives an empty result; each test asserts the PEM is
  // non-empty, so a failed script stops that test.
  if (std::system(cmd.c_str()) != 0) return {};
  // The script is expected to leave "<name>.pem" in the run directory; if the file is absent the
  // stream reads nothing and the empty text fails the caller's assertion.
  std::ifstream in(dir + "/" + name + ".pem");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The crypto library is initialised once before the suite's first test and cleaned up after its
// last, so every call below runs between the two.
class CertFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZQXCrypt_Init(); }
  static void TearDownTestSuite() { ZQXCrypt_Cleanup(); }
};

TEST_F(CertFields, TypeNumbers) {
  struct Case {
    const char* name;
    const char* oid;
    int type;
  };
  // Both "unlisted" and "extra_arc" expect 70: an OID that has a listed one as its prefix, plus
  // one more arc, is treated like any unknown OID.
  const Case cases[] = {
      {"citizen", "2.16.886.1.100.3.1.1", 101},
      {"first_org", "2.16.886.1.100.3.2.1.1", 102},
      {"last_listed", "2.16.886.1.100.3.2.2.3", 118},
      {"unlisted", "2.16.886.1.100.3.9.9", 70},
      {"extra_arc", "2.16.886.1.100.3.1.1.1", 70},  // compared exactly
  };
  for (const Case& c : cases) {
    const std::string pem = makeCert(c.name, c.oid);
    ASSERT_FALSE(pem.empty()) << c.name;
    int type = 0;
    EXPECT_EQ(ZQGPKI_CertGetType(pem.c_str(), 0, &type), 0) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    // The returned OID text is allocated by the call and released with ZQGPKI_CertFreeText once it
    // has been compared.
    char* oid = nullptr;
    ASSERT_EQ(ZQGPKI_CertGetTypeOID(pem.c_str(), 0, &oid), 0);
    EXPECT_STREQ(oid, c.oid);
    ZQGPKI_CertFreeText(oid);
  }
}

TEST_F(CertFields, TextFields) {
  const std::string pem = makeCert("fields", "2.16.886.1.100.3.1.1");
  ASSERT_FALSE(pem.empty());
  struct Case {
    int (*reader)(const char*, uint32_t, char**);
    const char* value;
  };
  const Case cases[] = {
      {ZQGPKI_CertGetCardHolderRank, "R07"},
      {ZQGPKI_CertGetTailOfCitizenID, "6789"},
      {ZQGPKI_CertGetOrganizationID, "Taipei-01"},
      {ZQGPKI_CertGetEntityOID, "2.16.886.1.100.1.1"},
  };
  for (const Case& c : cases) {
    char* value = nullptr;
    ASSERT_EQ(c.reader(pem.c_str(), 0, &value), 0) << c.value;
    EXPECT_STREQ(value, c.value);
    ZQGPKI_CertFreeText(value);
  }
  // Base64 without the PEM armour reads the same.
  std::string body;
  // Every line that starts with "-----" is dropped, which removes the BEGIN and END lines. The
  // remaining base64 lines are joined without their line ends.
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-----", 0) != 0) body += line;
  }
  char* rank = nullptr;
  ASSERT_EQ(ZQGPKI_CertGetCardHolderRank(body.c_str(), 0, &rank), 0);
  EXPECT_STREQ(rank, "R07");
  ZQGPKI_CertFreeText(rank);
}

TEST_F(CertFields, MissingAttributeAndBadText) {
  const std::string pem = makeCert("notype", "none");
  ASSERT_FALSE(pem.empty());
  int type = 0;
  // The certificate made with "none" has no type attribute. The call reports 5050 and still
  // overwrites the caller's type with -1.
  EXPECT_EQ(ZQGPKI_CertGetType(pem.c_str(), 0, &type), 5050);
  EXPECT_EQ(type, -1);
  // The output starts as a non-null sentinel, so the following check shows that the call itself
  // writes nullptr on failure.
  char* value = reinterpret_cast<char*>(1);
  EXPECT_EQ(ZQGPKI_CertGetTypeOID(pem.c_str(), 0, &value), 5050);
  EXPECT_EQ(value, nullptr);

  type = 0;
  // Text that is no certificate fails with a code other than 0 and other than the
  // missing-attribute 5050; a null input gives 5005. In both cases the type output is set to -1.
  const int rc = ZQGPKI_CertGetType("not a certificate", 0, &type);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, 5050);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(ZQGPKI_CertGetType(nullptr, 0, &type), 5005);
  // Freeing a null pointer is expected to be accepted without effect.
  ZQGPKI_CertFreeText(nullptr);
}

}  // namespace
