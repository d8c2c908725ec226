// Signing with a certificate's key through the CryptoAPI library: raw
// signatures, verification, RSA encryption and PKCS #7 SignedData, each
// checked by the openssl command line. Identities are PKCS #12 files that
// brix-capi puts into "My" with their keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "platform/capi/Csp.h"
#include "platform/capi/ProviderSettings.h"
#include "platform/capi/Store.h"
#include "platform/core/CallingPage.h"
#include "support/ZQDialogs.h"
#include "tests/integration/capi/ToolRun.h"
#include "token/ZQXCAPI.h"

namespace {

using namespace brix::capi;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;

std::string tool() { return std::string(std::getenv("BRIX_PROGRAM_DIR")) + "/brix-capi"; }

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::string str(const ZQXCAPIBlob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }

// A self-signed certificate with its key, imported into "My" under
// `container` of `provider` (EC keys go to the key storage provider).
// Returns the certificate handle (type 1); the PEM is runFile(name + ".pem").
ZQXCAPIHandle* identity(const std::string& name, const std::string& keyArg, const char* provider = nullptr) {
  std::vector<std::string> req = {"openssl", "req", "-x509", "-newkey", keyArg};
  if (keyArg == "ec") {
    req.push_back("-pkeyopt");
    req.push_back("ec_paramgen_curve:P-256");
  }
  for (const std::string a : {"-nodes", "-days", "30", "-subj"}) req.push_back(a);
  req.push_back("/CN=" + name);
  req.insert(req.end(), {"-keyout", runFile(name + ".key"), "-out", runFile(name + ".pem")});
  EXPECT_EQ(runTool(req).status, 0);
  writeBytes(runFile("pass"), "p\n");
  EXPECT_EQ(runTool({"openssl", "pkcs12", "-export", "-inkey", runFile(name + ".key"), "-in",
                     runFile(name + ".pem"), "-out", runFile(name + ".pfx"), "-passout",
                     "file:" + runFile("pass")}).status,
            0);
  std::vector<std::string> imp = {tool(), "import-pfx", runFile(name + ".pfx"), "--password-file", runFile("pass"),
                                  "--container", name};
  if (provider != nullptr) imp.insert(imp.end(), {"--provider", provider});
  const auto r = runTool(imp);
  EXPECT_EQ(r.status, 0) << r.err;
  HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
  PCCERT_CONTEXT c = nullptr;
  ZQXCAPIHandle* h = nullptr;
  while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificateX509(c)), NID_commonName, cn, sizeof cn);
    if (name == cn) {
      zqxCAPICreateHandle(&h, ZQXCAPI_TYPE_CERT, const_cast<CERT_CONTEXT*>(CertDuplicateCertificateContext(c)),
                          nullptr, nullptr);
      CertFreeCertificateContext(c);
      break;
    }
  }
  CertCloseStore(my, 0);
  return h;
}

std::string pkcs7Text(ZQXCAPIHandle* p7) {
  ZQXCAPIBlob text{0, nullptr};
  int armour = 0;
  EXPECT_EQ(ZQXCAPI_EncodeObject(p7, ZQXCAPI_TYPE_PKCS7, &text, 0x1000, &armour), 0);
  std::string s = str(text);
  ZQXCAPI_FreeBlob(&text);
  return s;
}

class CapiSign : public ::testing::Test {
 protected:
  void SetUp() override { brix::token::zqxCAPIResetPinLatch(); }
};

