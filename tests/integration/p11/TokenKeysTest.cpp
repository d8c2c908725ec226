// Token keys inside the crypto library, on SoftHSM2, with the openssl CLI
// (and pkcs11-tool) as the oracle: every signature, envelope and shared
// secret is checked by an independent implementation.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "TokenRun.h"
#include "TokenSession.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "platform/ossl/ExData.h"
#include "tests/testkit/RunProgram.h"
#include "token/ZQP11Crypt.h"

using namespace tokenrun;

namespace {

// Each test opens its own TokenSession, while these suite-wide steps run once. The crypto library
// is therefore initialised before any handle exists, and it is cleaned up only after the last test
// has freed its handles.
class TokenKeys : public ::testing::Test {
 protected:
  // The component holds a crypto-library reference for its lifetime.
  static void SetUpTestSuite() {
    ZQXCrypt_Init();
    ASSERT_TRUE(prepare()) << "no SoftHSM fixture token";
  }
  static void TearDownTestSuite() { ZQXCrypt_Cleanup(); }
};

// Owns one output buffer that the crypto library fills in, and releases it with ZQXCrypt_FreeBlob
// when the scope ends. bytes() copies the buffer out and gives an empty vector while nothing has
// been filled in.
struct Blob {
  ZQXCryptBlob blob{0, nullptr};
  ~Blob() { ZQXCrypt_FreeBlob(&blob); }
  Bytes bytes() const { return blob.bytes != nullptr ? Bytes(blob.bytes, blob.bytes + blob.length) : Bytes{}; }
  std::string text() const { return std::string(reinterpret_cast<const char*>(blob.bytes), blob.length); }
};

using Handle = CryptHandle;

// Reads the token object `label` of `kind` into a record that the caller must release with
// ZQXP11_FreeObject. Only kind 19, the kind the listing test finds marked private, is searched
// with the private flag set. A failed read is recorded as a test failure and the record is
// returned anyway.
ZQXP11Object readObject(TokenSession& t, const char* label, std::uint32_t kind) {
  ZQXP11Object o{};
  EXPECT_EQ(ZQXP11Crypt_ReadObject(t.get(), label, kind, kind == 19 ? CK_TRUE : CK_FALSE, &o), 0) << label;
  return o;
}

// A key handle for the token's private key `label`.
void keyHandle(TokenSession& t, const char* label, Handle* out) {
  ASSERT_EQ(privateKeyHandle(t, label, out), 0) << label;
}

// Decodes the fixture certificate <name>.der into a crypto-library handle owned by *out, whose
// destructor frees it.
void certHandle(const char* name, Handle* out) {
  const Bytes der = readBytes(fixtureFile(std::string(name) + ".der"));
  ASSERT_EQ(ZQXCrypt_DecodeObject(&out->h, ZQX_TYPE_CERT, der.data(), static_cast<int>(der.size()), 0, nullptr), 0);
}

// Turns the library's text output back into raw bytes. The bytes are copied out of `der` before
// its destructor frees the decoded buffer.
Bytes decodeBase64(const Blob& text) {
  Blob der;
  EXPECT_EQ(ZQXCrypt_Decode(reinterpret_cast<const char*>(text.blob.bytes), text.blob.length, &der.blob, nullptr), 0);
  return der.bytes();
}

// Loads a PEM private or public key for the openssl-side checks. The caller owns the result and
// frees it with EVP_PKEY_free; it is null when the file cannot be parsed.
EVP_PKEY* readPem(const std::string& path, bool isPrivate) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

// PKCS#1 v1.5 signing is deterministic. The token's signature over the same data must therefore
// equal, byte for byte, both what openssl makes from the fixture's cert1.key and what pkcs11-tool
// makes with the token's key.
TEST_F(TokenKeys, RsaPkcs1SignatureEqualsOpensslAndPkcs11Tool) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  const Bytes data = bytesOf("hello from the token");
  const std::string dataFile = runFile("rsa-data");
  writeBytes(dataFile, data);

