// The CSP stand-in's containers and their folders, and its failure values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/core/Folders.h"
#include "token/ZQXCAPI.h"

namespace {

using namespace brix::capi;

const char* kAes = "Microsoft Enhanced RSA and AES Cryptographic Provider";

// A container is a folder under the scope's CAPI folder, then csp, then the provider's name.
std::string containerDir(bool machine, const std::string& name) {
  return brix::folders::capiDir(machine) + "/csp/" + kAes + "/" + name;
}

// lstat makes a symlink report its own mode; a missing path gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Returns GetLastError on failure and 0 on success; the handle is released unless the caller asks
// to keep it.
DWORD acquire(const char* container, const char* provider, DWORD type, DWORD flags,
              HCRYPTPROV* out = nullptr) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, provider, type, flags)) return GetLastError();
  if (out != nullptr) {
    *out = prov;
  } else {
    CryptReleaseContext(prov, 0);
  }
  return 0;
}

TEST(CapiCsp, ContainerLifeAndErrors) {
  const std::string longName(300, 'n');
  struct Step {
    const char* what;
    const char* container;
    const char* provider;
    DWORD type;
    DWORD flags;
    DWORD result;
  } steps[] = {
      {"missing", "c1", kAes, PROV_RSA_AES, 0, NTE_BAD_KEYSET},
      {"create", "c1", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET, 0},
      {"create again", "c1", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_EXISTS},
      {"open", "c1", kAes, PROV_RSA_AES, 0, 0},
      {"other scope", "c1", kAes, PROV_RSA_AES, CRYPT_MACHINE_KEYSET, NTE_BAD_KEYSET},
      {"wrong type", "c1", kAes, PROV_RSA_FULL, 0, NTE_PROV_TYPE_NO_MATCH},
      {"unknown provider", "c1", "No Such Provider", PROV_RSA_AES, 0, NTE_KEYSET_NOT_DEF},
      {"bad flags", "c1", kAes, PROV_RSA_AES, 0x100000, NTE_BAD_FLAGS},
      {"delete", "c1", kAes, PROV_RSA_AES, CRYPT_DELETEKEYSET, 0},
      {"gone", "c1", kAes, PROV_RSA_AES, 0, NTE_BAD_KEYSET},
      {"escaped name", "../../x/..", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET, 0},
      {"name too long", longName.c_str(), kAes, PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
  };
  // The steps depend on their order: c1 is created, opened, tried with the wrong scope, type,
  // provider and flags, deleted, then found to be gone.
  for (const auto& s : steps) EXPECT_EQ(acquire(s.container, s.provider, s.type, s.flags), s.result) << s.what;
  // The odd name stayed a folder inside the provider's folder.
  EXPECT_TRUE(std::filesystem::is_directory(containerDir(false, "%2E.%2F..%2Fx%2F..")));
  EXPECT_FALSE(std::filesystem::exists(brix::folders::capiDir(false) + "/x"));
}

TEST(CapiCsp, MachineKeySetStaysOwnerOnlyWhateverIsAsked) {
  std::vector<std::string> notes;
  // The lambda given to setLogSink captures nothing, so it reaches the vector through this static
  // pointer.
  static std::vector<std::string>* sink = nullptr;
  sink = &notes;
  setLogSink([](const char* line) { sink->push_back(line); });
  HCRYPTPROV prov = 0;
  ASSERT_EQ(acquire("shared", kAes, PROV_RSA_AES, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET, &prov), 0u);
  // A descriptor with no DACL (revision 1, SE_DACL_PRESENT, no list).
  const unsigned char nullDacl[20] = {1, 0, 4, 0};
  // A descriptor that would open the folder to everyone is accepted but logged, and the folder
  // stays 0700.
  EXPECT_TRUE(CryptSetProvParam(prov, PP_KEYSET_SEC_DESCR, nullDacl, 4));
  CryptReleaseContext(prov, 0);
  setLogSink(nullptr);
  EXPECT_EQ(modeOf(containerDir(true, "shared")), 0700u);
  // Exactly one log line is expected, and it must mention owner-only.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("owner-only"), std::string::npos);
  // A container folder that others can enter is not used.
  ASSERT_EQ(acquire("opened-up", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET), 0u);
  ::chmod(containerDir(false, "opened-up").c_str(), 0755);
  // Opening a container whose folder was widened to 0755 fails with NTE_BAD_KEYSET_PARAM.
  EXPECT_EQ(acquire("opened-up", kAes, PROV_RSA_AES, 0), NTE_BAD_KEYSET_PARAM);
}

TEST(CapiCsp, LibraryCreatesMissingContainersOwnerOnly) {
  char* name = nullptr;
  // Not found in the user's scope; created there (the user scope comes first).
  const HCRYPTPROV ctx = zqxCAPIAcquireContext(u"lib-made", 1, &name);
  ASSERT_NE(ctx, 0u);
  EXPECT_STREQ(name, kAes);
  ZQXCAPI_Free(name);
  EXPECT_EQ(modeOf(containerDir(false, "lib-made")), 0700u);
  zqxCAPIReleaseContext(ctx);
  // An empty provider name matches no provider.
  char empty[] = "";
  char* none = empty;
  EXPECT_EQ(zqxCAPIAcquireContext(u"lib-made", 0, &none), 0u);
  // Without create a missing container is not made.
  EXPECT_EQ(zqxCAPIAcquireContext(u"never-made", 0, nullptr), 0u);
  EXPECT_FALSE(std::filesystem::exists(containerDir(false, "never-made")));
}

TEST(CapiCsp, MemoryKeySetsNeverTouchTheDisk) {
  HCRYPTPROV prov = 0;
  // CRYPT_BRIX_MEMORY_KEYSET keeps the container inside the process only.
  ASSERT_EQ(acquire("privatekey.in.memory", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET | CRYPT_BRIX_MEMORY_KEYSET, &prov), 0u);
  // A later plain acquisition in the process finds it.
  EXPECT_EQ(acquire("privatekey.in.memory", kAes, PROV_RSA_AES, 0), 0u);
  HCRYPTKEY key = 0;
  // A new memory container holds no exchange key yet.
  EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  CryptReleaseContext(prov, 0);
  EXPECT_FALSE(std::filesystem::exists(containerDir(false, "privatekey.in.memory")));
  // Listed with the others.
  ASSERT_EQ(acquire(nullptr, kAes, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, &prov), 0u);
  std::vector<std::string> names;
  char name[512];
  // CRYPT_FIRST starts the enumeration and 0 continues it; n is reset each round because the call
  // overwrites it, and ERROR_NO_MORE_ITEMS ends the list.
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD n = sizeof name;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<unsigned char*>(name), &n, flags)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "privatekey.in.memory"), names.end());
  CryptReleaseContext(prov, 0);
}

