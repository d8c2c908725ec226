// The CNG stand-in is bound by name at run time: a missing library or entry
// point is "not available", never a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/unit/capi/TestHex.h"
#include "token/ZQXCAPI.h"

namespace {

using namespace brix::capi;

class CngBinding : public ::testing::Test {
 protected:
  void TearDown() override { brix::token::setCngLibraryName(nullptr); }
};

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
  EXPECT_EQ(count, 1u);
  table->NCryptFreeBuffer(names);

  // A CNG key record releases its provider handle and its table.
  auto* key = static_cast<ZQXCAPIKey*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIKey)));
  ASSERT_EQ(table->NCryptOpenStorageProvider(&key->provider, nullptr, 0), 0);
  key->keySpec = -1;
  zqxCAPIFreeKey(key);
  ZQCNG_Free(&table);
  EXPECT_EQ(table, nullptr);
  ZQCNG_Free(nullptr);
}

TEST_F(CngBinding, MissingLibraryOrEntryPointIsNotAvailable) {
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
    ZQCNG_FunctionTable* table = reinterpret_cast<ZQCNG_FunctionTable*>(0x1);
    EXPECT_EQ(ZQCNG_Init(&table), 5004) << c.what;
    EXPECT_EQ(table, nullptr) << c.what;
  }
}

}  // namespace
