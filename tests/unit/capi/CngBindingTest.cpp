// The CNG stand-in is bound by name at run time: a missing library or entry
// point is "not available", never a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/capi/CspInternal.h"
#include "platform/core/Folders.h"
#include "platform/core/Utf16.h"
#include "tests/unit/capi/TestHex.h"
#include "token/ZQXCAPI.h"

namespace {

using namespace brix::capi;

class CngBinding : public ::testing::Test {
 protected:
  // Restores the default library name after each test, because the missing-library test points the
  // binder at other files.
  void TearDown() override { brix::token::setCngLibraryName(nullptr); }
};

// Binds the table, hashes "abc" through the BCrypt entry points and compares the 32-byte result,
// then checks how many storage providers are listed.
TEST_F(CngBinding, BindsAllEntryPointsAndHashes) {
  ZQCNG_FunctionTable* table = nullptr;
  ASSERT_EQ(ZQCNG_Init(&table), 0);
  ASSERT_NE(table, nullptr);
  BCRYPT_ALG_HANDLE alg = nullptr;
  ASSERT_EQ(table->BCryptOpenAlgorithmProvider(&alg, u"SHA256", nullptr, 0), 0);
  std::uint32_t length = 0, got = 0;
  ASSERT_EQ(table->BCryptGetProperty(alg, u"HashDigestLength", reinterpret_cast<unsigned char*>(&length),
                                     sizeof length, &got, 0),
            0);
  EXPECT_EQ(length, 32u);
  BCRYPT_HASH_HANDLE hash = nullptr;
  ASSERT_EQ(table->BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0), 0);
  unsigned char abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(table->BCryptHashData(hash, abc, 3, 0), 0);
  unsigned char digest[32];
  ASSERT_EQ(table->BCryptFinishHash(hash, digest, sizeof digest, 0), 0);
  EXPECT_EQ(brix::test::toHex(digest, 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  table->BCryptDestroyHash(hash);
  table->BCryptCloseAlgorithmProvider(alg, 0);

  std::uint32_t count = 0;
  NCryptProviderName* names = nullptr;
  ASSERT_EQ(table->NCryptEnumStorageProviders(&count, &names, 0), 0);
  // The table lists exactly one storage provider.
  EXPECT_EQ(count, 1u);
  table->NCryptFreeBuffer(names);

  // A CNG key record releases its provider handle and its table.
  auto* key = static_cast<ZQXCAPIKey*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIKey)));
  ASSERT_EQ(table->NCryptOpenStorageProvider(&key->provider, nullptr, 0), 0);
  key->keySpec = -1;
  zqxCAPIFreeKey(key);
  // ZQCNG_Free sets the caller's pointer to null, and it also accepts a null argument.
  ZQCNG_Free(&table);
  EXPECT_EQ(table, nullptr);
  ZQCNG_Free(nullptr);
}

TEST_F(CngBinding, MissingLibraryOrEntryPointIsNotAvailable) {
  // A null out pointer on its own fails with 5005.
  EXPECT_EQ(ZQCNG_Init(nullptr), 5005);
  struct Case {
    std::string library;
    const char* what;
  } cases[] = {
      {"libzqncrypt-not-installed.so", "no library"},
      // A library that loads but has none of the entry points.
      {std::string(std::getenv("BRIX_PROGRAM_DIR")) + "/libbrix_platform.so", "no entry point"},
  };
  for (const auto& c : cases) {
    brix::token::setCngLibraryName(c.library.c_str());
    // Seeded with a non-null value so that the check below proves a failed bind writes null back.
    ZQCNG_FunctionTable* table = reinterpret_cast<ZQCNG_FunctionTable*>(0x1);
    // A library that cannot be loaded and one that lacks the entry points both fail with 5004.
    EXPECT_EQ(ZQCNG_Init(&table), 5004) << c.what;
    EXPECT_EQ(table, nullptr) << c.what;
  }
}

