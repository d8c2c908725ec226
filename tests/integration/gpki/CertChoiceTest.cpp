// The signing and encryption certificate choice over tokens without a
// "cert1" object, with certificates made here with chosen validity times and
// key usages; and the token methods on an EC key, which signs but cannot do
// RSASSA-PSS or RSA decryption (7718 instead of a result nobody can use).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gpki_component/ZQXGPKICrypt.h"
#include "platform/core/Folders.h"
#include "tests/integration/gpki/GpkiTokenRun.h"

namespace fs = std::filesystem;

namespace gpkirun {
namespace {

struct CertSpec {
  const char* label;
  const char* id;  // hex CKA_ID
  const char* keyUsage;
  const char* notBefore;  // YYYYMMDDHHMMSSZ
  const char* notAfter;
};

std::string der(int (*write)(const void*, unsigned char**), const void* object) {
  unsigned char* out = nullptr;
  const int n = write(object, &out);
  std::string bytes(reinterpret_cast<char*>(out), n > 0 ? n : 0);
  OPENSSL_free(out);
  return bytes;
}

// A self-signed certificate of `key` as its row describes, DER.
std::string makeCertificate(EVP_PKEY* key, const CertSpec& spec) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::strtol(spec.id, nullptr, 16));
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), spec.notBefore);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), spec.notAfter);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.label), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, spec.keyUsage);
  X509_add_ext(x, ku, -1);
  X509_EXTENSION_free(ku);
  X509_sign(x, key, EVP_sha256());
  std::string bytes = der(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_X509), x);
  X509_free(x);
  return bytes;
}

// A new empty SoftHSM token in `dir`, made the one SoftHSM sees.
bool initToken(const std::string& dir, const char* label) {
  fs::create_directories(dir + "/tokens");
  std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "/tokens\n"
                                        << "objectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
  return run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "87654321", "--pin", kPin}) == 0;
}

// A new SoftHSM token in `dir` holding the certificates (and, with keys,
// their private and public keys).
void makeToken(const std::string& dir, const char* keyType, const std::vector<CertSpec>& specs, bool withKeys) {
  ASSERT_TRUE(initToken(dir, "choice"));
  const std::string module = brix::folders::moduleDir() + "/HiCOSPKCS11.so";
  for (const CertSpec& s : specs) {
    const std::string type = keyType;
    EVP_PKEY* key = type == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", type == "RSA4096" ? size_t{4096} : size_t{2048});
    ASSERT_NE(key, nullptr);
    const std::string base = dir + "/" + s.label;
    writeFile(base + ".der", makeCertificate(key, s));
    auto write = [&](const std::string& file, const char* type) {
      EXPECT_EQ(0, run({"pkcs11-tool", "--module", module, "--login", "--pin", kPin, "--write-object", file, "--type",
                        type, "--id", s.id, "--label", s.label}));
    };
    write(base + ".der", "cert");
    if (withKeys) {
      writeFile(base + ".key.der", der(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_PrivateKey), key));
      writeFile(base + ".pub.der", der(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_PUBKEY), key));
      write(base + ".key.der", "privkey");
      write(base + ".pub.der", "pubkey");
    }
    EVP_PKEY_free(key);
  }
}

// A token with one certificate object "cert1" from a PEM file.
void makeCert1Token(const std::string& dir, const std::string& pemFile) {
  ASSERT_TRUE(initToken(dir, "typed"));
  ASSERT_EQ(0, run({"openssl", "x509", "-in", pemFile, "-outform", "DER", "-out", dir + "/cert1.der"}));
  EXPECT_EQ(0, run({"pkcs11-tool", "--module", brix::folders::moduleDir() + "/HiCOSPKCS11.so", "--login", "--pin",
                    kPin, "--write-object", dir + "/cert1.der", "--type", "cert", "--id", "01", "--label", "cert1"}));
}