  ZQXP11Object key = readObject(t, "cert1", 19);
  Blob text;
  // The one-shot takes the record read above rather than a key handle. Its text output is decoded
  // to the raw signature before comparing.
  ASSERT_EQ(ZQXP11Crypt_XPureSign(t.get(), key, data.data(), static_cast<int>(data.size()), 4 | 0x10000, &text.blob), 0);
  EXPECT_NE(key.attributes, nullptr);  // the one-shot leaves the caller's block alone
  const Bytes ours = decodeBase64(text);
  // 256 bytes is the length of cert1's 2048-bit modulus, which the object listing test checks as
  // 256.
  ASSERT_EQ(ours.size(), 256u);

  ASSERT_EQ(openssl({"dgst", "-sha256", "-sign", fixtureFile("cert1.key"), "-out", runFile("rsa-openssl.sig"), dataFile}), 0);
  EXPECT_EQ(ours, readBytes(runFile("rsa-openssl.sig")));
  // --id 01 selects the same key on the pkcs11-tool side: the listing test finds ID 0x01 on the
  // private key labelled cert1.
  ASSERT_EQ(brix::testkit::runProgram({"/usr/bin/pkcs11-tool", "--module", kSoftHsm, "--login", "--pin", kUserPin,
                                       "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", "01", "--input-file",
                                       dataFile, "--output-file", runFile("rsa-p11tool.sig")}),
            0);
  EXPECT_EQ(ours, readBytes(runFile("rsa-p11tool.sig")));
  // The record still owns its attributes block, as checked above, so it is released here.
  ZQXP11_FreeObject(&key);
}

TEST_F(TokenKeys, Pkcs7SignaturesVerifyWithOpensslCms) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  Handle cert;
  certHandle("cert1", &cert);
  ZQXP11Object key = readObject(t, "cert1", 19);
  // 1024 bytes of content, compared again after openssl extracts it from the signed structure.
  const Bytes data(1024, 'x');

  // SHA-256 with PKCS#1 v1.5, and SHA-256 RSASSA-PSS done by the token.
  for (std::uint32_t option : {4u, 0x84u}) {
    Blob text;
    ASSERT_EQ(ZQXP11Crypt_XSignData(t.get(), cert.h, key, data.data(), static_cast<int>(data.size()), 0, option,
                                    &text.blob),
              0)
        << option;
    // File names carry the option value, so the two runs do not overwrite each other's output.
    const std::string p7 = runFile("signed-" + std::to_string(option) + ".p7");
    writeBytes(p7, decodeBase64(text));
    const std::string content = runFile("content-" + std::to_string(option));
    // -noverify skips the certificate chain checks but not the signature check, and -out recovers
    // the embedded content.
    EXPECT_EQ(openssl({"cms", "-verify", "-inform", "DER", "-in", p7, "-noverify", "-binary", "-out", content}), 0)
        << option;
    EXPECT_EQ(readBytes(content), data) << option;
  }
  ZQXP11_FreeObject(&key);
}

TEST_F(TokenKeys, CmsEnvelopeOpensThroughTheTokenKey) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  const Bytes plain = bytesOf("for the token holder only");
  writeBytes(runFile("plain"), plain);
  // openssl seals the plaintext to the enc1 certificate with AES-256, so only the token's enc1
  // private key can open it.
  ASSERT_EQ(openssl({"cms", "-encrypt", "-binary", "-aes256", "-in", runFile("plain"), "-outform", "DER", "-out",
                     runFile("envelope.der"), fixtureFile("enc1.pem")}),
            0);
  const Bytes envelope = readBytes(runFile("envelope.der"));
  Blob text;
  // XDecrypt takes the envelope as text, so the DER is first run through ZQXCrypt_Encode, the
  // counterpart of the ZQXCrypt_Decode used elsewhere in this file.
  ASSERT_EQ(ZQXCrypt_Encode(envelope.data(), static_cast<int>(envelope.size()), &text.blob, nullptr), 0);

  Handle cert;
  certHandle("enc1", &cert);
  ZQXP11Object key = readObject(t, "enc1", 19);
  Blob out;
  // The enc1 certificate and the enc1 private key record go in together. The output is the raw
  // plaintext and is compared without decoding.
  ASSERT_EQ(ZQXP11Crypt_XDecrypt(t.get(), cert.h, key, reinterpret_cast<const char*>(text.blob.bytes),
                                 text.blob.length, 0, &out.blob),
            0);
  EXPECT_EQ(out.bytes(), plain);

  // The wrong certificate for the key is refused before the token is asked.
  Handle other;
  certHandle("cert1", &other);
  Blob refused;
  EXPECT_EQ(ZQXP11Crypt_XDecrypt(t.get(), other.h, key, reinterpret_cast<const char*>(text.blob.bytes),
                                 text.blob.length, 0, &refused.blob),
            5060);
  ZQXP11_FreeObject(&key);
}

