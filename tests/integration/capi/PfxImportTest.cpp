// brix-capi puts a PKCS #12 file's key into a container and its certificate
// into "My"; the certificate is then found there with its key, and what the
// key signs verifies with openssl. Provider PINs count their tries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/core/Utf16.h"
#include "tests/integration/capi/ToolRun.h"
#include "token/ZQXCAPI.h"

#include <openssl/ec.h>

namespace {

using namespace brix::capi;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;

// The tool's path comes from the BRIX_PROGRAM_DIR environment variable.
std::string tool() { return std::string(std::getenv("BRIX_PROGRAM_DIR")) + "/brix-capi"; }

const char* kProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
// The PIN test gives its own provider a PIN, so the import test's needs none.
const char* kPinProvider = "Microsoft Enhanced Cryptographic Provider v1.0";

// lstat reports on a link itself rather than its target. The 0777 mask keeps only permission bits,
// so a private folder compares as 0700.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The certificate of "My" whose subject CN is `cn`, or null.
PCCERT_CONTEXT findInMy(HCERTSTORE store, const std::string& cn) {
  PCCERT_CONTEXT c = nullptr;
  // Passing the previous context back lets the enumeration release it. The one returned is the
  // only context still held, and the caller frees it.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    char text[256] = "";
    // The CN is copied into 256 bytes, so a longer name is cut off and cannot equal cn.
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificateX509(c)), NID_commonName, text, sizeof text);
    if (cn == text) return c;
  }
  return nullptr;
}

class PfxImport : public ::testing::TestWithParam<bool> {};

TEST_P(PfxImport, CertificateLandsInMyWithItsKey) {
  const bool legacy = GetParam();
  // The CN and the container differ by parameter, so each run finds its own certificate and key.
  const std::string cn = legacy ? "pfx legacy" : "pfx modern";
  ASSERT_EQ(runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     runFile("k.pem"), "-out", runFile("c.pem"), "-subj", "/CN=" + cn, "-days", "30"})
                .status,
            0);
  // openssl and the tool both read the password from this file, so the tool must handle the
  // trailing newline the way openssl does.
  writeBytes(runFile("pass"), "pfx pass\n");
  std::vector<std::string> exportArgs = {"openssl", "pkcs12", "-export", "-inkey", runFile("k.pem"),
                                         "-in", runFile("c.pem"), "-out", runFile("id.pfx"),
                                         "-passout", "file:" + runFile("pass")};
  // -legacy makes openssl protect the file with its older PKCS #12 algorithms, so the import is
  // tested for both forms.
  if (legacy) exportArgs.push_back("-legacy");
  ASSERT_EQ(runTool(exportArgs).status, 0);
  const std::string container = legacy ? "legacy" : "modern";
  const auto imported = runTool({tool(), "import-pfx", runFile("id.pfx"), "--password-file",
                                 runFile("pass"), "--container", container});
  ASSERT_EQ(imported.status, 0) << imported.err;

  // A wrong password imports nothing.
  writeBytes(runFile("wrong"), "not it\n");
  // Uses a different container, so a failed import cannot be confused with the first one.
  EXPECT_NE(runTool({tool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("wrong"),
                     "--container", "other"}).status,
            0);

  HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
  ASSERT_NE(my, 0u);
  PCCERT_CONTEXT cert = findInMy(my, cn);
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFree = 0;
  // A nonzero callerFree obliges this test to release prov, which it does after signing.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree))
      << std::hex << GetLastError();
  EXPECT_EQ(spec, AT_KEYEXCHANGE);
  EXPECT_TRUE(callerFree);

  // The container's key carries the certificate too.
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, spec, &key));
  DWORD n = 0;
  // Called first with a null buffer to learn the size, then again to fill it.
  ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
  std::vector<unsigned char> der(n);
  ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &n, 0));
  EXPECT_EQ(der, std::vector<unsigned char>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
  CryptDestroyKey(key);

  const std::string data = "signed with the imported key";
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<DWORD>(data.size()), 0));
  std::vector<unsigned char> sig(256);
  n = static_cast<DWORD>(sig.size());
  ASSERT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &n)) << std::hex << GetLastError();
  CryptDestroyHash(hash);
  // CryptSignHash returns the RSA signature in little-endian byte order, and openssl expects
  // big-endian, so the 256 bytes are reversed.
  writeBytes(runFile("sig"), std::string(sig.rbegin(), sig.rend()));
  writeBytes(runFile("signed.txt"), data);
  ASSERT_EQ(runTool({"openssl", "x509", "-in", runFile("c.pem"), "-pubkey", "-noout", "-out",
                     runFile("pub.pem")}).status,
            0);
  const auto verified = runTool({"openssl", "dgst", "-sha256", "-verify", runFile("pub.pem"),
                                 "-signature", runFile("sig"), runFile("signed.txt")});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  CryptReleaseContext(prov, 0);
  CertFreeCertificateContext(cert);
  CertCloseStore(my, 0);

  // The layout: private folders, key files readable by the owner only.
  const std::filesystem::path capi = runFile("capi/CurrentUser");
  // Folders must be 0700 and key files 0600, anywhere in the container's tree.
  EXPECT_EQ(modeOf(capi / "My"), 0700u);
  EXPECT_EQ(modeOf(capi / "csp" / kProvider), 0700u);
  int keys = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(capi / "csp" / kProvider / container)) {
    if (e.is_directory()) {
      EXPECT_EQ(modeOf(e.path()), 0700u) << e.path();
    }
    if (e.path().extension() == ".key") {
      ++keys;
      EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    }
  }
  // The import must write exactly one key file into the container.
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(modeOf(capi / "csp" / kProvider / container), 0700u);
  // "list" must show both the new certificate and the provider holding its key.
  const auto listed = runTool({tool(), "list"});
  EXPECT_NE(listed.out.find(cn), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(kProvider), std::string::npos) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(ModernAndLegacy, PfxImport, ::testing::Values(false, true));

