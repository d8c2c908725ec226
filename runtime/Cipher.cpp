#include "runtime/Cipher.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "platform/ossl/Providers.h"

namespace brix::rt {
namespace {

struct Choice {
  const EVP_CIPHER* cipher = nullptr;
  uint32_t blockSize = 0;
  bool needsIv = false;
  bool pad = false;
  bool expandSingleDes3 = false;  // an 8-byte DES3 key is K|K|K
};

// AES implementations fetched from the provider once for the module's life.
// EVP given a built-in cipher handle looks the implementation up in the
// provider store again on every set-up, which costs more than enciphering a
// short text. Released by the module's unload function when the module is
// unloaded or the process ends (no exit handler: see ZQLog.cpp).
class FetchedAes {
 public:
  static const FetchedAes& instance() {
    static const FetchedAes* const fetched = (built_ = new FetchedAes());
    return *fetched;
  }
  static void release() {
    delete built_;
    built_ = nullptr;
  }
  FetchedAes(const FetchedAes&) = delete;
  FetchedAes& operator=(const FetchedAes&) = delete;
  ~FetchedAes() {
    for (EVP_CIPHER* c : ciphers_) EVP_CIPHER_free(c);
  }

  // The fetched cipher, or the built-in handle when the fetch failed.
  const EVP_CIPHER* cipher(bool ecb, std::size_t keyLen) const {
    const int size = keyLen == 16 ? 0 : (keyLen == 24 ? 1 : (keyLen == 32 ? 2 : -1));
    if (size < 0) return nullptr;
    const int i = 2 * size + (ecb ? 1 : 0);
    return ciphers_[i] != nullptr ? ciphers_[i] : builtIn(i);
  }