TEST_F(TokenKeys, RsaPaddingsReachTheTokenAsTheirMechanisms) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  Handle key;
  // The key handle wraps the token's enc1 private key, so every private operation below runs on
  // the token, while openssl only ever holds enc1.pub.pem.
  keyHandle(t, "enc1", &key);
  const std::string pub = fixtureFile("enc1.pub.pem");

  // PSS from the bare digest, checked by openssl under PSS.
  const Bytes digest = sha("SHA256", bytesOf("pss by the token"));
  writeBytes(runFile("digest"), digest);
  Blob pss;
  // 32 bytes is the SHA-256 digest length. openssl is told to expect a 32-byte salt and SHA-256 so
  // that its check matches what the library asked the token for.
  ASSERT_EQ(ZQXCrypt_PrivateEncrypt(key.h, digest.data(), 32, 0x84, &pss.blob), 0);
  writeBytes(runFile("pss.sig"), pss.bytes());
  EXPECT_EQ(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", runFile("digest"), "-sigfile",
                     runFile("pss.sig"), "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32",
                     "-pkeyopt", "digest:sha256"}),
            0);

  // No padding: CKM_RSA_X_509, the bare RSA operation.
  auto* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(static_cast<EVP_PKEY*>(key.h->object)));
  Bytes block(256, 0x33);
  // A leading zero byte keeps the 256-byte block numerically below the modulus, which an unpadded
  // RSA operation requires.
  block[0] = 0x00;
  Bytes raw(256);
  ASSERT_EQ(RSA_private_encrypt(256, block.data(), raw.data(), rsa, RSA_NO_PADDING), 256);
  writeBytes(runFile("raw.sig"), raw);
  ASSERT_EQ(openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in", runFile("raw.sig"), "-pkeyopt",
                     "rsa_padding_mode:none", "-out", runFile("raw.recovered")}),
            0);
  // Recovering with the public key and no padding must give back the exact block, leading zero
  // included.
  EXPECT_EQ(readBytes(runFile("raw.recovered")), block);

  // Decryption of what openssl encrypted, PKCS#1 v1.5 and OAEP (SHA-1).
  const Bytes secret = bytesOf("session key bytes");
  writeBytes(runFile("secret"), secret);
  struct Case {
    const char* padding;
    std::uint32_t flags;
  } cases[] = {{"rsa_padding_mode:pkcs1", 0}, {"rsa_padding_mode:oaep", 0x40}};
  for (const Case& c : cases) {
    // The flags value keeps the two ciphertext files apart.
    const std::string ct = runFile(std::string("ct-") + std::to_string(c.flags));
    ASSERT_EQ(openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", runFile("secret"), "-pkeyopt",
                       c.padding, "-out", ct}),
              0);
    const Bytes cipher = readBytes(ct);
    Blob out;
    ASSERT_EQ(ZQXCrypt_PrivateDecrypt(key.h, cipher.data(), static_cast<int>(cipher.size()), c.flags, &out.blob), 0)
        << c.padding;
    EXPECT_EQ(out.bytes(), secret) << c.padding;
  }
}