// An EC key has no CSP container: it becomes a persisted key of the
// software key storage provider, and the link names that provider (type 0).
TEST(PfxImportEc, KeyGoesToTheKeyStorageProvider) {
  ASSERT_EQ(runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", runFile("ec.key"), "-out", runFile("ec.pem"), "-subj", "/CN=pfx ec",
                     "-days", "30"}).status,
            0);
  writeBytes(runFile("pass"), "ec pass\n");
  ASSERT_EQ(runTool({"openssl", "pkcs12", "-export", "-inkey", runFile("ec.key"), "-in", runFile("ec.pem"),
                     "-out", runFile("ec.pfx"), "-passout", "file:" + runFile("pass")}).status,
            0);
  const auto imported = runTool({tool(), "import-pfx", runFile("ec.pfx"), "--password-file",
                                 runFile("pass"), "--container", "ec-key"});
  ASSERT_EQ(imported.status, 0) << imported.err;

  HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
  PCCERT_CONTEXT cert = findInMy(my, "pfx ec");
  ASSERT_NE(cert, nullptr);
  DWORD size = 0;
  // Reads the certificate's key link with the same size-then-data pattern used for KP_CERTIFICATE.
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<unsigned char> buf(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  EXPECT_EQ(std::u16string(info->pwszProvName), kSoftwareKsp);
  EXPECT_EQ(info->dwProvType, 0u);
  EXPECT_EQ(std::u16string(info->pwszContainerName), u"ec-key");

  ZQCNG_FunctionTable* t = nullptr;
  ASSERT_EQ(ZQCNG_Init(&t), 0);
  NCRYPT_PROV_HANDLE prov = 0;
  NCRYPT_KEY_HANDLE key = 0;
  // Opens the provider and key by the names stored in the link, so the link itself is what gets
  // tested.
  ASSERT_EQ(t->NCryptOpenStorageProvider(&prov, info->pwszProvName, 0), 0);
  ASSERT_EQ(t->NCryptOpenKey(prov, &key, info->pwszContainerName, 0, 0), 0);
  unsigned char digest[32];
  // Fixed digest bytes 0, 3, 6 … 93; openssl receives the same 32 bytes.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(3 * i);
  unsigned char sig[64];
  std::uint32_t n = 0;
  // For P-256 the signature is r then s, 32 bytes each, 64 in all.
  ASSERT_EQ(t->NCryptSignHash(key, nullptr, digest, 32, sig, sizeof sig, &n, 0), 0);
  ASSERT_EQ(n, 64u);
  // Frees the key before its provider, and only then the function table.
  t->NCryptFreeObject(key);
  t->NCryptFreeObject(prov);
  ZQCNG_Free(&t);
  CertFreeCertificateContext(cert);
  CertCloseStore(my, 0);

  // r || s as DER, checked by openssl against the certificate's key.
  ECDSA_SIG* es = ECDSA_SIG_new();
  // BN_bin2bn reads big-endian, so each 32-byte half becomes r or s unchanged.
  ECDSA_SIG_set0(es, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(es, &der);
  writeBytes(runFile("ec.sig"), std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLength)));
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
  writeBytes(runFile("ec.digest"), std::string(reinterpret_cast<char*>(digest), 32));
  ASSERT_EQ(runTool({"openssl", "x509", "-in", runFile("ec.pem"), "-pubkey", "-noout", "-out",
                     runFile("ec.pub")}).status,
            0);
  // pkeyutl -verify checks the signature over the raw 32-byte digest without hashing it again.
  const auto r = runTool({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", runFile("ec.pub"), "-in",
                          runFile("ec.digest"), "-sigfile", runFile("ec.sig")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(modeOf(runFile("capi/CurrentUser/ksp/ec-key.key")), 0600u);
}

TEST(ProviderPin, WrongPinsCountDownToBlocked) {
  ASSERT_EQ(runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     runFile("k.pem"), "-out", runFile("c.pem"), "-subj", "/CN=pin", "-days", "30"})
                .status,
            0);
  writeBytes(runFile("pass"), "x\n");
  ASSERT_EQ(runTool({"openssl", "pkcs12", "-export", "-inkey", runFile("k.pem"), "-in", runFile("c.pem"),
                     "-out", runFile("id.pfx"), "-passout", "file:" + runFile("pass")}).status,
            0);
  ASSERT_EQ(runTool({tool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass"),
                     "--container", "pinned", "--provider", kPinProvider}).status,
            0);
  writeBytes(runFile("pin"), "4321\n");
  // The provider gets PIN 4321 with three tries.
  ASSERT_EQ(runTool({tool(), "set-pin", "--provider", kPinProvider, "--tries", "3", "--pin-file",
                     runFile("pin")}).status,
            0);
  // The list file holds no PIN in clear.
  EXPECT_EQ(readBytes(runFile("capi/CurrentUser/csp/providers")).find("4321"), std::string::npos);

  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "pinned", kPinProvider, PROV_RSA_FULL, 0));
  // Returns 0 on success, or GetLastError's code on failure.
  auto setPin = [&](const char* pin) {
    return CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const unsigned char*>(pin), 0)
               ? 0u
               : GetLastError();
  };
  struct Step {
    const char* pin;
    DWORD result;
  } steps[] = {
      {"1111", SCARD_W_WRONG_CHV}, {"4321", 0},  // a right PIN restores the tries
      {"1111", SCARD_W_WRONG_CHV}, {"2222", SCARD_W_WRONG_CHV}, {"3333", SCARD_W_CHV_BLOCKED},
      {"4321", SCARD_W_CHV_BLOCKED},
  };
  for (const auto& s : steps) EXPECT_EQ(setPin(s.pin), s.result) << s.pin;
  // Blocked: signing fails too, with no PIN accepted.
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  std::vector<unsigned char> sig(256);
  DWORD n = 256;
  // With the PIN blocked, signing is refused with the same code.
  EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n));
  EXPECT_EQ(GetLastError(), SCARD_W_CHV_BLOCKED);
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);

  // A provider whose prompt the user cancels.
  ASSERT_EQ(runTool({tool(), "set-pin", "--provider", kPinProvider, "--tries", "3", "--cancel",
                     "--pin-file", runFile("pin")}).status,
            0);
  ASSERT_TRUE(CryptAcquireContextA(&prov, "pinned", kPinProvider, PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  n = 256;
  EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n));
  EXPECT_EQ(GetLastError(), SCARD_W_CANCELLED_BY_USER);
  // Supplying the PIN directly bypasses the prompt, and the same hash then signs.
  EXPECT_EQ(setPin("4321"), 0u);
  n = 256;
  EXPECT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n));
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
}