 private:
  static constexpr const char* kNames[6] = {"AES-128-CBC", "AES-128-ECB", "AES-192-CBC",
                                            "AES-192-ECB", "AES-256-CBC", "AES-256-ECB"};
  static const EVP_CIPHER* builtIn(int i) {
    switch (i) {
      case 0: return EVP_aes_128_cbc();
      case 1: return EVP_aes_128_ecb();
      case 2: return EVP_aes_192_cbc();
      case 3: return EVP_aes_192_ecb();
      case 4: return EVP_aes_256_cbc();
      default: return EVP_aes_256_ecb();
    }
  }
  FetchedAes() {
    for (int i = 0; i < 6; ++i) ciphers_[i] = EVP_CIPHER_fetch(nullptr, kNames[i], nullptr);
  }
  EVP_CIPHER* ciphers_[6] = {};
  static inline FetchedAes* built_ = nullptr;
};

// At the end of the process OpenSSL may have been cleaned up by its exit
// handler before the modules' unload functions run; its memory is gone then
// (and the library answers 0 to any initialisation, with no other effect).
__attribute__((destructor)) void releaseFetchedAes() {
  if (OPENSSL_init_crypto(0, nullptr) == 1) FetchedAes::release();
}

Choice choose(uint32_t mechanism, std::size_t keyLen) {
  Choice c;
  switch (mechanism) {
    case kCkmAesEcb:
    case kCkmAesCbc:
    case kCkmAesCbcPad: {
      const bool ecb = mechanism == kCkmAesEcb;
      c.cipher = FetchedAes::instance().cipher(ecb, keyLen);
      c.blockSize = 16;
      c.needsIv = !ecb;
      c.pad = mechanism == kCkmAesCbcPad;
      break;
    }
    case kCkmDesEcb:
    case kCkmDesCbc:
    case kCkmDesCbcPad: {
      const bool ecb = mechanism == kCkmDesEcb;
      if (keyLen == 8) c.cipher = ecb ? EVP_des_ecb() : EVP_des_cbc();
      c.blockSize = 8;
      c.needsIv = !ecb;
      c.pad = mechanism == kCkmDesCbcPad;
      break;
    }
    case kCkmDes3Ecb:
    case kCkmDes3Cbc:
    case kCkmDes3CbcPad: {
      const bool ecb = mechanism == kCkmDes3Ecb;
      if (keyLen == 8 || keyLen == 24) c.cipher = ecb ? EVP_des_ede3() : EVP_des_ede3_cbc();
      if (keyLen == 16) c.cipher = ecb ? EVP_des_ede() : EVP_des_ede_cbc();
      c.expandSingleDes3 = keyLen == 8;
      c.blockSize = 8;
      c.needsIv = !ecb;
      c.pad = mechanism == kCkmDes3CbcPad;
      break;
    }
    case kCkmRc4:
      if (keyLen >= 1 && keyLen <= 256) c.cipher = EVP_rc4();
      c.blockSize = 1;
      break;
    default:
      break;
  }
  return c;
}

bool knownMechanism(uint32_t m) {
  switch (m) {
    case kCkmRc4:
    case kCkmDesEcb:
    case kCkmDesCbc:
    case kCkmDesCbcPad:
    case kCkmDes3Ecb:
    case kCkmDes3Cbc:
    case kCkmDes3CbcPad:
    case kCkmAesEcb:
    case kCkmAesCbc:
    case kCkmAesCbcPad:
      return true;
    default:
      return false;
  }
}

}  // namespace

void CipherContext::wipe() noexcept {
  if (evp_ != nullptr) EVP_CIPHER_CTX_free(evp_);  // cleanses the key schedule
  evp_ = nullptr;
  OPENSSL_cleanse(pending_, sizeof pending_);
  mechanism_ = 0;
  blockSize_ = 0;
  pendingCount_ = 0;
  holdBack_ = 0;
  encrypt_ = false;
  pad_ = false;
}

uint32_t CipherContext::init(uint32_t mechanism, bool encrypt, const uint8_t* key,
                             std::size_t keyLen, const uint8_t* iv) noexcept {
  wipe();
  if (key == nullptr) return kCkrArgumentsBad;
  if (!knownMechanism(mechanism)) return kCkrMechanismInvalid;
  // Single DES and RC4 live in the legacy provider; AES and DES3 come from
  // the default one, which loads by itself unless a provider was loaded.
  if (mechanism == kCkmRc4 || mechanism == kCkmDesEcb || mechanism == kCkmDesCbc ||
      mechanism == kCkmDesCbcPad)
    ossl::init();
  const Choice c = choose(mechanism, keyLen);
  if (c.cipher == nullptr) return kCkrKeySizeRange;
  if (c.needsIv && iv == nullptr) return kCkrArgumentsBad;

  evp_ = EVP_CIPHER_CTX_new();
  if (evp_ == nullptr) return kCkrFunctionFailed;
  uint8_t wide[24];
  const uint8_t* k = key;
  if (c.expandSingleDes3) {
    for (int i = 0; i < 3; ++i) std::memcpy(wide + 8 * i, key, 8);
    k = wide;
  }
  const int enc = encrypt ? 1 : 0;
  bool ok;
  if (mechanism == kCkmRc4) {  // variable key length: set it before the key
    ok = EVP_CipherInit_ex(evp_, c.cipher, nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_set_key_length(evp_, static_cast<int>(keyLen)) == 1 &&
         EVP_CipherInit_ex(evp_, nullptr, nullptr, k, nullptr, enc) == 1;
  } else {
    ok = EVP_CipherInit_ex(evp_, c.cipher, nullptr, k, c.needsIv ? iv : nullptr, enc) == 1;
  }
  // Padding is this context's job; EVP sees whole blocks only.
  ok = ok && EVP_CIPHER_CTX_set_padding(evp_, 0) == 1;
  OPENSSL_cleanse(wide, sizeof wide);
  if (!ok) {
    wipe();
    return kCkrFunctionFailed;
  }
  mechanism_ = mechanism;
  blockSize_ = c.blockSize;
  encrypt_ = encrypt;
  pad_ = c.pad;
  holdBack_ = (!encrypt && c.pad) ? 1 : 0;
  return kCkrOk;
}

bool CipherContext::runBlocks(const uint8_t* in, std::size_t len, uint8_t* out) noexcept {
  // EVP takes int lengths; feed large inputs in whole-block chunks.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (len > 0) {
    const std::size_t n = len < kChunk ? len : kChunk;
    int outl = 0;
    if (EVP_CipherUpdate(evp_, out, &outl, in, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(outl) != n)
      return false;
    in += n;
    out += n;
    len -= n;
  }
  return true;
}

uint32_t cipherUpdate(CipherContext* ctx, bool encrypt, const uint8_t* in, std::size_t inLen,
                      uint8_t* out, std::size_t* outLen) noexcept {
  if (ctx == nullptr || outLen == nullptr) return kCkrArgumentsBad;
  if (inLen == 0) {
    *outLen = 0;
    return kCkrOk;
  }
  if (in == nullptr) return kCkrDataInvalid;
  if (ctx->blockSize_ == 0 || ctx->encrypt_ != encrypt) return kCkrOperationNotInitialized;
  if (inLen > SIZE_MAX - 2 * sizeof ctx->pending_) return kCkrDataLenRange;

  const std::size_t bs = ctx->blockSize_;
  const std::size_t total = ctx->pendingCount_ + inLen;
  // Decryption with padding keeps the last full block until the final step.
  const std::size_t blocks = ctx->holdBack_ != 0 ? (total - 1) / bs : total / bs;
  const std::size_t need = blocks * bs;
  if (out == nullptr) {
    *outLen = need;
    return kCkrOk;
  }
  if (*outLen < need) {
    *outLen = need;
    return kCkrBufferTooSmall;
  }
  if (need == 0) {
    std::memcpy(ctx->pending_ + ctx->pendingCount_, in, inLen);
    ctx->pendingCount_ += static_cast<uint32_t>(inLen);
    *outLen = 0;
    return kCkrOk;
  }
  // Complete and run the pending block, then the whole blocks of the input,
  // and keep the rest pending. Input and output must not overlap.
  const std::size_t take = bs - ctx->pendingCount_;
  std::memcpy(ctx->pending_ + ctx->pendingCount_, in, take);
  if (!ctx->runBlocks(ctx->pending_, bs, out)) return kCkrFunctionFailed;
  const std::size_t direct = need - bs;
  if (!ctx->runBlocks(in + take, direct, out + bs)) return kCkrFunctionFailed;
  const std::size_t rest = inLen - take - direct;
  std::memcpy(ctx->pending_, in + take + direct, rest);
  ctx->pendingCount_ = static_cast<uint32_t>(rest);
  *outLen = need;
  return kCkrOk;
}

uint32_t encryptUpdate(CipherContext* ctx, const uint8_t* in, std::size_t inLen, uint8_t* out,
                       std::size_t* outLen) noexcept {
  return cipherUpdate(ctx, true, in, inLen, out, outLen);
}

uint32_t decryptUpdate(CipherContext* ctx, const uint8_t* in, std::size_t inLen, uint8_t* out,
                       std::size_t* outLen) noexcept {
  return cipherUpdate(ctx, false, in, inLen, out, outLen);
}

uint32_t encryptFinal(CipherContext* ctx, uint8_t* out, std::size_t* outLen) noexcept {
  if (ctx == nullptr || outLen == nullptr) return kCkrArgumentsBad;
  if (ctx->blockSize_ == 0 || !ctx->encrypt_) return kCkrOperationNotInitialized;
  const std::size_t bs = ctx->blockSize_;
  if (!ctx->pad_) {
    if (ctx->pendingCount_ != 0) return kCkrDataLenRange;
    *outLen = 0;
    if (out != nullptr) ctx->wipe();  // a size query keeps the operation
    return kCkrOk;
  }
  if (out == nullptr || *outLen < bs) {
    *outLen = bs;
    return out == nullptr ? kCkrOk : kCkrBufferTooSmall;
  }
  // PKCS#7 padding: n bytes of value n, a whole block when nothing is pending.
  const auto n = static_cast<uint8_t>(bs - ctx->pendingCount_);
  std::memset(ctx->pending_ + ctx->pendingCount_, n, n);
  if (!ctx->runBlocks(ctx->pending_, bs, out)) return kCkrFunctionFailed;
  *outLen = bs;
  ctx->wipe();
  return kCkrOk;
}

uint32_t decryptFinal(CipherContext* ctx, uint8_t* out, std::size_t* outLen) noexcept {
  if (ctx == nullptr || outLen == nullptr) return kCkrArgumentsBad;
  if (ctx->blockSize_ == 0 || ctx->encrypt_) return kCkrOperationNotInitialized;
  const std::size_t bs = ctx->blockSize_;
  if (!ctx->pad_) {
    if (ctx->pendingCount_ != 0) return kCkrEncryptedDataLenRange;
    *outLen = 0;
    if (out != nullptr) ctx->wipe();
    return kCkrOk;
  }
  if (out == nullptr || *outLen < bs) {
    *outLen = bs;
    return out == nullptr ? kCkrOk : kCkrBufferTooSmall;
  }
  if (ctx->pendingCount_ != bs) {
    std::printf("p->Buse: %d\n", static_cast<int>(ctx->pendingCount_));
    std::printf("bufsize: %d\n", static_cast<int>(*outLen > INT_MAX ? INT_MAX : *outLen));
    return kCkrEncryptedDataLenRange;
  }
  uint8_t block[16];
  if (!ctx->runBlocks(ctx->pending_, bs, block)) return kCkrFunctionFailed;
  const std::size_t n = block[bs - 1];
  bool good = n <= bs;
  for (std::size_t i = bs - (good ? n : 0); good && i < bs; ++i) good = block[i] == n;
  if (!good) {
    OPENSSL_cleanse(block, sizeof block);
    return kCkrEncryptedDataInvalid;
  }
  // Only the data bytes reach the output; the padding never does.
  std::memcpy(out, block, bs - n);
  OPENSSL_cleanse(block, sizeof block);
  *outLen = bs - n;
  ctx->wipe();
  return kCkrOk;
}

}  // namespace brix::rt
