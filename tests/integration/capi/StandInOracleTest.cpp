// The CryptoAPI stand-in against the openssl command line: key blobs,
// signatures and RSA encryption in CryptoAPI byte order, symmetric ciphers
// with chaining and final padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/core/Random.h"
#include "tests/integration/capi/ToolRun.h"
#include "tests/unit/capi/TestHex.h"
#include "token/ZQXCAPI.h"

namespace {

using namespace brix::capi;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::toHex;
using brix::test::writeBytes;

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  EXPECT_TRUE(brix::randomBytes(b.data(), n));
  return b;
}

class StandInOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = runFile("rsa.pem");
    ASSERT_EQ(runTool({"openssl", "genrsa", "-out", key_, "2048"}).status, 0);
    ASSERT_EQ(runTool({"openssl", "rsa", "-in", key_, "-pubout", "-out", runFile("rsa.pub")}).status, 0);
    ASSERT_EQ(runTool({"openssl", "rsa", "-in", key_, "-outform", "MSBLOB", "-out", runFile("rsa.blob")}).status, 0);
    ASSERT_EQ(runTool({"openssl", "rsa", "-in", key_, "-pubout", "-outform", "MSBLOB", "-out",
                       runFile("rsa.pubblob")}).status,
              0);
    privateBlob_ = bytesOf(readBytes(runFile("rsa.blob")));
    publicBlob_ = bytesOf(readBytes(runFile("rsa.pubblob")));
  }
  static std::string key_;
  static Bytes privateBlob_;
  static Bytes publicBlob_;
};
std::string StandInOracle::key_;
Bytes StandInOracle::privateBlob_;
Bytes StandInOracle::publicBlob_;

Bytes exportBlob(HCRYPTKEY key, DWORD type) {
  DWORD n = 0;
  EXPECT_TRUE(CryptExportKey(key, 0, type, 0, nullptr, &n));
  Bytes out(n);
  EXPECT_TRUE(CryptExportKey(key, 0, type, 0, out.data(), &n)) << std::hex << GetLastError();
  out.resize(n);
  return out;
}

TEST_F(StandInOracle, KeyBlobsAreTheBytesOpensslWrites) {
  ASSERT_EQ(privateBlob_.size(), 1172u);  // 20 + 9 * 256 / 2
  ASSERT_EQ(publicBlob_.size(), 276u);    // 20 + 256
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptImportKey(prov, privateBlob_.data(), static_cast<DWORD>(privateBlob_.size()), 0,
                             CRYPT_EXPORTABLE, &key));
  EXPECT_EQ(exportBlob(key, PRIVATEKEYBLOB), privateBlob_);
  EXPECT_EQ(exportBlob(key, PUBLICKEYBLOB), publicBlob_);
  DWORD bits = 0, n = sizeof bits;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<unsigned char*>(&bits), &n, 0));
  EXPECT_EQ(bits, 2048u);
  CryptDestroyKey(key);
  // Without CRYPT_EXPORTABLE the private half stays in.
  ASSERT_TRUE(CryptImportKey(prov, privateBlob_.data(), static_cast<DWORD>(privateBlob_.size()), 0, 0, &key));
  DWORD size = 0;
  EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  EXPECT_EQ(exportBlob(key, PUBLICKEYBLOB), publicBlob_);
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
}