// Verifies a CNG signature over a SHA-256 digest with the key file's key.
bool verifies(const std::string& keyFile, const unsigned char* digest, const unsigned char* sig,
              std::size_t n) {
  // The key is read straight from the stored file, so the signature is checked apart from the
  // provider that made it.
  auto key = brix::capi::detail::readKeyFile(keyFile);
  if (!key) return false;
  std::vector<unsigned char> der(sig, sig + n);
  const bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  // CNG returns an ECDSA signature as r followed by s of equal length (for P-256, 64 bytes split
  // 32 and 32), whereas OpenSSL verifies DER, so the halves are re-encoded.
  if (!rsa) {  // r || s to DER
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(sig, static_cast<int>(n / 2), nullptr),
                   BN_bin2bn(sig + n / 2, static_cast<int>(n / 2), nullptr));
    unsigned char* p = nullptr;
    const int len = i2d_ECDSA_SIG(es, &p);
    der.assign(p, p + len);
    OPENSSL_free(p);
    ECDSA_SIG_free(es);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // RSA is checked as PKCS#1 v1.5 over SHA-256, matching the padding flag used to sign; EC needs
  // no padding settings.
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  (!rsa || (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1)) &&
                  EVP_PKEY_verify(ctx, der.data(), der.size(), digest, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

TEST_F(CngBinding, SoftwareKeyStorageSignsAndDecrypts) {
  ZQCNG_FunctionTable* t = nullptr;
  ASSERT_EQ(ZQCNG_Init(&t), 0);
  NCRYPT_PROV_HANDLE prov = 0;
  ASSERT_EQ(t->NCryptOpenStorageProvider(&prov, kSoftwareKsp, 0), 0);
  // Only the software provider's name opens; any other name answers NTE_BAD_KEYSET_STATUS.
  EXPECT_EQ(t->NCryptOpenStorageProvider(&prov, u"Other Provider", 0), NTE_BAD_KEYSET_STATUS);
  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i);
  const std::string ksp = brix::folders::capiDir(false) + "/ksp/";

  struct Case {
    const char16_t* algorithm;
    const char16_t* name;
    std::uint32_t bits;
    std::uint32_t sigLength;
  } cases[] = {{u"RSA", u"rsa key", 2048, 256}, {u"ECDSA_P256", u"ec key", 256, 64},
               {u"ECDSA_P521", u"ec521", 521, 132}};
  for (const auto& c : cases) {
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(t->NCryptCreatePersistedKey(prov, &key, c.algorithm, c.name, 0, 0), 0);
    ASSERT_EQ(t->NCryptFinalizeKey(key, 0), 0);
    t->NCryptFreeObject(key);
    const std::string file = ksp + brix::utf16ToUtf8(c.name) + ".key";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The key file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Creating a key under a name that already exists is refused.
    EXPECT_EQ(t->NCryptCreatePersistedKey(prov, &key, c.algorithm, c.name, 0, 0), NTE_EXISTS_STATUS);

    ASSERT_EQ(t->NCryptOpenKey(prov, &key, c.name, 0, 0), 0);
    char16_t alg[32];
    std::uint32_t got = 0;
    ASSERT_EQ(t->NCryptGetProperty(key, NCRYPT_ALGORITHM_PROPERTY, reinterpret_cast<unsigned char*>(alg),
                                   sizeof alg, &got, 0),
              0);
    EXPECT_EQ(std::u16string(alg), c.algorithm);
    std::uint32_t bits = 0;
    ASSERT_EQ(t->NCryptGetProperty(key, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<unsigned char*>(&bits),
                                   sizeof bits, &got, 0),
              0);
    EXPECT_EQ(bits, c.bits);
    // The PIN is passed as UTF-16 with its terminator: 5 code units, which is 10 bytes.
    EXPECT_EQ(t->NCryptSetProperty(key, NCRYPT_PIN_PROPERTY, reinterpret_cast<unsigned char*>(const_cast<char16_t*>(u"1234")), 10, 0), 0);
    BCRYPT_PKCS1_PADDING_INFO info{u"SHA256"};
    std::uint32_t n = 0;
    // A null output buffer asks only for the signature length, which then sizes the buffer for the
    // real call.
    ASSERT_EQ(t->NCryptSignHash(key, &info, digest, 32, nullptr, 0, &n, BCRYPT_PAD_PKCS1), 0);
    EXPECT_EQ(n, c.sigLength);
    std::vector<unsigned char> sig(n);
    ASSERT_EQ(t->NCryptSignHash(key, &info, digest, 32, sig.data(), n, &n, BCRYPT_PAD_PKCS1), 0);
    EXPECT_TRUE(verifies(file, digest, sig.data(), n)) << brix::utf16ToUtf8(c.name);
    if (std::u16string(c.algorithm) == u"RSA") {
      // Without the PKCS1 padding flag, an RSA signature is refused.
      EXPECT_EQ(t->NCryptSignHash(key, &info, digest, 32, sig.data(), n, &n, 0), NTE_NOT_SUPPORTED_STATUS);
      unsigned char secret[] = "a wrapped key";
      std::vector<unsigned char> ct(256), pt(256);
      std::uint32_t ctLength = 0, ptLength = 0;
      // The 13 plaintext bytes are "a wrapped key", without the array's terminating zero.
      ASSERT_EQ(t->NCryptEncrypt(key, secret, 13, nullptr, ct.data(), 256, &ctLength, BCRYPT_PAD_PKCS1), 0);
      ASSERT_EQ(t->NCryptDecrypt(key, ct.data(), ctLength, nullptr, pt.data(), 256, &ptLength, BCRYPT_PAD_PKCS1), 0);
      EXPECT_EQ(std::string(pt.begin(), pt.begin() + ptLength), "a wrapped key");
    }
    ASSERT_EQ(t->NCryptDeleteKey(key, 0), 0);
    // Deleting the key removes its file, after which opening the key by name fails.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(t->NCryptOpenKey(prov, &key, c.name, 0, 0), NTE_BAD_KEYSET_STATUS);
  }
  NCRYPT_KEY_HANDLE none = 0;
  // Creating a DSA key is refused as not supported.
  EXPECT_EQ(t->NCryptCreatePersistedKey(prov, &none, u"DSA", u"x", 0, 0), NTE_NOT_SUPPORTED_STATUS);
  t->NCryptFreeObject(prov);
  ZQCNG_Free(&t);
}

}  // namespace