class CertChoice : public GpkiToken {
 protected:
  static std::string choiceDir() { return runDir() + "/choice"; }
  static std::string ecDir() { return runDir() + "/ec"; }
  static std::string expiredDir() { return runDir() + "/expired"; }
  static std::string bigDir() { return runDir() + "/big"; }
  static std::string typedDir() { return runDir() + "/typed"; }
  static std::string cert1EncDir() { return runDir() + "/cert1enc"; }
  static std::string cert1SignDir() { return runDir() + "/cert1sign"; }
  static void SetUpTestSuite() {
    GpkiToken::SetUpTestSuite();
    // Every signing candidate also has keyEncipherment, so none ends the
    // search early and the token's object order does not matter.
    makeToken(choiceDir(), "RSA",
              {{"s_old", "11", "digitalSignature,keyEncipherment", "20200101000000Z", "20400101000000Z"},
               {"s_new", "12", "digitalSignature,keyEncipherment", "20220101000000Z", "20300101000000Z"},
               {"s_expired", "13", "digitalSignature,keyEncipherment", "20240101000000Z", "20250101000000Z"},
               {"e_data", "21", "dataEncipherment", "20210101000000Z", "20300101000000Z"},
               {"e_key", "22", "keyEncipherment", "20250601000000Z", "20300101000000Z"},
               {"e_later", "23", "dataEncipherment,keyAgreement", "20230101000000Z", "20290101000000Z"}},
              false);
    makeToken(ecDir(), "EC",
              {{"ec_sign", "31", "digitalSignature,dataEncipherment", "20200101000000Z", "20400101000000Z"}}, true);
    makeToken(expiredDir(), "RSA", {{"s_gone", "41", "digitalSignature", "20190101000000Z", "20200101000000Z"}},
              false);
    makeToken(bigDir(), "RSA4096",
              {{"big", "51", "digitalSignature,dataEncipherment", "20200101000000Z", "20400101000000Z"}}, true);
    // A government PKI organisation certificate (type 118) as "cert1".
    ASSERT_EQ(0, run({"bash", std::string(std::getenv("BRIX_SOURCE_DIR")) + "/tests/unit/gpki/make-gpki-cert.sh",
                      runDir(), "org", "2.16.886.1.100.3.2.2.3"}));
    makeCert1Token(typedDir(), runDir() + "/org.pem");
    // Two encryption certificates, the older one labelled "cert1"; and a
    // "cert1" that cannot encrypt beside one that can.
    makeToken(cert1EncDir(), "RSA",
              {{"cert1", "61", "dataEncipherment", "20200101000000Z", "20400101000000Z"},
               {"e_new", "62", "dataEncipherment", "20230101000000Z", "20400101000000Z"}},
              true);
    makeToken(cert1SignDir(), "RSA",
              {{"cert1", "71", "digitalSignature", "20200101000000Z", "20400101000000Z"},
               {"e_only", "72", "dataEncipherment", "20210101000000Z", "20400101000000Z"}},
              false);
  }
  void use(const std::string& dir) { ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1); }

  // The label of the certificate the layer chooses.
  std::string chosen(bool signing, std::uint32_t flags, int* status) {
    ZQXGPKI_Context ctx;
    *status = ZQXGPKI_Init(&ctx, flags);
    if (*status != 0) return "";
    *status = signing ? ZQXGPKI_GetCertKUSign(&ctx.session, flags, &ctx.chosen, &ctx.objects, &ctx.objectCount)
                      : ZQXGPKI_GetCertKUDecrypt(&ctx.session, flags, &ctx.chosen, &ctx.objects, &ctx.objectCount);
    const ZQXP11Object* c = ctx.chosenCertificate();
    return c != nullptr ? c->label : "";
  }
};

TEST_F(CertChoice, SigningAndEncryptionRules) {
  use(choiceDir());
  struct Case {
    bool signing;
    std::uint32_t flags;
    const char* label;
  };
  const Case cases[] = {
      {true, 0, "s_expired"},     // latest start
      {true, 0x10, "s_new"},      // valid now: the expired one drops out
      {true, 0x4, "s_old"},       // latest end
      {true, 0x14, "s_old"},
      {false, 0, "e_later"},      // dataEncipherment only; keyEncipherment does not count
      {false, 0x4, "e_data"},     // latest end
      {false, 0x80, "e_later"},   // no "cert1" on this token: every certificate is listed
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.signing ? "sign " : "decrypt ") + std::to_string(k.flags));
    int status = -1;
    EXPECT_EQ(k.label, chosen(k.signing, k.flags, &status));
    EXPECT_EQ(0, status);
  }
}

// Flag 0x80 limits decryption to the "cert1" object when the token has one:
// openssl's envelope for cert1 opens with it and not without it, and a
// "cert1" without dataEncipherment leaves no certificate at all.
TEST_F(CertChoice, Flag0x80DecryptsWithCert1Only) {
  use(cert1EncDir());
  int status = -1;
  EXPECT_EQ("e_new", chosen(false, 0, &status));
  EXPECT_EQ("cert1", chosen(false, 0x80, &status));
  EXPECT_EQ(0, status);

  openGate();
  const std::string secret = "envelope for cert1";
  writeFile(runDir() + "/m1.txt", secret);
  ASSERT_EQ(0, run({"openssl", "x509", "-inform", "DER", "-in", cert1EncDir() + "/cert1.der", "-out",
                    runDir() + "/cert1enc.pem"}));
  ASSERT_EQ(0, run({"openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in",
                    runDir() + "/m1.txt", "-out", runDir() + "/env1.der", runDir() + "/cert1enc.pem"}));
  const std::string envelope = base64(readFile(runDir() + "/env1.der"));
  Bstr clear;
  object_->GPKI_DecryptEx(arg(kPin).get(), arg(envelope).get(), 0x80, 0, clear.out());
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(secret, text(clear));
  Bstr none;
  object_->GPKI_DecryptEx(arg(kPin).get(), arg(envelope).get(), 0, 0, none.out());
  EXPECT_NE(0, lastError());  // e_new's key cannot open it
  EXPECT_TRUE(none.isNull());

  use(cert1SignDir());
  EXPECT_EQ("e_only", chosen(false, 0, &status));
  EXPECT_EQ("", chosen(false, 0x80, &status));
  object_->GPKI_DecryptEx(arg(kPin).get(), arg(envelope).get(), 0x80, 0, none.out());
  EXPECT_EQ(5010, lastError());
}

