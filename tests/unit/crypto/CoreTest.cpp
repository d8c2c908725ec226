// Core of the crypto library: memory functions, handles, blobs, the error
// queue, initialisation and the library's object identifiers.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "tests/unit/crypto/CryptoTestKit.h"

using namespace brix::test;

namespace {

// These tests check the library core: installable memory functions and their zero fill, blob
// wiping on free, header-block reallocation, null tolerance in the free functions, type checks
// that log, the OpenSSL error queue accessors, reference-counted initialisation, and the object
// identifiers and digest aliases the library registers. The counters and flags below are shared
// between the test bodies and the hook functions they install through ZQXCrypt_SetMemoryFunctions.
// Each test that installs hooks passes nulls again at its end to restore the defaults, because the
// hooks stay in force for every later test in the process.
int g_allocs = 0;
int g_frees = 0;
// Counts each allocation that reaches the installed hook.
void* countingMalloc(std::size_t n) {
  ++g_allocs;
  // Poison the block so the zero fill of ZQXCrypt_Malloc is visible.
  void* p = std::malloc(n);
  if (p != nullptr) std::memset(p, 0xA5, n);
  return p;
}
void countingFree(void* p) {
  ++g_frees;
  std::free(p);
}

TEST(CryptoMemory, InstalledFunctionsAreUsedAndBlocksAreZeroed) {
  g_allocs = g_frees = 0;
  ZQXCrypt_SetMemoryFunctions(countingMalloc, nullptr, countingFree);
  auto* p = static_cast<unsigned char*>(ZQXCrypt_Malloc(32));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0) << i;
  p = static_cast<unsigned char*>(ZQXCrypt_Realloc(p, 64));  // C library's realloc
  ZQXCrypt_Free(p);
  ZQXCrypt_Free(nullptr);
  // One free for two Free calls shows that the null pointer never reaches the hook, and one
  // allocation shows that Realloc bypassed it.
  EXPECT_EQ(g_allocs, 1);
  EXPECT_EQ(g_frees, 1);
  ZQXCrypt_SetMemoryFunctions(nullptr, nullptr, nullptr);
}

// How many leading bytes wipeCheckingFree requires to be zero when a block is released.
std::size_t g_wipeCheckLength = 0;
bool g_freedWiped = false;
// Sets g_freedWiped only if the first g_wipeCheckLength bytes are all zero at the moment of
// release, then frees the block.
void wipeCheckingFree(void* p) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  g_freedWiped = true;
  for (std::size_t i = 0; i < g_wipeCheckLength; ++i) g_freedWiped = g_freedWiped && bytes[i] == 0;
  std::free(p);
}

TEST(CryptoMemory, FreeBlobWipesTheBytesBeforeReleasingThem) {
  ZQXCrypt_SetMemoryFunctions(nullptr, nullptr, wipeCheckingFree);
  ZQXCryptBlob blob{0, nullptr};
  ASSERT_EQ(zqxCryptBlobPut(&blob, "decrypted secret", 16, true), 0);
  // Set after the put, so the check applies to the 16 secret bytes the blob holds when it is
  // freed.
  g_wipeCheckLength = 16;
  g_freedWiped = false;
  ZQXCrypt_FreeBlob(&blob);
  EXPECT_TRUE(g_freedWiped);
  ZQXCrypt_SetMemoryFunctions(nullptr, nullptr, nullptr);
}