TEST_F(StandInOracle, SignaturesAreLittleEndianPkcs1) {
  // A memory key set: the key never reaches the disk.
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "oracle-signer", nullptr, PROV_RSA_AES,
                                   CRYPT_NEWKEYSET | CRYPT_BRIX_MEMORY_KEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptImportKey(prov, privateBlob_.data(), static_cast<DWORD>(privateBlob_.size()), 0, 0, &key));
  EXPECT_FALSE(std::filesystem::exists(runFile("capi/CurrentUser/csp")));

  const std::string data = "signed through the stand-in";
  writeBytes(runFile("signed.txt"), data);
  struct Case {
    ALG_ID alg;
    const char* digest;
  } cases[] = {{CALG_SHA1, "-sha1"}, {CALG_MD5, "-md5"}, {CALG_SHA_256, "-sha256"},
               {CALG_SHA_384, "-sha384"}, {CALG_SHA_512, "-sha512"}};
  for (const auto& c : cases) {
    for (DWORD flags : {DWORD{0}, CRYPT_NOHASHOID}) {
      HCRYPTHASH hash = 0;
      ASSERT_TRUE(CryptCreateHash(prov, c.alg, 0, 0, &hash));
      ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<DWORD>(data.size()), 0));
      DWORD n = 0;
      ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, flags, nullptr, &n));
      Bytes sig(n);
      ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, flags, sig.data(), &n))
          << std::hex << GetLastError();
      Bytes bigEndian(sig.rbegin(), sig.rend());
      writeBytes(runFile("sig"), textOf(bigEndian));
      if (flags == 0) {
        const auto r = runTool({"openssl", "dgst", c.digest, "-verify", runFile("rsa.pub"),
                                "-signature", runFile("sig"), runFile("signed.txt")});
        EXPECT_EQ(r.status, 0) << c.digest << r.out << r.err;
      } else {
        // Without the DigestInfo: the bare digest, PKCS #1 padded.
        DWORD dn = 64;
        Bytes digest(64);
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &dn, 0));
        digest.resize(dn);
        writeBytes(runFile("digest"), textOf(digest));
        const auto r = runTool({"openssl", "pkeyutl", "-sign", "-inkey", key_, "-in", runFile("digest"),
                                "-out", runFile("expected")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(textOf(bigEndian), readBytes(runFile("expected"))) << c.digest;
      }
      // Our own check agrees, and one flipped byte is a bad signature.
      HCRYPTKEY pub = 0;
      ASSERT_TRUE(CryptImportKey(prov, publicBlob_.data(), static_cast<DWORD>(publicBlob_.size()), 0, 0, &pub));
      EXPECT_TRUE(CryptVerifySignatureA(hash, sig.data(), n, pub, nullptr, flags));
      sig[10] ^= 1;
      EXPECT_FALSE(CryptVerifySignatureA(hash, sig.data(), n, pub, nullptr, flags));
      EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
      CryptDestroyKey(pub);
      CryptDestroyHash(hash);
    }
  }
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  ASSERT_TRUE(CryptAcquireContextA(&prov, "oracle-signer", nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET));
}

