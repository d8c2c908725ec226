// Digests, HMAC and PBKDF2 against published vectors; the symmetric side's
// failure codes and streaming rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/capi/TestHex.h"
#include "token/ZQXCAPI.h"

namespace {

using brix::test::fromHex;
using brix::test::toHex;

// Hashes data in one update and returns the digest as lowercase hex; an output blob of length 0
// with null data lets the final call allocate, and ZQXCAPI_FreeBlob releases it.
std::string digest(std::uint32_t code, const std::string& data) {
  ZQXCAPIHandle* h = nullptr;
  EXPECT_EQ(ZQXCAPI_HashInit(&h, code), 0);
  EXPECT_EQ(ZQXCAPI_HashUpdate(h, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size()), 0),
            0);
  ZQXCAPIBlob out{0, nullptr};
  EXPECT_EQ(ZQXCAPI_HashFinal(h, 0, &out), 0);
  std::string hex = toHex(out.data, out.length);
  ZQXCAPI_FreeBlob(&out);
  return hex;
}

// FIPS 180-4 and RFC 1321 examples ("abc").
TEST(CapiHash, EveryCodeGivesItsStandardDigest) {
  struct Case {
    std::uint32_t code;
    const char* hex;
  } cases[] = {
      {0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {1, "900150983cd24fb0d6963f7d28e17f72"},
      {4, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {5, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {6, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {0x10004, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // Codes 0 and 2 must give the same 20-byte digest, as must 4 and 0x10004; code 1 gives 16 bytes,
  // and codes 4, 5 and 6 give 32, 48 and 64 bytes.
  for (const auto& c : cases) EXPECT_EQ(digest(c.code, "abc"), c.hex) << c.code;
}

TEST(CapiHash, FailureCodesAndWhoOwnsTheHandle) {
  ZQXCAPIHandle* h = nullptr;
  // Codes 3, 7 and 15 are refused with 5005, and so is a null handle slot.
  for (std::uint32_t bad : {3u, 7u, 15u}) EXPECT_EQ(ZQXCAPI_HashInit(&h, bad), 5005) << bad;
  EXPECT_EQ(ZQXCAPI_HashInit(nullptr, 0), 5005);
  ASSERT_EQ(ZQXCAPI_HashInit(&h, 4), 0);
  // A short caller buffer: the needed length, and the handle is still ours.
  unsigned char small[8];
  ZQXCAPIBlob out{sizeof small, small};
  // With 8 bytes of room for a 32-byte digest, the final call returns 5003, writes 32 into
  // out.length and leaves the handle open for a retry.
  EXPECT_EQ(ZQXCAPI_HashFinal(h, 0, &out), 5003);
  EXPECT_EQ(out.length, 32u);
  ZQXCAPIBlob whole{0, nullptr};
  // The retry with an empty blob succeeds and consumes the handle, which is why no
  // ZQXCAPI_FreeHandle follows.
  EXPECT_EQ(ZQXCAPI_HashFinal(h, 0, &whole), 0);  // and on success it is gone
  EXPECT_EQ(whole.length, 32u);
  ZQXCAPI_FreeBlob(&whole);

  ZQXCAPIHandle* mac = nullptr;
  ASSERT_EQ(ZQXCAPI_HMACInit(&mac, nullptr, 0, 0), 0);
  // HashUpdate returns 5006 for an HMAC handle and 5005 for a null one, so a handle of another
  // kind is told apart from a missing handle.
  EXPECT_EQ(ZQXCAPI_HashUpdate(mac, reinterpret_cast<const unsigned char*>("x"), 1, 0), 5006);
  EXPECT_EQ(ZQXCAPI_HashUpdate(nullptr, nullptr, 0, 0), 5005);
  // The refused update leaves the HMAC handle open, so it is freed here.
  ZQXCAPI_FreeHandle(mac);
}

// Runs one HMAC and returns its hex; when the final call fails it frees the handle itself, stores
// the code in rc if one is given and returns an empty string.
std::string hmac(std::uint32_t code, const std::vector<unsigned char>& key, const std::string& data,
                 int* rc = nullptr) {
  ZQXCAPIHandle* h = nullptr;
  EXPECT_EQ(ZQXCAPI_HMACInit(&h, key.data(), static_cast<int>(key.size()), code), 0);
  // Fed in two parts, to cover more than one update.
  const std::size_t half = data.size() / 2;
  EXPECT_EQ(ZQXCAPI_HMACUpdate(h, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(half), nullptr),
            0);
  EXPECT_EQ(ZQXCAPI_HMACUpdate(h, reinterpret_cast<const unsigned char*>(data.data()) + half,
                               static_cast<int>(data.size() - half), nullptr),
            0);
  ZQXCAPIBlob out{0, nullptr};
  const int r = ZQXCAPI_HMACFinal(h, nullptr, &out);
  if (rc != nullptr) *rc = r;
  if (r != 0) {
    ZQXCAPI_FreeHandle(h);
    return {};
  }
  std::string hex = toHex(out.data, out.length);
  ZQXCAPI_FreeBlob(&out);
  return hex;
}

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256), including keys longer than
// the 64-byte block.
TEST(CapiHmac, Rfc2202And4231) {
  const std::vector<unsigned char> k20(20, 0x0b);
  // The MD5 cases use the 0x0b key cut to 16 bytes; the others use the 20-byte one.
  const std::vector<unsigned char> k16(16, 0x0b);
  const std::vector<unsigned char> jefe = {'J', 'e', 'f', 'e'};
  const std::vector<unsigned char> k80(80, 0xaa);
  const std::vector<unsigned char> k131(131, 0xaa);
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    std::uint32_t code;
    std::vector<unsigned char> key;
    std::string data;
    const char* hex;
  } cases[] = {
      {1, k16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {1, jefe, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {1, k80, big, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {0, k20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {2, jefe, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {0, k80, big, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {4, k20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {4, jefe, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {4, k131, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // Every case goes through the two-part update path, so any state lost between updates shows up
  // as a mismatch.
  for (const auto& c : cases) EXPECT_EQ(hmac(c.code, c.key, c.data), c.hex) << c.code << " " << c.data;
}

TEST(CapiHmac, DigestsLongerThanTheRoomFailAtTheFinalStep) {
  // Codes 5 and 6, the 48- and 64-byte digests in the hash table, pass HMACInit and both updates,
  // then fail at HMACFinal with 5001.
  for (std::uint32_t code : {5u, 6u}) {
    int rc = 0;
    hmac(code, {1, 2, 3}, "data", &rc);
    EXPECT_EQ(rc, 5001) << code;
  }
  ZQXCAPIHandle* h = nullptr;
  // An unknown code, by contrast, is refused at init with 5005.
  EXPECT_EQ(ZQXCAPI_HMACInit(&h, nullptr, 0, 3), 5005);
}

// RFC 6070 (PBKDF2-HMAC-SHA1), split into key and IV as the caller asks.
TEST(CapiPbkdf2, Rfc6070) {
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
    int keyLength;
    int ivLength;
    const char* hex;
  } cases[] = {
      {"password", "salt", 1, 12, 8, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, 0, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 16, 4, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 24, 1,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 8, 8,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    unsigned char key[32] = {};
    unsigned char iv[32] = {};
    // The derived stream fills key with keyLength bytes and then continues into iv for ivLength
    // bytes; in the first case 12 + 8 = 20 bytes make the 40 hex digits shown, and in the fourth
    // 24 + 1 = 25 bytes make 50.
    ASSERT_EQ(PKCS5_PBKDF2_gen_keyiv(0, reinterpret_cast<const unsigned char*>(c.password.data()),
                                     static_cast<int>(c.password.size()),
                                     reinterpret_cast<const unsigned char*>(c.salt.data()),
                                     static_cast<int>(c.salt.size()), c.iterations, key,
                                     c.keyLength, iv, c.ivLength),
              0);
    // Key hex and IV hex are joined in that order, so the check only passes if the IV continues
    // the same stream rather than starting it over.
    EXPECT_EQ(toHex(key, static_cast<std::size_t>(c.keyLength)) +
                  toHex(iv, static_cast<std::size_t>(c.ivLength)),
              c.hex)
        << c.password << " " << c.iterations;
  }
}

TEST(CapiDerive, MethodAndLengthFailures) {
  unsigned char key[64];
  unsigned char iv[16];
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Method 0x300 is refused with 5005, and so is 0x103 when paired with a 4-byte IV.
  EXPECT_EQ(zqxCAPIDeriveKeyIV("pw", -1, salt, 8, 1, 0x300, key, 16, iv, 16), 5005);
  EXPECT_EQ(zqxCAPIDeriveKeyIV("pw", -1, salt, 8, 1, 0x103, key, 16, iv, 4), 5005);
  // PBKDF1 with SHA-1: 20 bytes at most for key and IV together.
  EXPECT_EQ(zqxCAPIDeriveKeyIV("pw", -1, salt, 8, 1, 0x100, key, 16, iv, 4), 0);
  // The 16-byte key plus a 4-byte IV fills the 20 bytes exactly; with an 8-byte IV the total of 24
  // is refused with 5005.
  EXPECT_EQ(zqxCAPIDeriveKeyIV("pw", -1, salt, 8, 1, 0x100, key, 16, iv, 8), 5005);
  // PBKDF1 with SHA-512: the digest does not fit the digest room.
  EXPECT_EQ(zqxCAPIDeriveKeyIV("pw", -1, salt, 8, 1, 0x106, key, 16, iv, 8), 5001);
  // A null password is the empty one.
  unsigned char k1[16], k2[16], i1[8], i2[8];
  // A null password with length -1 under method 0 and an empty one with length 0 under method
  // 0x200 must yield the same key and IV, so for these inputs the two methods must also agree.
  ASSERT_EQ(zqxCAPIDeriveKeyIV(nullptr, -1, salt, 8, 3, 0, k1, 16, i1, 8), 0);
  ASSERT_EQ(zqxCAPIDeriveKeyIV("", 0, salt, 8, 3, 0x200, k2, 16, i2, 8), 0);
  EXPECT_EQ(std::memcmp(k1, k2, 16), 0);
  EXPECT_EQ(std::memcmp(i1, i2, 8), 0);
}

TEST(CapiSymmetric, KeyTypesAndModeBits) {
  ZQXCAPIHandle* h = nullptr;
  const unsigned char salt[8] = {};
  // Type 3 returns 5004 while types 0, 8 and -1 return 5005, which keeps type 3 apart from values
  // out of range.
  EXPECT_EQ(ZQXCAPI_GenerateKey(3, "pw", salt, 8, 1, 0, &h), 5004);
  for (int bad : {0, 8, -1}) EXPECT_EQ(ZQXCAPI_GenerateKey(bad, "pw", salt, 8, 1, 0, &h), 5005);
  // Mode bits 0x30, a null password and a null handle slot are each refused with 5005; type 5 with
  // mode 0 then succeeds.
  EXPECT_EQ(ZQXCAPI_GenerateKey(5, "pw", salt, 8, 1, 0x30, &h), 5005);
  EXPECT_EQ(ZQXCAPI_GenerateKey(5, nullptr, salt, 8, 1, 0, &h), 5005);
  EXPECT_EQ(ZQXCAPI_GenerateKey(5, "pw", salt, 8, 1, 0, nullptr), 5005);
  ASSERT_EQ(ZQXCAPI_GenerateKey(5, "pw", salt, 8, 1, 0, &h), 0);
  // A key handle takes null IV arguments, while a hash handle gets 5006 from SetIV, the same code
  // a wrong handle got from HashUpdate.
  EXPECT_EQ(ZQXCAPI_SetIV(h, nullptr, nullptr), 0);
  ZQXCAPIHandle* hash = nullptr;
  ASSERT_EQ(ZQXCAPI_HashInit(&hash, 0), 0);
  EXPECT_EQ(ZQXCAPI_SetIV(hash, nullptr, nullptr), 5006);
  ZQXCAPI_FreeHandle(hash);
  ZQXCAPI_FreeHandle(h);
}

// The bytes a run produced before it stopped, together with the last return code.
struct Stream {
  std::vector<unsigned char> bytes;
  int rc = 0;
};

// Runs chunks through update calls and the final call of one key.
Stream run(ZQXCAPIHandle* key, bool encrypt, const std::vector<unsigned char>& data,
           std::size_t chunk) {
  Stream s;
  // The comparisons below depend on every run starting alike, which this reset of the IV with null
  // arguments gives each run on the same key.
  EXPECT_EQ(ZQXCAPI_SetIV(key, nullptr, nullptr), 0);
  // Update and final calls both write into this buffer, which leaves 32 bytes beyond the chunk for
  // anything released along with it.
  std::vector<unsigned char> out(chunk + 32);
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, data.size() - at);
    int produced = 0;
    s.rc = encrypt ? ZQXCAPI_EncryptUpdate(key, data.data() + at, static_cast<int>(n), out.data(), &produced)
                   : ZQXCAPI_DecryptUpdate(key, data.data() + at, static_cast<int>(n), out.data(), &produced);
    // When an update fails, the bytes so far come back with its code and the final call is
    // skipped.
    if (s.rc != 0) return s;
    s.bytes.insert(s.bytes.end(), out.begin(), out.begin() + produced);
  }
  int produced = 0;
  s.rc = encrypt ? ZQXCAPI_EncryptFinal(key, out.data(), &produced)
                 : ZQXCAPI_DecryptFinal(key, out.data(), &produced);
  // Final output is kept only on success, so a failed check adds nothing.
  if (s.rc == 0) s.bytes.insert(s.bytes.end(), out.begin(), out.begin() + produced);
  return s;
}

TEST(CapiSymmetric, StreamingHoldsBackAndPads) {
  const unsigned char salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  ZQXCAPIHandle* aes = nullptr;
  ASSERT_EQ(ZQXCAPI_GenerateKey(5, "secret", salt, 8, 1, 0, &aes), 0);
  // 16 bytes encrypt to 32, so input that ends on a block edge still gains a whole block, while
  // empty input gives no bytes at all.
  EXPECT_EQ(run(aes, true, std::vector<unsigned char>(16, 'x'), 16).bytes.size(), 32u);
  EXPECT_EQ(run(aes, true, {}, 16).bytes.size(), 0u);
  // The same ciphertext whatever the chunking.
  std::vector<unsigned char> plain(100);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7);
  const Stream whole = run(aes, true, plain, 100);
  // Chunks smaller than, equal to and larger than the 16-byte block, and 33 across two edges, must
  // give the ciphertext of one 100-byte update and decrypt back to the plaintext.
  for (std::size_t chunk : {1u, 15u, 16u, 17u, 33u}) {
    EXPECT_EQ(run(aes, true, plain, chunk).bytes, whole.bytes) << chunk;
    EXPECT_EQ(run(aes, false, whole.bytes, chunk).bytes, plain) << chunk;
  }
  // A ciphertext that does not end on a block.
  EXPECT_EQ(run(aes, false, std::vector<unsigned char>(20, 1), 20).rc, 5001);
  // Under another key the padding check fails.
  ZQXCAPIHandle* other = nullptr;
  ASSERT_EQ(ZQXCAPI_GenerateKey(5, "other", salt, 8, 1, 0, &other), 0);
  // The wrong key returns 5064, which differs from the 5001 a ragged length gives.
  EXPECT_EQ(run(other, false, whole.bytes, 100).rc, 5064);
  ZQXCAPI_FreeHandle(other);
  ZQXCAPI_FreeHandle(aes);

  ZQXCAPIHandle* rc4 = nullptr;
  // Type 4 adds no padding: the ciphertext is as long as the plaintext, and chunks of 7 and 13
  // still round-trip.
  ASSERT_EQ(ZQXCAPI_GenerateKey(4, "secret", salt, 8, 1, 0, &rc4), 0);
  const Stream r = run(rc4, true, plain, 7);
  EXPECT_EQ(r.bytes.size(), plain.size());
  EXPECT_EQ(run(rc4, false, r.bytes, 13).bytes, plain);
  ZQXCAPI_FreeHandle(rc4);
}

TEST(CapiSymmetric, PasswordRoundTripEndsWithAZero) {
  const unsigned char salt[8] = {1, 1, 2, 3, 5, 8, 13, 21};
  const std::string text = "the reader list|Virtual PCD 00 00";
  // Each type is tried with each flag through encrypt and decrypt, 8-byte salt and 2 iterations;
  // the library allocates cipher and plain, and ZQXCAPI_Free releases them.
  for (int type : {1, 2, 4, 5, 6, 7}) {
    for (std::uint32_t flags : {0x20u, 0x10u, 0x100u}) {
      if (flags == 0x100u && type != 1 && type != 4) continue;  // PBKDF1/SHA-1: 20 bytes only
      unsigned char* cipher = nullptr;
      int cipherLength = 0;
      ASSERT_EQ(ZQXCAPI_PasswordEncrypt("pw", reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()), salt, 8, 2, nullptr, type,
                                        flags, &cipher, &cipherLength),
                0)
          << type << " " << flags;
      unsigned char* plain = nullptr;
      int plainLength = 0;
      ASSERT_EQ(ZQXCAPI_PasswordDecrypt("pw", cipher, cipherLength, salt, 8, 2, nullptr, type,
                                        flags, &plain, &plainLength),
                0)
          << type << " " << flags;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), static_cast<std::size_t>(plainLength)), text);
      // The decrypted buffer carries a zero byte just past its plainLength bytes, so callers may
      // read it as a C string.
      EXPECT_EQ(plain[plainLength], 0);
      ZQXCAPI_Free(cipher);
      ZQXCAPI_Free(plain);
    }
  }
}

}  // namespace