TEST_F(TokenKeys, EcdsaSignaturesVerifyWithOpenssl) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  const Bytes data = bytesOf("ecdsa on the token");
  writeBytes(runFile("ec-data"), data);
  struct Case {
    const char* label;
    std::uint32_t flags;
    const char* digest;
  } cases[] = {{"ec256", 4 | 0x10000, "-sha256"}, {"ec521", 6 | 0x10000, "-sha512"}};
  for (const Case& c : cases) {
    Handle key;
    keyHandle(t, c.label, &key);
    Blob sig;
    // PureSign is given the whole message, not a digest, and its output is written unchanged for
    // openssl dgst -verify.
    ASSERT_EQ(ZQXCrypt_PureSign(key.h, data.data(), static_cast<int>(data.size()), c.flags, &sig.blob), 0) << c.label;
    const std::string sigFile = runFile(std::string(c.label) + ".sig");
    writeBytes(sigFile, sig.bytes());
    EXPECT_EQ(openssl({"dgst", c.digest, "-verify", fixtureFile(std::string(c.label) + ".pub.pem"), "-signature",
                       sigFile, runFile("ec-data")}),
              0)
        << c.label;
  }
}

TEST_F(TokenKeys, EcdhEqualsOpensslDerive) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  for (const char* label : {"ec256", "ec521"}) {
    // The label decides which curve the peer key is generated on, so the peer key and the token
    // key share a curve.
    const std::string curve = std::string(label) == "ec256" ? "P-256" : "P-521";
    const std::string peerKey = runFile(std::string("peer-") + label + ".key");
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out", peerKey}), 0);
    const std::string expected = runFile(std::string("ecdh-") + label);
    // openssl computes the expected secret from the peer's private key and the public half of the
    // token key.
    ASSERT_EQ(openssl({"pkeyutl", "-derive", "-inkey", peerKey, "-peerkey", fixtureFile(std::string(label) + ".pub.pem"),
                       "-out", expected}),
              0);

    Handle key;
    keyHandle(t, label, &key);
    EVP_PKEY* peer = readPem(peerKey, true);
    ASSERT_NE(peer, nullptr);
    // The context is built on the token-backed key, so the derivation itself runs with the token's
    // private key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key.h->object), nullptr);
    ASSERT_NE(ctx, nullptr);
    std::size_t n = 0;
    ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
    // A null output buffer asks only for the secret's length. The second call fills the buffer and
    // may lower n, hence the resize.
    ASSERT_EQ(EVP_PKEY_derive(ctx, nullptr, &n), 1);
    Bytes secret(n);
    ASSERT_EQ(EVP_PKEY_derive(ctx, secret.data(), &n), 1) << label;
    secret.resize(n);
    // ECDH is symmetric, so both sides must arrive at the same bytes.
    EXPECT_EQ(secret, readBytes(expected)) << label;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
  }
}

// A failed token operation reports the token's mapped status through the
// crypto library, never its generic failure code.
TEST_F(TokenKeys, FailedTokenOperationsReportTheTokenStatus) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  Handle rsa, ec;
  keyHandle(t, "cert1", &rsa);
  keyHandle(t, "ec256", &ec);
  // Logging out after the handles are made leaves the handles in place while the token refuses to
  // use the private keys.
  ASSERT_EQ(ZQXP11_Logout(t.get()), 0);

  const Bytes digest = sha("SHA256", bytesOf("after logout"));
  Blob out;
  // Each private-key call must return 9063, the same status an anonymous session gets in the
  // object tests when it asks for private keys, rather than a generic failure.
  EXPECT_EQ(ZQXCrypt_PureSign(rsa.h, digest.data(), 32, 4, &out.blob), 9063);
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(rsa.h, digest.data(), 32, 0x84, &out.blob), 9063);
  EXPECT_EQ(ZQXCrypt_PureSign(ec.h, digest.data(), 32, 4, &out.blob), 9063);

  // The EC_KEY is fetched so that the status stored on it can be read after the derive.
  auto* ecKey = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(ec.h->object)));
  EVP_PKEY* peer = readPem(fixtureFile("ec256.pub.pem"), false);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(ec.h->object), nullptr);
  // 64 bytes is more than enough room for a 32-byte P-256 shared secret; the call is expected to
  // fail anyway.
  std::size_t n = 64;
  Bytes secret(n);
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  // EVP_PKEY_derive can only report failure as a return value other than 1, so the token's status
  // is read back from the key afterwards.
  EXPECT_NE(EVP_PKEY_derive(ctx, secret.data(), &n), 1);
  EXPECT_EQ(brix::ossl::ecEcdhStatus(ecKey), 9063);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
}
