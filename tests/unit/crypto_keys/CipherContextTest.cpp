// Cipher contexts: GCM tag handling, the padding-off check, creation flags,
// and the wiping of key and IV when a context is freed.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptSymmetric.h"

namespace {

// Lets each test own a handle that is released through the library when it leaves scope.
struct HandleDeleter {
  void operator()(ZQXCryptHandle* h) const { ZQXCrypt_FreeHandle(h); }
};
using Handle = std::unique_ptr<ZQXCryptHandle, HandleDeleter>;

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Only twelve bytes are given, so the last four are zero. A 16-byte IV therefore ends in zeros,
// while GCM here takes the first twelve.
const unsigned char kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};

// An ivLength of zero or less passes a null IV. The creation status goes out through rc, and the
// handle, null or not, goes into the wrapper.
Handle make(int code, int keyLength, int ivLength, uint32_t flags, int* rc) {
  ZQXCryptHandle* h = nullptr;
  *rc = ZQXCrypt_CreateSymmetricKey(code, kKey, keyLength, ivLength > 0 ? kIv : nullptr, ivLength, flags, &h);
  return Handle(h);
}

TEST(CipherContext, GcmTagGoesToTheBufferOrTheOutput) {
  int rc = 0;
  Handle h = make(ZQX_CIPHER_AES128, 16, 12, ZQX_MODE_GCM, &rc);
  ASSERT_EQ(rc, 0);
  const unsigned char msg[20] = {'g', 'c', 'm'};
  unsigned char out[64];
  unsigned char tag[16];
  int n = 0, last = 0;

  // Null key and IV reuse what the handle was created with. The comparison with the first pass
  // below shows each init restarts from the same key and nonce.
  ASSERT_EQ(ZQXCrypt_EncryptInit(h.get(), nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(ZQXCrypt_EncryptUpdate(h.get(), msg, sizeof msg, out, &n, 0), 0);
  // With a tag buffer, 20 message bytes give 20 output bytes in all, since GCM adds no padding.
  ASSERT_EQ(ZQXCrypt_EncryptFinal(h.get(), tag, sizeof tag, out + n, &last, 0), 0);
  EXPECT_EQ(n + last, 20);  // the tag went to its buffer

  unsigned char appended[64];
  ASSERT_EQ(ZQXCrypt_EncryptInit(h.get(), nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(ZQXCrypt_EncryptUpdate(h.get(), msg, sizeof msg, appended, &n, 0), 0);
  // With no tag buffer, the 16-byte tag follows the ciphertext, so the output is 20 + 16 = 36
  // bytes.
  ASSERT_EQ(ZQXCrypt_EncryptFinal(h.get(), nullptr, 0, appended + n, &last, 0), 0);
  ASSERT_EQ(n + last, 36);
  EXPECT_EQ(std::memcmp(appended + 20, tag, 16), 0);
  // Equal ciphertext in both passes shows that re-initialising starts again from the same nonce.
  EXPECT_EQ(std::memcmp(appended, out, 20), 0);

  // A tag buffer shorter than the tag is refused before anything is written.
  unsigned char shortTag[8];
  ASSERT_EQ(ZQXCrypt_EncryptInit(h.get(), nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(ZQXCrypt_EncryptUpdate(h.get(), msg, sizeof msg, out, &n, 0), 0);
  EXPECT_EQ(ZQXCrypt_EncryptFinal(h.get(), shortTag, sizeof shortTag, out + n, &last, 0), 5005);

  // The tag checks on the way back; a changed one fails.
  ASSERT_EQ(ZQXCrypt_DecryptInit(h.get(), nullptr, nullptr, 0, tag, 16, 0), 0);
  unsigned char back[64];
  ASSERT_EQ(ZQXCrypt_DecryptUpdate(h.get(), appended, 20, back, &n, 0), 0);
  EXPECT_EQ(ZQXCrypt_DecryptFinal(h.get(), back + n, &last, 0), 0);
  EXPECT_EQ(std::memcmp(back, msg, sizeof msg), 0);
  tag[0] ^= 1;
  ASSERT_EQ(ZQXCrypt_DecryptInit(h.get(), nullptr, nullptr, 0, tag, 16, 0), 0);
  ASSERT_EQ(ZQXCrypt_DecryptUpdate(h.get(), appended, 20, back, &n, 0), 0);
  // A one-bit change in the expected tag makes the final step fail with 5064, and last stays 0, so
  // no plaintext is released.
  EXPECT_EQ(ZQXCrypt_DecryptFinal(h.get(), back + n, &last, 0), 5064);
  EXPECT_EQ(last, 0);
}

TEST(CipherContext, PaddingOffWithAPartialBlock) {
  int rc = 0;
  Handle h = make(ZQX_CIPHER_AES128, 16, 16, 0, &rc);
  ASSERT_EQ(rc, 0);
  unsigned char in[32] = {}, out[64];
  int n = 0, last = 0;
  ASSERT_EQ(ZQXCrypt_EncryptInit(h.get(), nullptr, nullptr, 0, ZQX_FLAG_NO_PADDING), 0);
  // 15 bytes are one short of an AES block. With padding off nothing can complete the block, so
  // the final step refuses it.
  ASSERT_EQ(ZQXCrypt_EncryptUpdate(h.get(), in, 15, out, &n, 0), 0);
  EXPECT_EQ(ZQXCrypt_EncryptFinal(h.get(), nullptr, 0, out + n, &last, ZQX_FLAG_NO_PADDING), 5005);
  // Whole blocks pass, and the context can be initialised again.
  ASSERT_EQ(ZQXCrypt_EncryptInit(h.get(), nullptr, nullptr, 0, ZQX_FLAG_NO_PADDING), 0);
  ASSERT_EQ(ZQXCrypt_EncryptUpdate(h.get(), in, 32, out, &n, 0), 0);
  EXPECT_EQ(ZQXCrypt_EncryptFinal(h.get(), nullptr, 0, out + n, &last, ZQX_FLAG_NO_PADDING), 0);
  // 32 bytes are two whole blocks, and all of them come out with no padding block added.
  EXPECT_EQ(n + last, 32);
}

TEST(CipherContext, CreationFlags) {
  struct Case {
    const char* name;
    int code, keyLength, ivLength;
    uint32_t flags;
    int rc;
  } cases[] = {
      {"RC4 ignores the mode bits and takes no IV", ZQX_CIPHER_RC4, 16, 0, 0x20, 0},
      {"AES GCM with the exact-IV flag", ZQX_CIPHER_AES128, 16, 12, 0xA0, 5005},
      {"AES 0x30", ZQX_CIPHER_AES128, 16, 16, 0x30, 5005},
      {"DES ignores the GCM bit", ZQX_CIPHER_DES, 8, 8, 0x80, 0},
      {"DES CTR bit alone", ZQX_CIPHER_DES, 8, 8, 0x100, 0},
      {"two-key triple DES", ZQX_CIPHER_3DES, 16, 8, 0, 0},
      {"triple DES of 8 bytes", ZQX_CIPHER_3DES, 8, 8, 0, 5005},
      {"IV beyond the record", ZQX_CIPHER_AES256, 32, 33, ZQX_MODE_GCM, 5005},
      {"code 3", ZQX_CIPHER_NONE, 16, 0, 0, 5004},
      {"code 8", 8, 16, 0, 0, 5005},
  };
  for (const Case& c : cases) {
    // Sizing the IV one byte longer than its length keeps data() non-null even when the IV length
    // is 0.
    std::vector<unsigned char> iv(static_cast<std::size_t>(c.ivLength) + 1, 0x5A);
    ZQXCryptHandle* h = nullptr;
    EXPECT_EQ(ZQXCrypt_CreateSymmetricKey(c.code, kKey, c.keyLength, iv.data(), c.ivLength, c.flags, &h), c.rc)
        << c.name;
    // A handle exists exactly when creation returns 0. On failing cases the free below is reached
    // with a null handle.
    EXPECT_EQ(h != nullptr, c.rc == 0) << c.name;
    ZQXCrypt_FreeHandle(h);
  }
  ZQXCryptHandle* h = nullptr;
  // The password form has CBC and ECB only: GCM bits are not looked at.
  EXPECT_EQ(ZQXCrypt_GenerateKey(ZQX_CIPHER_AES128, "pw", nullptr, 0, 10, 0x80, &h), 0);
  ZQXCrypt_FreeHandle(h);
  // A null out-handle pointer is refused with 5005 rather than dereferenced.
  EXPECT_EQ(ZQXCrypt_CreateSymmetricKey(ZQX_CIPHER_AES128, kKey, 16, nullptr, 0, 0, nullptr), 5005);
}

// A free function that records whether the cipher record was wiped.
const void* g_watched = nullptr;
bool g_wiped = false;
// Only the watched block is checked: each byte of its first sizeof(ZQXCryptCipherContext) must be
// zero. Every block, watched or not, is then released with std::free.
void watchingFree(void* p) {
  if (p != nullptr && p == g_watched) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    g_wiped = true;
    for (std::size_t i = 0; i < sizeof(ZQXCryptCipherContext); ++i) g_wiped = g_wiped && bytes[i] == 0;
  }
  std::free(p);
}

TEST(CipherContext, KeyAndIvAreWipedWhenFreed) {
  // Routes the library's releases through the watcher for both the raw-key and the
  // password-derived context. The watcher is removed again at the end.
  ZQXCrypt_SetMemoryFunctions(nullptr, nullptr, watchingFree);
  for (bool fromPassword : {false, true}) {
    ZQXCryptHandle* h = nullptr;
    int rc = fromPassword ? ZQXCrypt_GenerateKey(ZQX_CIPHER_AES256, "secret", nullptr, 0, 10, 0, &h)
                          : ZQXCrypt_CreateSymmetricKey(ZQX_CIPHER_AES256, kKey, 32, kIv, 16, 0, &h);
    ASSERT_EQ(rc, 0);
    // The handle's object is the cipher record, and its bytes must all be zero when it is
    // released.
    g_watched = h->object;
    g_wiped = false;
    ZQXCrypt_FreeHandle(h);
    EXPECT_TRUE(g_wiped) << (fromPassword ? "password context" : "raw-key context");
  }
  g_watched = nullptr;
  ZQXCrypt_SetMemoryFunctions(nullptr, nullptr, nullptr);
}

TEST(CipherContext, OptionWord) {
  // The option word starts at 1. The test sets it back to 1 so that later tests see that starting
  // value.
  EXPECT_EQ(ZQXCrypt_GetOption(), 1);
  ZQXCrypt_SetOption(7);
  EXPECT_EQ(ZQXCrypt_GetOption(), 7);
  ZQXCrypt_SetOption(1);
}

}  // namespace