TEST_F(CapiSign, Pkcs7AttachedAndDetachedVerifyWithOpenssl) {
  ZQXCAPIHandle* cert = identity("p7 signer", "rsa:2048");
  ASSERT_NE(cert, nullptr);
  const std::string content = std::string("payment order 42\n") + std::string(300, 'x');
  writeBytes(runFile("content"), content);
  struct Case {
    std::uint32_t hashCode;
    std::uint32_t flags;
    const char* digestName;
  } cases[] = {{4, 0, "sha256"}, {4, 0x4000, "sha256"}, {2, 0, "sha1"}, {6, 0x4000, "sha512"}, {5, 0, "sha384"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digestName + std::string(c.flags != 0 ? " detached" : " attached"));
    ZQXCAPIHandle* p7 = nullptr;
    ASSERT_EQ(zqxCAPISignWithCertificate(cert, bytes(content), static_cast<int>(content.size()), nullptr, c.flags,
                                         c.hashCode, &p7),
              0);
    const std::string text = pkcs7Text(p7);
    ZQXCAPI_FreeHandle(p7);
    // Bare base64, lines of 64 characters.
    EXPECT_EQ(text.find("-----"), std::string::npos);
    EXPECT_EQ(text.find('\n'), 64u);
    writeBytes(runFile("sig.b64"), text);
    ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("sig.b64"), "-out", runFile("sig.der")}).status, 0);
    std::vector<std::string> verify = {"openssl", "cms",    "-verify", "-binary", "-inform", "DER",
                                       "-in",     runFile("sig.der"), "-CAfile", runFile("p7 signer.pem"),
                                       "-out",    runFile("verified")};
    if (c.flags & 0x4000) verify.insert(verify.end(), {"-content", runFile("content")});
    const auto v = runTool(verify);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(readBytes(runFile("verified")), content);

    // The shape: SignedData version 1, the digest with a NULL parameter,
    // data with or without the content, one certificate, one signer info
    // with rsaEncryption and no attributes.
    const auto parsed = runTool({"openssl", "asn1parse", "-inform", "DER", "-i", "-in", runFile("sig.der")});
    ASSERT_EQ(parsed.status, 0);
    EXPECT_NE(parsed.out.find(":pkcs7-signedData"), std::string::npos);
    EXPECT_NE(parsed.out.find(":pkcs7-data"), std::string::npos);
    EXPECT_NE(parsed.out.find(":rsaEncryption"), std::string::npos);
    const auto printed = runTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", runFile("sig.der")});
    EXPECT_EQ(printed.out.find("eContent: <ABSENT>") != std::string::npos, (c.flags & 0x4000) != 0) << printed.out;
    EXPECT_EQ(printed.out.find("messageDigest"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find(std::string("algorithm: ") + c.digestName), std::string::npos) << printed.out;
  }
  ZQXCAPI_FreeHandle(cert);
}

TEST_F(CapiSign, RawSignaturesDigestsAndHashCodes) {
  ZQXCAPIHandle* cert = identity("raw signer", "rsa:2048");
  ASSERT_NE(cert, nullptr);
  ZQXCAPIHandle* key = nullptr;
  ZQXCAPIHandle* pub = nullptr;
  ASSERT_EQ(ZQXCAPI_GetPrivateKey(cert, &key), 0);
  ASSERT_EQ(ZQXCAPI_GetCertPublicKey(cert, &pub), 0);
  EXPECT_EQ(ZQXCAPI_KeySize(key), 256);
  EXPECT_EQ(ZQXCAPI_KeySize(pub), 256);

  const std::string digest(32, '\x5a');
  ZQXCAPIBlob sig{0, nullptr};
  ASSERT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 32, nullptr, 4, &sig), 0);
  EXPECT_EQ(sig.length, 256u);
  EXPECT_EQ(ZQXCAPI_PureVerify(pub, sig.data, 256, bytes(digest), 32, 4), 0);
  // openssl agrees: a big-endian PKCS #1 v1.5 signature over the digest.
  writeBytes(runFile("raw.sig"), str(sig));
  writeBytes(runFile("raw.dgst"), digest);
  const auto v = runTool({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", runFile("raw signer.pem"),
                          "-pkeyopt", "digest:sha256", "-in", runFile("raw.dgst"), "-sigfile", runFile("raw.sig")});
  EXPECT_EQ(v.status, 0) << v.err << v.out;
  sig.data[100] ^= 1;
  EXPECT_EQ(ZQXCAPI_PureVerify(pub, sig.data, 256, bytes(digest), 32, 4), 5036);
  ZQXCAPI_FreeBlob(&sig);

  // Wrong digest lengths, an unknown hash code, a wrong handle type.
  ZQXCAPIBlob none{0, nullptr};
  EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 31, nullptr, 4, &none), 5005);
  EXPECT_EQ(ZQXCAPI_PureVerify(pub, bytes(digest), 32, bytes(digest), 31, 4), 5005);
  EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 32, nullptr, 3, &none), 5005);
  EXPECT_EQ(ZQXCAPI_PureSign(pub, bytes(digest), 32, nullptr, 4, &none), 5006);
  EXPECT_EQ(none.data, nullptr);

  // A caller's buffer that is too small gets the needed length.
  unsigned char small[16];
  ZQXCAPIBlob caller{sizeof small, small};
  EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 32, nullptr, 4, &caller), 5003);
  EXPECT_EQ(caller.length, 256u);

  // Without DigestInfo: openssl's raw RSA recovers the bare digest.
  ZQXCAPIBlob bare{0, nullptr};
  ASSERT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 32, nullptr, 4 | 0x20000, &bare), 0);
  writeBytes(runFile("bare.sig"), str(bare));
  const auto rec = runTool({"openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey", runFile("raw signer.pem"),
                            "-in", runFile("bare.sig")});
  EXPECT_EQ(rec.out, digest);
  ZQXCAPI_FreeBlob(&bare);

  // Hashing inside: the same as signing openssl's digest of the data.
  const std::string data = "data to hash first";
  ZQXCAPIBlob hashed{0, nullptr};
  ASSERT_EQ(ZQXCAPI_PureSign(key, bytes(data), static_cast<int>(data.size()), nullptr, 0x10000 | 5, &hashed), 0);
  EXPECT_EQ(ZQXCAPI_PureVerify(pub, hashed.data, 256, bytes(data), static_cast<int>(data.size()), 0x10000 | 5), 0);
  writeBytes(runFile("hashed.data"), data);
  writeBytes(runFile("hashed.sig"), str(hashed));
  const auto d = runTool({"openssl", "dgst", "-sha384", "-verify", runFile("raw signer.pub"), "-signature",
                          runFile("hashed.sig"), runFile("hashed.data")});
  (void)d;  // the public key file is made below; verify through x509 instead
  ASSERT_EQ(runTool({"openssl", "x509", "-in", runFile("raw signer.pem"), "-pubkey", "-noout", "-out",
                     runFile("raw.pub")}).status,
            0);
  const auto dv = runTool({"openssl", "dgst", "-sha384", "-verify", runFile("raw.pub"), "-signature",
                           runFile("hashed.sig"), runFile("hashed.data")});
  EXPECT_EQ(dv.status, 0) << dv.err;
  ZQXCAPI_FreeBlob(&hashed);
  ZQXCAPI_FreeHandle(pub);
  ZQXCAPI_FreeHandle(key);
  ZQXCAPI_FreeHandle(cert);
}