TEST_F(StandInOracle, RsaEncryptionIsLittleEndian) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY pub = 0, priv = 0;
  ASSERT_TRUE(CryptImportKey(prov, publicBlob_.data(), static_cast<DWORD>(publicBlob_.size()), 0, 0, &pub));
  ASSERT_TRUE(CryptImportKey(prov, privateBlob_.data(), static_cast<DWORD>(privateBlob_.size()), 0, 0, &priv));
  const std::string secret = "a session key";
  Bytes buf(256);
  std::copy(secret.begin(), secret.end(), buf.begin());
  DWORD n = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(CryptEncrypt(pub, 0, 1, 0, buf.data(), &n, static_cast<DWORD>(buf.size())));
  ASSERT_EQ(n, 256u);
  writeBytes(runFile("ct"), textOf(Bytes(buf.rbegin(), buf.rend())));
  auto r = runTool({"openssl", "pkeyutl", "-decrypt", "-inkey", key_, "-in", runFile("ct")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, secret);
  // And the other way round.
  writeBytes(runFile("pt"), secret);
  r = runTool({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", runFile("rsa.pub"), "-in",
               runFile("pt"), "-out", runFile("ct2")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ct = readBytes(runFile("ct2"));
  Bytes le(ct.rbegin(), ct.rend());
  n = static_cast<DWORD>(le.size());
  ASSERT_TRUE(CryptDecrypt(priv, 0, 1, 0, le.data(), &n));
  EXPECT_EQ(std::string(le.begin(), le.begin() + n), secret);
  // A short output buffer reports the size needed.
  Bytes small(16);
  n = 4;
  EXPECT_FALSE(CryptEncrypt(pub, 0, 1, 0, small.data(), &n, 16));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 256u);
  CryptDestroyKey(pub);
  CryptDestroyKey(priv);
  CryptReleaseContext(prov, 0);
}

struct CipherCase {
  ALG_ID alg;
  std::size_t keyLength;
  std::size_t block;  // 0: stream
  DWORD mode;
  const char* name;
  bool legacy;
};
constexpr CipherCase kCiphers[] = {
    {CALG_DES, 8, 8, CRYPT_MODE_CBC, "des-cbc", true},
    {CALG_3DES, 24, 8, CRYPT_MODE_CBC, "des-ede3-cbc", false},
    {CALG_3DES, 24, 8, CRYPT_MODE_ECB, "des-ede3-ecb", false},
    {CALG_AES_128, 16, 16, CRYPT_MODE_CBC, "aes-128-cbc", false},
    {CALG_AES_192, 24, 16, CRYPT_MODE_CBC, "aes-192-cbc", false},
    {CALG_AES_256, 32, 16, CRYPT_MODE_CBC, "aes-256-cbc", false},
    {CALG_AES_256, 32, 16, CRYPT_MODE_ECB, "aes-256-ecb", false},
    {CALG_RC4, 16, 0, CRYPT_MODE_CBC, "rc4", true},
};

TEST_F(StandInOracle, CiphersChainAcrossCallsAndPadAtTheEnd) {
  const HCRYPTPROV prov = zqxCAPIAcquireContext(nullptr, 1, nullptr);
  ASSERT_NE(prov, 0u);
  for (const auto& c : kCiphers) {
    const Bytes key = randomBytes(c.keyLength);
    const Bytes iv = randomBytes(16);
    const HCRYPTKEY k = zqxCAPIImportRawKey(prov, c.alg, key.data(), static_cast<int>(key.size()));
    ASSERT_NE(k, 0u) << c.name;
    if (c.block != 0) {
      ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const unsigned char*>(&c.mode), 0));
      ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv.data(), 0));
    }
    for (std::size_t length : {0u, 5u, 16u, 40u, 97u}) {
      const Bytes plain = randomBytes(length);
      writeBytes(runFile("plain"), textOf(plain));
      std::vector<std::string> args = {"openssl", "enc", "-" + std::string(c.name), "-K",
                                       toHex(key.data(), key.size())};
      if (c.block != 0 && c.mode == CRYPT_MODE_CBC) args.insert(args.end(), {"-iv", toHex(iv.data(), c.block)});
      if (c.legacy) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
      args.insert(args.end(), {"-in", runFile("plain"), "-out", runFile("cipher")});
      const auto r = runTool(args);
      ASSERT_EQ(r.status, 0) << c.name << r.err;
      const std::string expected = readBytes(runFile("cipher"));

      // Whole blocks first (Final not set), then the rest with Final.
      const std::size_t first = c.block != 0 ? length / 2 / c.block * c.block : length / 2;
      Bytes buf(length + 32);
      std::copy(plain.begin(), plain.end(), buf.begin());
      DWORD n = static_cast<DWORD>(first);
      ASSERT_TRUE(CryptEncrypt(k, 0, 0, 0, buf.data(), &n, static_cast<DWORD>(buf.size()))) << c.name;
      DWORD m = static_cast<DWORD>(length - first);
      ASSERT_TRUE(CryptEncrypt(k, 0, 1, 0, buf.data() + first, &m, static_cast<DWORD>(buf.size() - first)))
          << c.name;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + first + m), expected) << c.name << " " << length;

      // And back, in the same two steps.
      Bytes back(expected.begin(), expected.end());
      const std::size_t firstBack = c.block != 0 ? (back.size() / 2) / c.block * c.block : back.size() / 2;
      n = static_cast<DWORD>(firstBack);
      ASSERT_TRUE(CryptDecrypt(k, 0, 0, 0, back.data(), &n));
      m = static_cast<DWORD>(back.size() - firstBack);
      ASSERT_TRUE(CryptDecrypt(k, 0, 1, 0, back.data() + firstBack, &m)) << c.name << " " << std::hex << GetLastError();
      EXPECT_EQ(Bytes(back.begin(), back.begin() + firstBack + m), plain) << c.name << " " << length;
    }
    CryptDestroyKey(k);
  }
}

}  // namespace