TEST_F(CertChoice, EcKeySignsButRefusesRsaOperations) {
  use(ecDir());
  openGate();
  Bstr signature;
  object_->GPKI_SignData(arg(kPin).get(), arg("ec data").get(), arg("UTF8").get(), 0x400, 4, signature.out());
  ASSERT_EQ(0, lastError());
  writeFile(runDir() + "/ec.sig", unbase64(text(signature)));
  EXPECT_EQ(0, run({"openssl", "cms", "-verify", "-inform", "DER", "-in", runDir() + "/ec.sig", "-noverify",
                    "-binary", "-out", runDir() + "/ec.out"}));
  EXPECT_EQ("ec data", readFile(runDir() + "/ec.out"));

  object_->GPKI_SignData(arg(kPin).get(), arg("ec data").get(), arg("UTF8").get(), 0, 0x84, signature.out());
  EXPECT_EQ(7718, lastError());
  EXPECT_TRUE(signature.isNull());
  Bstr clear;
  object_->GPKI_RSADecrypt(arg(base64(std::string(64, 'x'))).get(), arg(kPin).get(), 0, clear.out());
  EXPECT_EQ(7718, lastError());
  object_->GPKI_DecryptEx(arg(kPin).get(), arg(base64(std::string(64, 'x'))).get(), 0, 0, clear.out());
  EXPECT_EQ(7718, lastError());
  EXPECT_TRUE(clear.isNull());

  ZQXGPKI_Context session;
  ASSERT_EQ(0, ZQGPKI_SignInit(&session, kPin, 0));
  std::uint32_t keyType = 99;
  EXPECT_EQ(0, ZQGPKI_SessionKeyType(&session, &keyType));
  EXPECT_EQ(ZQXP11_KEY_EC, keyType);
  ZQGPKI_SignFinal(&session, 0);

  // The certificate is valid now, so the validity test keeps it.
  int status = -1;
  EXPECT_EQ("ec_sign", chosen(true, 0x10, &status));
}

TEST_F(CertChoice, OnlyExpiredCertificatesGiveNone) {
  use(expiredDir());
  int status = -1;
  EXPECT_EQ("", chosen(true, 0x10, &status));
  EXPECT_EQ("s_gone", chosen(true, 0, &status));
  openGate();
  LONG rtn = -1;
  object_->GPKI_SignInit(arg(kPin).get(), 0x10, &rtn);
  EXPECT_EQ(5010, rtn);
  object_->GPKI_SignFinal(0, &rtn);
  Bstr signature;
  object_->GPKI_SignData(arg(kPin).get(), arg("x").get(), arg("UTF8").get(), 0x10, 4, signature.out());
  EXPECT_EQ(5010, lastError());
}

TEST_F(CertChoice, DetectCardGivesTheSigningCertificatesType) {
  use(typedDir());
  LONG type = -7;
  object_->GPKI_DetectCard(0, &type);
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(118, type);
}

TEST_F(CertChoice, RawDecryptionWithA4096BitKey) {
  use(bigDir());
  openGate();
  std::string block(400, '\x5A');
  writeFile(runDir() + "/big.bin", block);
  ASSERT_EQ(0, run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", bigDir() + "/big.pub.der",
                    "-in", runDir() + "/big.bin", "-out", runDir() + "/big.enc"}));
  const std::string cipher = readFile(runDir() + "/big.enc");
  ASSERT_EQ(512u, cipher.size());
  Bstr clear;
  object_->GPKI_RSADecrypt(arg(base64(cipher)).get(), arg(kPin).get(), 0x1000000, clear.out());
  ASSERT_EQ(0, lastError());
  std::string hex;
  for (int i = 0; i < 400; ++i) hex += "5A";
  EXPECT_EQ(hex, text(clear));
}

}  // namespace
}  // namespace gpkirun
