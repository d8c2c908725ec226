// The token provider over the SoftHSM2 fixture token: its certificate shows
// in "My" linked to a token container, and its key signs once the token's
// PIN is given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/capi/TokenCsp.h"
#include "platform/core/Utf16.h"
#include "tests/integration/capi/ToolRun.h"

namespace {

using namespace brix::capi;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;

// Each test gets its own SoftHSM2 setup: a fresh copy of the fixture token, a config that points
// SoftHSM2 at that copy, and a token settings file that names the module and the token label
// "gpki".
class TokenCsp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fixture = std::getenv("BRIX_SOFTHSM_FIXTURE");
    // A private copy of the token: wrong PINs change its state.
    std::filesystem::remove_all(runFile("tokens"));
    std::filesystem::copy(fixture + "/tokens", runFile("tokens"), std::filesystem::copy_options::recursive);
    // SOFTHSM2_CONF is set only after the config is written, so the module reads the private token
    // folder and not the fixture's.
    writeBytes(runFile("softhsm2.conf"), "directories.tokendir = " + runFile("tokens") +
                                             "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", runFile("softhsm2.conf").c_str(), 1);
    writeBytes(runFile("windows/") + kTokenSettingsFile,
               "[TokenCSP]\nModule=/usr/lib/softhsm/libsofthsm2.so\nTokenLabel=gpki\n");
    certPem_ = fixture + "/cert1.pem";
  }
  std::string certPem_;
};

TEST_F(TokenCsp, TokenCertificateSignsThroughMy) {
  HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
  ASSERT_NE(my, 0u);
  PCCERT_CONTEXT cert = nullptr;
  // CertEnumCertificatesInStore frees the context passed in. Breaking out keeps the match alive,
  // and running to the end leaves cert null, which the assertion below reports.
  while ((cert = CertEnumCertificatesInStore(my, cert)) != nullptr) {
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificateX509(cert)), NID_commonName, cn, sizeof cn);
    if (std::string(cn) == "cert1") break;
  }
  ASSERT_NE(cert, nullptr) << "the token's certificate is not in My";
  DWORD size = 0;
  // The first call only asks for the size of the key provider info; the second fills a buffer of
  // that size.
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<unsigned char> buf(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  EXPECT_EQ(brix::utf16ToUtf8(info->pwszProvName), kDefaultTokenProvider);
  EXPECT_EQ(brix::utf16ToUtf8(info->pwszContainerName), "01");

  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  // The private key is found through the provider name and container kept in that property.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, nullptr))
      << std::hex << GetLastError();
  char name[64];
  DWORD n = sizeof name;
  // The context opened for the certificate is its own container (the token
  // holds further keys, listed as containers of their own).
  ASSERT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<unsigned char*>(name), &n, 0));
  EXPECT_STREQ(name, "01");

  const std::string data = "signed on the token";
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<DWORD>(data.size()), 0));
  std::vector<unsigned char> sig(256);
  // n is both the buffer size in and the signature size out, so it is reset before each sign
  // attempt.
  n = 256;
  // No PIN yet: no prompt can be shown, so the operation is cancelled.
  EXPECT_FALSE(CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &n));
  EXPECT_EQ(GetLastError(), SCARD_W_CANCELLED_BY_USER);
  // The wrong PIN is refused without spoiling the context, since the right PIN given next still
  // lets the key sign.
  EXPECT_FALSE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const unsigned char*>("000000"), 0));
  EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
  ASSERT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const unsigned char*>("123456"), 0));
  n = 256;
  // The hash made before any PIN was set can still be signed after the cancelled attempt.
  ASSERT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &n)) << std::hex << GetLastError();
  // 256 bytes is the modulus length of a 2048-bit RSA key.
  ASSERT_EQ(n, 256u);
  // CryptoAPI returns the signature little-endian; reversing it gives the big-endian form openssl
  // reads.
  writeBytes(runFile("sig"), std::string(sig.rbegin(), sig.rend()));
  writeBytes(runFile("signed.txt"), data);
  ASSERT_EQ(runTool({"openssl", "x509", "-in", certPem_, "-pubkey", "-noout", "-out", runFile("pub.pem")}).status, 0);
  const auto r = runTool({"openssl", "dgst", "-sha256", "-verify", runFile("pub.pem"), "-signature",
                          runFile("sig"), runFile("signed.txt")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The same signature as openssl makes with the key (PKCS #1 v1.5).
  const auto o = runTool({"openssl", "dgst", "-sha256", "-sign",
                          std::string(std::getenv("BRIX_SOFTHSM_FIXTURE")) + "/cert1.key", "-out",
                          runFile("sig.openssl"), runFile("signed.txt")});
  ASSERT_EQ(o.status, 0) << o.err;
  // Byte equality can hold because PKCS #1 v1.5 signing is deterministic: the same key and data
  // always give the same signature.
  EXPECT_EQ(brix::test::readBytes(runFile("sig.openssl")), std::string(sig.rbegin(), sig.rend()));

  // All handles are released in reverse order of acquiring before the provider is asked again by
  // container name alone.
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  CertFreeCertificateContext(cert);
  CertCloseStore(my, 0);
  // Token containers are not made or removed through CryptoAPI.
  EXPECT_FALSE(CryptAcquireContextA(&prov, "02", kDefaultTokenProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  // Opening container 7f must fail, and only this second refusal's error code is checked.
  EXPECT_FALSE(CryptAcquireContextA(&prov, "7f", kDefaultTokenProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

// The settings name a copy of the module placed in the run folder, with no token label, and
// acquiring a context must then fail with NTE_KEYSET_NOT_DEF.
TEST_F(TokenCsp, ModuleOutsideTheAllowedFoldersIsRefused) {
  const std::string copy = runFile("libsofthsm2.so");
  std::filesystem::copy_file("/usr/lib/softhsm/libsofthsm2.so", copy);
  writeBytes(runFile("windows/") + kTokenSettingsFile, "[TokenCSP]\nModule=" + copy + "\n");
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextA(&prov, "01", kDefaultTokenProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
}

}  // namespace