TEST(CryptoMemory, HeaderBlocksCarryTheirOwnFunctions) {
  // A null pointer makes the call allocate; growing from 8 to 4096 bytes must keep the copied
  // text.
  auto* p = static_cast<char*>(zqxCryptHeaderRealloc(nullptr, 8));  // null allocates
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcdefg", 8);
  p = static_cast<char*>(zqxCryptHeaderRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abcdefg");
  zqxCryptHeaderFree(p);
  zqxCryptHeaderFree(nullptr);
}

TEST(CryptoHandles, NullsAreAcceptedAndBlobsEmptyOnFree) {
  ZQXCrypt_FreeHandle(nullptr);
  ZQXCrypt_FreeBlob(nullptr);
  ZQXCryptBlob blob{0, nullptr};
  ASSERT_EQ(zqxCryptBlobPut(&blob, "abc", 3, true), 0);
  ZQXCrypt_FreeBlob(&blob);
  // Free resets the pointer and length, which is why the second FreeBlob below does nothing.
  EXPECT_EQ(blob.bytes, nullptr);
  EXPECT_EQ(blob.length, 0);
  ZQXCrypt_FreeBlob(&blob);  // a second free is harmless
}

TEST(CryptoHandles, HandlesWithoutTablesAreReleasedByType) {
  ZQXCryptHandle* h = nullptr;
  // With no function tables the handle is released according to its type tag, for both the digest
  // context and the store.
  ASSERT_EQ(zqxCryptCreateHandle(&h, ZQX_TYPE_DIGEST, EVP_MD_CTX_new(), nullptr, nullptr), 0);
  EXPECT_EQ(h->type, ZQX_TYPE_DIGEST);
  ZQXCrypt_FreeHandle(h);  // LeakSanitizer reports a context left behind
  ASSERT_EQ(zqxCryptCreateHandle(&h, ZQX_TYPE_STORE, X509_STORE_new(), nullptr, nullptr), 0);
  ZQXCrypt_FreeHandle(h);
}

TEST(CryptoHandles, CheckFailuresLogTheExpectedType) {
  // Logging must be on before the failing calls so that their type-mismatch lines reach the log
  // files read below.
  enableLog();
  ZQXCryptHandle* hash = nullptr;
  ASSERT_EQ(ZQXCrypt_HashInit(&hash, 4), 0);
  // A digest handle handed to PureSign: wrong type, logged with 6 (expected).
  OwnedBlob out;
  EXPECT_EQ(ZQXCrypt_PureSign(hash, reinterpret_cast<const unsigned char*>("x"), 1, 0x10004, &out),
            ZQX_E_WRONG_TYPE);
  // A private-key handle handed to HashUpdate: logged with 9.
  Handle key = privateHandle(rsaKey());
  EXPECT_EQ(ZQXCrypt_HashUpdate(key.get(), nullptr, 0, 0), ZQX_E_WRONG_TYPE);
  // A null handle is an argument error rather than a type error, and it gets its own log line.
  EXPECT_EQ(ZQXCrypt_HashUpdate(nullptr, nullptr, 0, 0), ZQX_E_INVALID_ARG);
  ZQXCrypt_FreeHandle(hash);
  const std::string log = logText();
  // The log entry carries the name of the source file that detected the problem.
  EXPECT_NE(log.find("ZQXCrypt.cpp"), std::string::npos);
  EXPECT_NE(log.find("ZQXCrypt_PureSign hPriKey 6 type mismatch"), std::string::npos) << log;
  EXPECT_NE(log.find("ZQXCrypt_HashUpdate hHash 9 type mismatch"), std::string::npos) << log;
  EXPECT_NE(log.find("ZQXCrypt_HashUpdate hHash 9 is NULL"), std::string::npos) << log;
}

TEST(CryptoErrors, PopTakesTheMostRecentEntryFirst) {
  ERR_clear_error();
  EXPECT_EQ(zqxCryptPopLastError(), 0UL);
  ERR_raise_data(ERR_LIB_ASN1, 101, "first");
  ERR_raise_data(ERR_LIB_EVP, 102, "second");
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  // Index 0 reads the newest entry, "second", without removing it.
  unsigned long peeked = zqxCryptGetErrorEntry(0, &file, &line, &data, &flags);
  EXPECT_EQ(ERR_GET_REASON(peeked), 102);
  EXPECT_STREQ(data, "second");
  EXPECT_NE(std::string(file), "NA");
  unsigned long later = zqxCryptPopLastError();
  // After the pop returned the newest entry, index 1 still yields the earlier ASN1 entry.
  unsigned long earlier = zqxCryptGetErrorEntry(1, nullptr, nullptr, &data, nullptr);
  EXPECT_EQ(ERR_GET_LIB(later), ERR_LIB_EVP);
  EXPECT_EQ(ERR_GET_REASON(later), 102);
  EXPECT_EQ(ERR_GET_LIB(earlier), ERR_LIB_ASN1);
  EXPECT_EQ(ERR_GET_REASON(earlier), 101);
  EXPECT_STREQ(data, "first");
  // When no entry is there, the call returns 0 and the file reads "NA".
  EXPECT_EQ(zqxCryptGetErrorEntry(1, &file, nullptr, &data, nullptr), 0UL);
  EXPECT_STREQ(file, "NA");
  EXPECT_STREQ(data, "");
}

TEST(CryptoInit, ReferencesKeepStateForLiveUsers) {
  // Init and Cleanup keep a count of users, so a Cleanup with no users outstanding must be
  // ignored.
  ZQXCrypt_Cleanup();  // without a reference: nothing happens
  ZQXCrypt_Init();     // first component object
  ZQXCrypt_Init();     // second component object
  const int email = zqxCryptObjectNid(ZQX_OBJ_EMAIL);
  const int gpki = zqxCryptObjectNid(ZQX_OBJ_GPKI_51);
  ZQXCrypt_Cleanup();  // the first goes away; the second still works
  // With one user left, the registered identifiers still resolve to the values found before.
  EXPECT_EQ(zqxCryptObjectNid(ZQX_OBJ_GPKI_51), gpki);
  ZQXCryptHandle* h = nullptr;
  ASSERT_EQ(ZQXCrypt_HashInit(&h, 1), 0);  // MD5 comes from the providers
  ZQXCrypt_FreeHandle(h);
  ZQXCrypt_Cleanup();
  ZQXCrypt_Cleanup();  // more clean-ups than inits are harmless
  ZQXCrypt_Init();     // a later Init finds the same identifiers
  EXPECT_EQ(zqxCryptObjectNid(ZQX_OBJ_EMAIL), email);
  EXPECT_EQ(zqxCryptObjectNid(ZQX_OBJ_GPKI_51), gpki);
  ZQXCrypt_Cleanup();
  // Hashing still works after the last Cleanup has run.
  ASSERT_EQ(ZQXCrypt_HashInit(&h, 1), 0);
  ZQXCrypt_FreeHandle(h);
}

TEST(CryptoInit, LegacyAlgorithmsAreAvailable) {
  ZQXCrypt_Init();
  for (const char* name : {"DES-CBC", "RC4", "RC2-40-CBC"}) {
    // Fetching through the default library context shows that Init made the legacy ciphers
    // available.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    EVP_CIPHER_free(cipher);
  }
  ZQXCrypt_Cleanup();
}

TEST(CryptoObjects, RegisteredIdentifiersAndNames) {
  ZQXCrypt_Init();
  struct Case {
    ZQXCryptObject which;
    const char* oid;
    const char* sn;
    const char* ln;
  };
  // The GPKI entries use their OID as both short and long name, so all three lookups return the
  // same text.
  const Case cases[] = {
      {ZQX_OBJ_MS_SMARTCARD_LOGIN, "1.3.6.1.4.1.311.20.2.2", "msSmartcardLogin", "Microsoft Smartcardlogin"},
      {ZQX_OBJ_SUBJECT_DIRECTORY_ATTRIBUTES, "2.5.29.9", "subjectDirectoryAttributes",
       "X509v3 Subject Directory Attributes"},
      {ZQX_OBJ_GPKI_51, "2.16.886.1.100.2.51", "2.16.886.1.100.2.51", "2.16.886.1.100.2.51"},
      {ZQX_OBJ_GPKI_202, "2.16.886.1.100.2.202", "2.16.886.1.100.2.202", "2.16.886.1.100.2.202"},
      {ZQX_OBJ_EMAIL, "1.2.840.113549.1.9.1", "Email", "emailAddress"},
      {ZQX_OBJ_MS_CMC_DATA, "1.3.6.1.5.5.7.12.2", "msCMCData", "Microsoft CMC data"},
      {ZQX_OBJ_APPLE_MERCHANT_ID, "1.2.840.113635.100.6.32", "appleMerchantID",
       "Apple Pay Merchant Identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    const int nid = zqxCryptObjectNid(c.which);
    ASSERT_NE(nid, NID_undef);
    // Each identifier must resolve the same way through OpenSSL, by OID, short name and long name.
    EXPECT_EQ(OBJ_txt2nid(c.oid), nid);  // OpenSSL resolves the identifier to it
    EXPECT_STREQ(zqxCryptObjShortName(nid), c.sn);
    EXPECT_STREQ(zqxCryptObjLongName(nid), c.ln);
    EXPECT_EQ(zqxCryptObjTextToNid(c.sn), nid);
    EXPECT_EQ(zqxCryptObjTextToNid(c.ln), nid);
    EXPECT_EQ(zqxCryptObjTextToNid(c.oid), nid);
  }
  // The email object maps to OpenSSL's built-in identifier, so no new one is created for it.
  EXPECT_EQ(zqxCryptObjectNid(ZQX_OBJ_EMAIL), NID_pkcs9_emailAddress);
  EXPECT_STREQ(zqxCryptObjShortName(NID_commonName), "CN");
  EXPECT_EQ(zqxCryptObjTextToNid("no such name"), NID_undef);
  // Lookups that fail, such as "no such name", must leave nothing on the error queue.
  EXPECT_EQ(ERR_peek_error(), 0UL);
  ZQXCrypt_Cleanup();
}

TEST(CryptoDigests, AliasNamesAreRegistered) {
  // Adding a digest registers alias names that then resolve to that digest's type.
  zqxCryptAddDigest(EVP_md5());
  zqxCryptAddDigest(EVP_sha1());
  EXPECT_EQ(EVP_MD_get_type(EVP_get_digestbyname("ssl3-md5")), NID_md5);
  EXPECT_EQ(EVP_MD_get_type(EVP_get_digestbyname("ssl3-sha1")), NID_sha1);
  EXPECT_EQ(EVP_MD_get_type(EVP_get_digestbyname("RSA-SHA1-2")), NID_sha1);
}

}  // namespace
