#pragma once
// Buffered symmetric cipher context with the conventions of a PKCS#11 token
// (PKCS#11 v2.40, section 5.8 C_EncryptUpdate/C_EncryptFinal): mechanism
// numbers, update and final steps, size queries with a null output buffer and
// CKR_* return values. The block primitives come from OpenSSL's EVP layer; the
// buffering, the hold-back of the last block and the PKCS#7 padding
// (RFC 5652, section 6.3) are done here.
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace brix::rt {

// PKCS#11 return values used by the cipher steps.
inline constexpr uint32_t kCkrOk = 0;
inline constexpr uint32_t kCkrArgumentsBad = 7;
inline constexpr uint32_t kCkrDataInvalid = 32;
inline constexpr uint32_t kCkrDataLenRange = 33;
inline constexpr uint32_t kCkrEncryptedDataInvalid = 64;
inline constexpr uint32_t kCkrEncryptedDataLenRange = 65;
inline constexpr uint32_t kCkrMechanismInvalid = 112;
inline constexpr uint32_t kCkrOperationNotInitialized = 145;
inline constexpr uint32_t kCkrBufferTooSmall = 336;
inline constexpr uint32_t kCkrKeySizeRange = 0x62;
inline constexpr uint32_t kCkrFunctionFailed = 6;

// PKCS#11 mechanism numbers the context carries.
inline constexpr uint32_t kCkmRc4 = 0x111;
inline constexpr uint32_t kCkmDesEcb = 0x121;
inline constexpr uint32_t kCkmDesCbc = 0x122;
inline constexpr uint32_t kCkmDesCbcPad = 0x125;
inline constexpr uint32_t kCkmDes3Ecb = 0x132;
inline constexpr uint32_t kCkmDes3Cbc = 0x133;
inline constexpr uint32_t kCkmDes3CbcPad = 0x136;
inline constexpr uint32_t kCkmAesEcb = 0x1081;
inline constexpr uint32_t kCkmAesCbc = 0x1082;
inline constexpr uint32_t kCkmAesCbcPad = 0x1085;

// One operation (one direction, one key). Lives on the caller's stack; the
// key schedule is held by OpenSSL and released, wiped, when the final step
// succeeds or the context is destroyed.
class CipherContext {
 public:
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { wipe(); }

  // Sets up the context. Key lengths: AES 16/24/32, DES 8, DES3 8 (single),
  // 16 (two-key) or 24 (three-key), RC4 1 to 256. The IV (block size bytes)
  // is required by the CBC mechanisms and ignored by the others.
  uint32_t init(uint32_t mechanism, bool encrypt, const uint8_t* key, std::size_t keyLen,
                const uint8_t* iv) noexcept;

  uint32_t mechanism() const noexcept { return mechanism_; }
  std::size_t blockSize() const noexcept { return blockSize_; }

  // Drops the key schedule and every buffered byte.
  void wipe() noexcept;

 private:
  friend uint32_t cipherUpdate(CipherContext*, bool, const uint8_t*, std::size_t, uint8_t*,
                               std::size_t*) noexcept;
  friend uint32_t encryptFinal(CipherContext*, uint8_t*, std::size_t*) noexcept;
  friend uint32_t decryptFinal(CipherContext*, uint8_t*, std::size_t*) noexcept;

  bool runBlocks(const uint8_t* in, std::size_t len, uint8_t* out) noexcept;

  EVP_CIPHER_CTX* evp_ = nullptr;
  uint32_t mechanism_ = 0;
  uint8_t pending_[16] = {};
  uint32_t blockSize_ = 0;     // 0: not set up
  uint32_t pendingCount_ = 0;
  uint32_t holdBack_ = 0;      // 1 for decryption with padding
  bool encrypt_ = false;
  bool pad_ = false;
};

// Update steps: process every block that can be completed. With a null
// output the needed length is reported (size query); a too small output
// gives kCkrBufferTooSmall with the needed length and consumes nothing.
uint32_t encryptUpdate(CipherContext* ctx, const uint8_t* in, std::size_t inLen, uint8_t* out,
                       std::size_t* outLen) noexcept;
uint32_t decryptUpdate(CipherContext* ctx, const uint8_t* in, std::size_t inLen, uint8_t* out,
                       std::size_t* outLen) noexcept;

// Final steps: padding is added (encryption) or checked and removed
// (decryption) for the *_PAD mechanisms; the other modes need the input to
// have been a whole number of blocks.
uint32_t encryptFinal(CipherContext* ctx, uint8_t* out, std::size_t* outLen) noexcept;
uint32_t decryptFinal(CipherContext* ctx, uint8_t* out, std::size_t* outLen) noexcept;

}  // namespace brix::rt