// What fails is said with its file, store or container, the cause in words
// and the stand-in's code beside them, exit 1.
TEST(ToolFailures, NameTheFileOrStoreAndTheCause) {
  writeBytes(runFile("not-a-cert.pem"), "this is no certificate\n");
  const std::string missing = runFile("no-such-dir") + "/root.pem";
  // Each case's args follow the tool's path. Every string in said must appear on stderr.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
  } cases[] = {
      {{"import-cert", missing, "--store", "Root"},
       {"cannot read " + missing, "No such file or directory (ENOENT)"}},
      {{"import-pfx", missing, "--password-stdin"},
       {"cannot read " + missing, "No such file or directory (ENOENT)"}},
      {{"import-cert", runFile("not-a-cert.pem"), "--store", "Root"},
       {runFile("not-a-cert.pem") + " holds no certificate (neither PEM nor DER)", "(error 0x8009310B)"}},
      {{"list", "--store", "NoSuchStore"},
       {"cannot open the store \"NoSuchStore\" of the current user: not found (error 0x00000002)",
        "the stores are My, Root, CA, AddressBook and Request"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runTool(argv);
    // Labels failures with the subcommand and its first argument.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 1);
    for (const std::string& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    // A generic "failed (error" message must never stand in for a named cause.
    EXPECT_EQ(r.err.find("failed (error"), std::string::npos) << r.err;
  }
}

}  // namespace