TEST(CapiCsp, HashAndKeyFailureValues) {
  HCRYPTPROV prov = 0;
  ASSERT_EQ(acquire(nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, &prov), 0u);
  HCRYPTHASH hash = 0;
  // Zero, an unknown id, a cipher and a signature algorithm are all refused as hash algorithms.
  for (ALG_ID bad : {0u, 0x8005u, CALG_AES_128, CALG_RSA_SIGN}) {
    EXPECT_FALSE(CryptCreateHash(prov, bad, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID) << bad;
  }
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  unsigned char small[16];
  DWORD n = sizeof small;
  // A SHA-256 value is 32 bytes, so a 16-byte buffer fails with ERROR_MORE_DATA and n reports 32.
  EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &n, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 32u);
  // The size query left the hash open for more data.
  EXPECT_TRUE(CryptHashData(hash, small, 4, 0));
  unsigned char value[32];
  n = sizeof value;
  EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &n, 0));
  // Reading the value into a buffer that fits finishes the hash, after which more data is refused.
  EXPECT_FALSE(CryptHashData(hash, small, 4, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  CryptDestroyHash(hash);
  // A destroyed handle is no longer valid, so a second destroy fails.
  EXPECT_FALSE(CryptDestroyHash(hash));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HCRYPTKEY key = 0;
  // A hash algorithm is refused as a key algorithm.
  EXPECT_FALSE(CryptGenKey(prov, CALG_SHA1, 0, &key));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // No container in a verification context.
  EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // A symmetric key refuses data that is not whole blocks unless final.
  ASSERT_TRUE(CryptGenKey(prov, CALG_AES_128, 0, &key));
  unsigned char data[32] = {};
  n = 10;
  // 10 bytes are not a multiple of the 16-byte AES block, so a call that is not final fails.
  EXPECT_FALSE(CryptEncrypt(key, 0, 0, 0, data, &n, sizeof data));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  n = 16;
  // A final 16 bytes need 32 once padded, so a 16-byte buffer fails with ERROR_MORE_DATA and n
  // reports 32.
  EXPECT_FALSE(CryptEncrypt(key, 0, 1, 0, data, &n, 16));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 32u);
  CryptDestroyKey(key);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  // A released context cannot be released a second time.
  EXPECT_FALSE(CryptReleaseContext(prov, 0));
}

}  // namespace