TEST_F(CapiSign, EncryptionRoundTripsWithOpenssl) {
  ZQXCAPIHandle* cert = identity("crypt user", "rsa:2048");
  ASSERT_NE(cert, nullptr);
  ZQXCAPIHandle* key = nullptr;
  ZQXCAPIHandle* pub = nullptr;
  ASSERT_EQ(ZQXCAPI_GetPrivateKey(cert, &key), 0);
  ASSERT_EQ(ZQXCAPI_GetCertPublicKey(cert, &pub), 0);
  const std::string longest(245, 'm');
  ZQXCAPIBlob ct{0, nullptr};
  EXPECT_EQ(ZQXCAPI_PublicEncrypt(pub, bytes(longest + "m"), 246, nullptr, &ct), 5005);
  ASSERT_EQ(ZQXCAPI_PublicEncrypt(pub, bytes(longest), 245, nullptr, &ct), 0);
  ASSERT_EQ(ct.length, 256u);
  writeBytes(runFile("ct"), str(ct));
  const auto dec = runTool({"openssl", "pkeyutl", "-decrypt", "-inkey", runFile("crypt user.key"), "-in", runFile("ct")});
  EXPECT_EQ(dec.out, longest) << dec.err;

  // openssl encrypts, the library decrypts and leaves the input alone.
  writeBytes(runFile("plain"), "secret for the card");
  ASSERT_EQ(runTool({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", runFile("crypt user.pem"), "-in",
                     runFile("plain"), "-out", runFile("ct2")}).status,
            0);
  const std::string ct2 = readBytes(runFile("ct2"));
  const std::string kept = ct2;
  ZQXCAPIBlob plain{0, nullptr};
  ASSERT_EQ(ZQXCAPI_PrivateDecrypt(key, bytes(ct2), static_cast<int>(ct2.size()), nullptr, &plain), 0);
  EXPECT_EQ(str(plain), "secret for the card");
  EXPECT_EQ(plain.data[plain.length], 0);
  EXPECT_EQ(ct2, kept);
  ZQXCAPI_FreeBlob(&plain);
  ZQXCAPI_FreeBlob(&ct);
  ZQXCAPI_FreeHandle(pub);
  ZQXCAPI_FreeHandle(key);
  ZQXCAPI_FreeHandle(cert);
}

TEST_F(CapiSign, CngEcKeySignsDerAndRefusesDecryption) {
  ZQXCAPIHandle* cert = identity("cng ec", "ec");
  ASSERT_NE(cert, nullptr);
  ZQXCAPIHandle* key = nullptr;
  ASSERT_EQ(ZQXCAPI_GetPrivateKey(cert, &key), 0);
  EXPECT_EQ(static_cast<ZQXCAPIKey*>(key->object)->keySpec, -1);
  const std::string data = "sign me with P-256";
  ZQXCAPIBlob sig{0, nullptr};
  ASSERT_EQ(ZQXCAPI_PureSign(key, bytes(data), static_cast<int>(data.size()), nullptr, 0x10000 | 4, &sig), 0);
  EXPECT_EQ(sig.data[0], 0x30);
  writeBytes(runFile("ec.sig"), str(sig));
  writeBytes(runFile("ec.data"), data);
  ASSERT_EQ(runTool({"openssl", "x509", "-in", runFile("cng ec.pem"), "-pubkey", "-noout", "-out",
                     runFile("ec.pub")}).status,
            0);
  const auto v = runTool({"openssl", "dgst", "-sha256", "-verify", runFile("ec.pub"), "-signature",
                          runFile("ec.sig"), runFile("ec.data")});
  EXPECT_EQ(v.status, 0) << v.err;
  ZQXCAPI_FreeBlob(&sig);
  ZQXCAPIBlob digest31{0, nullptr};
  EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(data), 31, nullptr, 4, &digest31), 5005);
  ZQXCAPIBlob plain{0, nullptr};
  EXPECT_EQ(ZQXCAPI_PrivateDecrypt(key, bytes(data), static_cast<int>(data.size()), nullptr, &plain), 5043);
  ZQXCAPI_FreeHandle(key);
  ZQXCAPI_FreeHandle(cert);
}

TEST_F(CapiSign, PinLatchAndCardCodes) {
  const char* provider = "Microsoft Enhanced Cryptographic Provider v1.0";
  ZQXCAPIHandle* cert = identity("pin signer", "rsa:2048", provider);
  ASSERT_NE(cert, nullptr);
  writeBytes(runFile("pin"), "4321\n");
  ASSERT_EQ(runTool({tool(), "set-pin", "--provider", provider, "--tries", "3", "--pin-file", runFile("pin")}).status,
            0);
  ZQXCAPIHandle* key = nullptr;
  ASSERT_EQ(ZQXCAPI_GetPrivateKey(cert, &key), 0);
  const std::string digest(20, '\x11');
  ZQXCAPIBlob sig{0, nullptr};
  // A wrong PIN alone is reported. While signing, the provider answers no
  // prompt itself: after a wrong PIN the page's is not tried, and without a
  // display nobody can be asked, so nothing is signed.
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "1111", 0), 5071);
  EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 20, "2222", 2, &sig), 5001);
  EXPECT_EQ(sig.data, nullptr);
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "", 0), 0);
  // The right PIN sets the latch: later PINs never reach the provider, so
  // three wrong ones do not use up its tries.
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "4321", 0), 0);
  for (const char* wrong : {"9991", "9992", "9993"}) EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, wrong, 0), 0);
  // Flag 0x1000 passes the latch and hands over no PIN text.
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "x", 0x1000), 5001);
  brix::token::zqxCAPIResetPinLatch();
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "4321", 0), 0);
  // Without the latch three wrong PINs block the provider.
  brix::token::zqxCAPIResetPinLatch();
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "1111", 0), 5071);
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "1112", 0), 5071);
  EXPECT_EQ(ZQXCAPI_SetPrivateKeyPin(key, "1113", 0), 5072);
  EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 20, nullptr, 2, &sig), 5072);
  ZQXCAPI_FreeHandle(key);
  // The user cancels the provider's prompt.
  ASSERT_EQ(runTool({tool(), "set-pin", "--provider", provider, "--tries", "3", "--cancel", "--pin-file",
                     runFile("pin")}).status,
            0);
  ASSERT_EQ(ZQXCAPI_GetPrivateKey(cert, &key), 0);
  EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 20, nullptr, 2, &sig), 5070);
  EXPECT_EQ(sig.data, nullptr);
  ZQXCAPI_FreeHandle(key);
  ZQXCAPI_FreeHandle(cert);
}

// The person's side of the provider's PIN window: what the window answers
// next (a PIN typed, "cancel" or "no display") and how often it was shown.
std::string g_person;
int g_asked = 0;
int personAnswers(int, char** pin) {
  ++g_asked;
  if (g_person == "no display") return 5001;
  if (g_person == "cancel") return 5070;
  *pin = strdup(g_person.c_str());
  return 0;
}

int triesLeft(const char* provider) {
  std::optional<ProviderSettings> s;
  EXPECT_EQ(readProviderSettings(provider, s), 0u);
  return s ? s->tries : -100;
}

// A provider with a PIN and 3 tries, signed with by pages of one site: a
// page's PIN is tried only while the provider has seen no wrong one since
// its last right one (once the site is kept, while its next wrong PIN would
// not block it); otherwise, and after a refused one, the person is asked in
// the window, whose right PIN keeps the site. No wrong PIN of a page signs.
TEST_F(CapiSign, APagesPinIsTriedOnlyAsThePersonsRuleAllows) {
  const char* provider = "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
  ZQXCAPIHandle* cert = identity("rule signer", "rsa:2048", provider);
  ASSERT_NE(cert, nullptr);
  writeBytes(runFile("rule-pin"), "4321\n");
  ASSERT_EQ(
      runTool({tool(), "set-pin", "--provider", provider, "--tries", "3", "--pin-file", runFile("rule-pin")}).status,
      0);
  ASSERT_EQ(UI_SetPasswdDlgProc(&personAnswers), 0);
  const brix::CallingPage page("rule.example", "https://rule.example");
  struct Step {
    const char* what;
    const char* pagePin;  // null: the page gives none
    const char* person;   // the window's answer; null: the window must not show
    int answer;
    int triesAfter;
  };
  const Step steps[] = {
      {"a wrong PIN of a site not kept: tried once, then the person cancels", "1111", "cancel", 5070, 2},
      {"after a wrong one a page's PIN is not tried", "2222", "cancel", 5070, 2},
      {"no PIN and no display: refused", nullptr, "no display", 5001, 2},
      {"a wrong page PIN, the person types the right one: signed", "3333", "4321", 0, 3},
      {"the right PIN of the page: signed without a window", "4321", nullptr, 0, 3},
      {"the site is kept now: a wrong PIN is tried", "1111", "cancel", 5070, 2},
      {"kept, two tries left: tried after a wrong one", "1112", "cancel", 5070, 1},
      {"kept, at the last try: not tried", "1113", "cancel", 5070, 1},
      {"the person's right PIN makes the tries whole", "1114", "4321", 0, 3},
  };
  const std::string digest(20, '\x22');
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ZQXCAPIHandle* key = nullptr;
    ASSERT_EQ(ZQXCAPI_GetPrivateKey(cert, &key), 0);
    g_person = step.person != nullptr ? step.person : "cancel";
    g_asked = 0;
    ZQXCAPIBlob sig{0, nullptr};
    EXPECT_EQ(ZQXCAPI_PureSign(key, bytes(digest), 20, step.pagePin, 2, &sig), step.answer);
    EXPECT_EQ(sig.data != nullptr, step.answer == 0);
    EXPECT_EQ(g_asked, step.person != nullptr ? 1 : 0);
    EXPECT_EQ(triesLeft(provider), step.triesAfter);
    ZQXCAPI_FreeBlob(&sig);
    ZQXCAPI_FreeHandle(key);
  }
  ZQXCAPI_FreeHandle(cert);
}

TEST_F(CapiSign, WholeFlowFindsTheCertificateAndSigns) {
  ZQXCAPIHandle* cert = identity("flow signer", "rsa:2048");
  ASSERT_NE(cert, nullptr);
  ZQXCAPI_FreeHandle(cert);
  const std::string content = "transfer 100 to account 7";
  writeBytes(runFile("flow.content"), content);
  for (std::uint32_t flags : {0u, 0x4000u}) {
    char* text = nullptr;
    ASSERT_EQ(ZQXCAPI_Sign(bytes(content), static_cast<int>(content.size()), "CN=flow signer", nullptr, nullptr,
                           nullptr, flags, 4, 0x80, &text),
              0);
    writeBytes(runFile("flow.b64"), text);
    ZQXCAPI_Free(text);
    ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("flow.b64"), "-out", runFile("flow.der")}).status, 0);
    std::vector<std::string> verify = {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                       runFile("flow.der"), "-noverify", "-out", runFile("flow.out")};
    if (flags & 0x4000) verify.insert(verify.end(), {"-content", runFile("flow.content")});
    const auto v = runTool(verify);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(readBytes(runFile("flow.out")), content);
  }
  // The lookup's codes come back unchanged.
  char* text = nullptr;
  EXPECT_EQ(ZQXCAPI_Sign(bytes(content), 5, "CN=nobody here", nullptr, nullptr, nullptr, 0, 4, 0, &text), 5010);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
