// Cipher contexts over OpenSSL's EVP ciphers and password key derivation
// (PKCS #5 v2.0, RFC 8018: PBKDF1 section 5.1, PBKDF2 section 5.2).
#include "crypto/ZQXCryptSymmetric.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"

namespace {
constexpr const char* kZqxSource = "ZQXCrypt";
// GCM tags are always produced at this length; the encrypt path refuses a caller tag buffer
// shorter than it.
constexpr int kGcmTagLength = 16;
// Capacity of the key and iv arrays in ZQXCryptCipherContext; CreateSymmetricKey refuses a longer
// IV against it.
constexpr int kFieldLength = 32;  // key and IV fields of the record

// Local choice of cipher mode, used to pick a name column from kCiphers.
enum class Mode { CBC, ECB, GCM, CTR };

// One row per cipher code: the key length copied into the record, plus the OpenSSL cipher name for
// each mode (null where the cipher has no such mode).
struct CipherRow {
  int keyLength;
  int blockLength;  // the IV length of the mode flags
  const char* cbc;
  const char* ecb;
  const char* gcm;
  const char* ctr;
};

// By cipher code; code 3 has no cipher.
constexpr CipherRow kCiphers[] = {
    {8, 8, "DES-CBC", "DES-ECB", nullptr, nullptr},
    {8, 8, "DES-CBC", "DES-ECB", nullptr, nullptr},
    {24, 8, "DES-EDE3-CBC", "DES-EDE3", nullptr, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
    {16, 0, "RC4", "RC4", nullptr, nullptr},
    {16, 16, "aes-128-cbc", "aes-128-ecb", "aes-128-gcm", "aes-128-ctr"},
    {24, 16, "aes-192-cbc", "aes-192-ecb", "aes-192-gcm", "aes-192-ctr"},
    {32, 16, "aes-256-cbc", "aes-256-ecb", "aes-256-gcm", "aes-256-ctr"},
};

// Valid only after the code has been range-checked: codes 5 to 7 are AES, so 6 gives true and 4
// (RC4) false.
bool isAes(int code) { return code >= ZQX_CIPHER_AES128; }

// The mode of the masked creation flags; false for an unlisted combination.
bool modeOf(uint32_t masked, Mode* mode) {
  // Zero counts as CBC, so a caller who sets no mode bits gets CBC. Any combination of two mode
  // bits, such as 0x90, is not listed and is refused.
  switch (masked) {
    case 0:
    case ZQX_MODE_CBC_EXACT_IV: *mode = Mode::CBC; return true;
    case ZQX_MODE_ECB: *mode = Mode::ECB; return true;
    case ZQX_MODE_GCM: *mode = Mode::GCM; return true;
    case ZQX_MODE_CTR: *mode = Mode::CTR; return true;
    default: return false;
  }
}

// For RC4 every mode stays CBC, so the "RC4" name is taken from the cbc column. GCM and CTR can
// only be asked of AES rows, which have all four names.
const char* cipherNameFor(const CipherRow& row, Mode mode) {
  switch (mode) {
    case Mode::CBC: return row.cbc;
    case Mode::ECB: return row.ecb;
    case Mode::GCM: return row.gcm;
    case Mode::CTR: return row.ctr;
  }
  return nullptr;
}

// Owns a record until it is wrapped in a handle.
struct RecordOwner {
  // Allocated when the owner is built; the caller must check it for null before use.
  ZQXCryptCipherContext* r = static_cast<ZQXCryptCipherContext*>(ZQXCrypt_Malloc(sizeof(ZQXCryptCipherContext)));
  ~RecordOwner() { zqxCryptFreeCipherContext(r); }
};

// Checks the code, picks the cipher and sets up the record's OpenSSL context.
int startRecord(ZQXCryptCipherContext* r, int code, uint32_t modeFlags, bool rawForm, const CipherRow** row) {
  // Checks happen in this order: range first (0 to 7), then the empty slot at code 3, then the
  // mode bits.
  if (code < 0 || code > ZQX_CIPHER_AES256) return ZQX_E_INVALID_ARG;
  if (code == ZQX_CIPHER_NONE) return ZQX_E_UNAVAILABLE;
  *row = &kCiphers[code];
  Mode mode = Mode::CBC;
  if (code != ZQX_CIPHER_RC4) {
    // The raw-key form of AES admits ECB, exact-IV CBC, GCM and CTR (0x10, 0x20, 0x80, 0x100).
    // Other ciphers, and the password form, look only at 0x30. This keeps the PBKDF1 derivation
    // bit, which is also 0x100, from being read as CTR. Example: password flags 0x110 mask to
    // 0x10, giving ECB.
    uint32_t mask = rawForm && isAes(code) ? 0x1B0u : 0x30u;
    if (!modeOf(modeFlags & mask, &mode)) return ZQX_E_INVALID_ARG;
  }
  // The name is looked up in OpenSSL's cipher table, so a cipher left out of the build surfaces
  // here as ZQX_E_UNAVAILABLE.
  r->cipher = EVP_get_cipherbyname(cipherNameFor(**row, mode));
  if (r->cipher == nullptr) return ZQX_E_UNAVAILABLE;
  r->ctx = EVP_CIPHER_CTX_new();
  if (r->ctx == nullptr) return ZQX_E_NO_MEMORY;
  // Allows OpenSSL's key-wrap ciphers on this context. DecryptInit sets the flag again because its
  // reset clears it.
  EVP_CIPHER_CTX_set_flags(r->ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // No begin/end hooks are attached at creation, so Init and Final skip them unless the field is
  // set afterwards.
  r->hooks = nullptr;
  return 0;
}

// Hands the record to a new handle. Only on success is the owner's pointer cleared, so a failed
// handle creation still frees the record.
int wrapRecord(RecordOwner* owner, ZQXCryptHandle** out) {
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_CIPHER, owner->r, nullptr, nullptr);
  if (rc == 0) owner->r = nullptr;
  return rc;
}

// A cipher context handle: type 10 without object methods (OCSP requests
// share the type number and carry methods).
int recordOf(ZQXCryptHandle* h, ZQXCryptCipherContext** r) {
  if (h->objectMethods != nullptr) return ZQX_E_WRONG_TYPE;
  *r = static_cast<ZQXCryptCipherContext*>(h->object);
  return 0;
}

// The mode is read from the looked-up EVP cipher rather than from the creation flags.
bool isGcm(const ZQXCryptCipherContext* r) { return EVP_CIPHER_get_mode(r->cipher) == EVP_CIPH_GCM_MODE; }

// A partial block is pending when padding is off and the bytes fed do not
// fill whole blocks.
bool partialPending(const ZQXCryptCipherContext* r) {
  // Stream ciphers and the CTR and GCM modes report block size 1, so only ECB and CBC can have a
  // pending partial block. Example: AES-CBC with 20 bytes fed gives 20 % 16 = 4, which is pending.
  int block = EVP_CIPHER_get_block_size(r->cipher);
  return block > 1 && r->fed % block != 0;
}

// Digest codes for PBKDF1, taken from the low four flag bits. Codes 0 and 2 both select SHA-1, and
// codes above 6 are refused.
const EVP_MD* pbkdf1Digest(uint32_t code) {
  switch (code) {
    case 0:
    case 2: return EVP_sha1();
    case 1: return EVP_md5();
    case 3: return EVP_sha224();
    case 4: return EVP_sha256();
    case 5: return EVP_sha384();
    case 6: return EVP_sha512();
    default: return nullptr;
  }
}

// One digest output supplies both the key and the IV: T1 = Hash(password || salt), then each later
// round hashes the previous result. With iterations of 1 or less, only T1 is computed.
int pbkdf1(const char* password, int passwordLength, const unsigned char* salt, int saltLength, int iterations,
           uint32_t digestCode, unsigned char* key, int keyLength, unsigned char* iv, int ivLength) {
  const EVP_MD* md = pbkdf1Digest(digestCode);
  if (md == nullptr) return ZQX_E_INVALID_ARG;
  int size = EVP_MD_get_size(md);
  // Key and IV must fit in a single digest. Example: SHA-1 gives 20 bytes, so AES-128 (16 + 16 =
  // 32) is refused, while MD5's 16 bytes fit DES (8 + 8).
  if (size < keyLength + ivLength) return ZQX_E_INVALID_ARG;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return ZQX_E_NO_MEMORY;
  unsigned char t[EVP_MAX_MD_SIZE];
  unsigned int tLength = 0;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, password, passwordLength) == 1 &&
            EVP_DigestUpdate(ctx, salt, saltLength) == 1 && EVP_DigestFinal_ex(ctx, t, &tLength) == 1;
  for (int i = 1; ok && i < iterations; ++i) {
    ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, t, tLength) == 1 &&
         EVP_DigestFinal_ex(ctx, t, &tLength) == 1;
  }
  EVP_MD_CTX_free(ctx);
  if (ok) {
    // The first keyLength bytes become the key and the next ivLength bytes the IV. The copies
    // happen only when every digest step succeeded.
    std::memcpy(key, t, keyLength);
    if (ivLength > 0) std::memcpy(iv, t + keyLength, ivLength);
  }
  // The intermediate digest is wiped on success and on failure alike.
  OPENSSL_cleanse(t, sizeof t);
  return ok ? 0 : ZQX_E_OPENSSL;
}

int pbkdf2(const char* password, int passwordLength, const unsigned char* salt, int saltLength, int iterations,
           unsigned char* key, int keyLength, unsigned char* iv, int ivLength) {
  // Outputs up to 1024 bytes use the stack; anything larger is heap-allocated. Both are wiped
  // before return.
  unsigned char local[1024];
  int total = keyLength + ivLength;
  unsigned char* buffer = total <= static_cast<int>(sizeof local)
                              ? local
                              : static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<std::size_t>(total)));
  if (buffer == nullptr) return ZQX_E_NO_MEMORY;
  // A single PBKDF2-HMAC-SHA1 run yields key and IV together, then it is split. Example: AES-256
  // asks for 32 + 16 = 48 bytes; bytes 0 to 31 become the key and 32 to 47 the IV.
  bool ok = PKCS5_PBKDF2_HMAC_SHA1(password, passwordLength, salt, saltLength, iterations, total, buffer) == 1;
  if (ok) {
    std::memcpy(key, buffer, keyLength);
    if (ivLength > 0) std::memcpy(iv, buffer + keyLength, ivLength);
  }
  OPENSSL_cleanse(buffer, total);
  if (buffer != local) ZQXCrypt_Free(buffer);
  return ok ? 0 : ZQX_E_OPENSSL;
}

// Library option word, initially 1. The atomic store and load let threads set and read it without
// a lock.
std::atomic<int> g_option{1};

}  // namespace

extern "C" {

// Null is accepted. The OpenSSL context is freed before the record, and with it the stored key and
// IV, is wiped.
void zqxCryptFreeCipherContext(void* record) {
  if (record == nullptr) return;
  auto* r = static_cast<ZQXCryptCipherContext*>(record);
  EVP_CIPHER_CTX_free(r->ctx);
  OPENSSL_cleanse(r, sizeof *r);
  ZQXCrypt_Free(r);
}

int zqxCryptDeriveKeyIV(const char* password, int passwordLength, const unsigned char* salt, int saltLength,
                        int iterations, uint32_t flags, unsigned char* key, int keyLength, unsigned char* iv,
                        int ivLength) {
  // A null password is treated as empty, so the strlen below is reached only for a non-null
  // password.
  if (password == nullptr) passwordLength = 0;
  if (passwordLength == -1) passwordLength = static_cast<int>(std::strlen(password));
  if (passwordLength < 0 || keyLength < 0 || ivLength < 0 || saltLength < 0 || (salt == nullptr && saltLength > 0))
    return ZQX_E_INVALID_ARG;
  // Flags with no derivation bits default to PBKDF2. Values such as 0x300 are refused.
  switch (flags & ZQX_KDF_MASK) {
    case 0:
    case ZQX_KDF_PBKDF2:
      return pbkdf2(password, passwordLength, salt, saltLength, iterations, key, keyLength, iv, ivLength);
    // The PBKDF1 digest code is taken from the low nibble of the same flags word.
    case ZQX_KDF_PBKDF1:
      return pbkdf1(password, passwordLength, salt, saltLength, iterations, flags & 0x0F, key, keyLength, iv,
                    ivLength);
    default:
      return ZQX_E_INVALID_ARG;
  }
}

// Builds a cipher handle from raw key bytes. The key is held in the record, and each
// Encrypt/Decrypt Init reads it from there.
int ZQXCrypt_CreateSymmetricKey(int cipher, const unsigned char* key, int keyLength, const unsigned char* iv,
                                int ivLength, uint32_t flags, ZQXCryptHandle** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  RecordOwner owner;
  if (owner.r == nullptr) return ZQX_E_NO_MEMORY;
  const CipherRow* row = nullptr;
  int rc = startRecord(owner.r, cipher, flags, true, &row);
  if (rc != 0) return rc;
  // The cipher and mode are validated before the key pointer, so a bad cipher code is reported
  // ahead of a missing key.
  if (key == nullptr) return ZQX_E_INVALID_ARG;
  if (cipher == ZQX_CIPHER_3DES && keyLength == 16) {
    // Two-key triple DES: the first key again as the third.
    std::memcpy(owner.r->key, key, 16);
    std::memcpy(owner.r->key + 16, key, 8);
  } else if (keyLength == row->keyLength) {
    std::memcpy(owner.r->key, key, keyLength);
  } else {
    return ZQX_E_INVALID_ARG;
  }
  // After expansion the stored length is the row's, so a 16-byte triple-DES key is recorded as 24.
  owner.r->keyLength = row->keyLength;
  // With the exact-IV CBC bit set, the IV length must equal the row's block length (16 for AES, 8
  // for DES). RC4 is exempt.
  if ((flags & ZQX_MODE_CBC_EXACT_IV) != 0 && cipher != ZQX_CIPHER_RC4 && ivLength != row->blockLength)
    return ZQX_E_INVALID_ARG;
  if (ivLength > kFieldLength) return ZQX_E_INVALID_ARG;  // the record holds 32 bytes
  if (iv != nullptr && ivLength > 0) std::memcpy(owner.r->iv, iv, ivLength);
  // The length is stored even when no IV bytes are given. GCM later passes this value to OpenSSL
  // as its IV length.
  owner.r->ivLength = ivLength;
  return wrapRecord(&owner, out);
}

// Password form: the key and IV are derived into the record with the row's key length and block
// length. For RC4 the block length is 0, so no IV is derived.
int ZQXCrypt_GenerateKey(int cipher, const char* password, const unsigned char* salt, int saltLength,
                         int iterations, uint32_t flags, ZQXCryptHandle** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  RecordOwner owner;
  if (owner.r == nullptr) return ZQX_E_NO_MEMORY;
  const CipherRow* row = nullptr;
  int rc = startRecord(owner.r, cipher, flags, false, &row);
  if (rc != 0) return rc;
  // Passing -1 makes the derivation take the password up to its NUL. The full flags go on, so
  // their derivation bits choose PBKDF1 or PBKDF2.
  rc = zqxCryptDeriveKeyIV(password, -1, salt, saltLength, iterations, flags, owner.r->key, row->keyLength,
                           owner.r->iv, row->blockLength);
  if (rc != 0) return rc;
  owner.r->keyLength = row->keyLength;
  owner.r->ivLength = row->blockLength;
  return wrapRecord(&owner, out);
}

// Prepares the record's OpenSSL context for encryption. Update and Final then run against it in
// that order.
int ZQXCrypt_EncryptInit(ZQXCryptHandle* hKey, const unsigned char* iv, const unsigned char* aad, int aadLength,
                         uint32_t flags) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_CIPHER, "hKey");
  ZQXCryptCipherContext* r = nullptr;
  int rc = recordOf(hKey, &r);
  if (rc != 0) return rc;
  // A begin hook runs before any setup and can veto the operation; its nonzero result is returned
  // as is.
  if (r->hooks != nullptr && r->hooks->begin != nullptr && (rc = r->hooks->begin(hKey, flags, 1)) != 0) return rc;
  // A null IV falls back to the one stored when the handle was created.
  if (iv == nullptr) iv = r->iv;
  // The byte count restarts with each Init, so partial-block checks cover only this message.
  r->fed = 0;
  // GCM needs three steps: first the cipher, then the IV length, then the key and IV. OpenSSL
  // accepts the IV length only between the first two.
  if (isGcm(r)) {
    int outLength = 0;
    if (EVP_EncryptInit_ex(r->ctx, r->cipher, nullptr, nullptr, nullptr) != 1) {
      ZQX_LOG("EncryptInit failed");
      return ZQX_E_ENCRYPT_FAILED;
    }
    if (EVP_CIPHER_CTX_ctrl(r->ctx, EVP_CTRL_GCM_SET_IVLEN, r->ivLength, nullptr) != 1) {
      ZQX_LOG("IV length set failed");
      return ZQX_E_ENCRYPT_FAILED;
    }
    if (EVP_EncryptInit_ex(r->ctx, nullptr, nullptr, r->key, iv) != 1) {
      ZQX_LOG("Key/IV set failed");
      return ZQX_E_ENCRYPT_FAILED;
    }
    // AAD goes in as an update with no output buffer and must precede any plaintext. A length of 0
    // skips it; a negative length or a null pointer with a nonzero length fails.
    if (aadLength != 0 && (aad == nullptr || aadLength < 0 ||
                           EVP_EncryptUpdate(r->ctx, nullptr, &outLength, aad, aadLength) != 1)) {
      ZQX_LOG("AAD set failed");
      return ZQX_E_ENCRYPT_FAILED;
    }
  } else if (EVP_EncryptInit_ex(r->ctx, r->cipher, nullptr, r->key, iv) != 1) {
    ZQX_LOG("EncryptInit failed");
    return ZQX_E_ENCRYPT_FAILED;
  }
  // Padding is set after Init on every call, so it follows this call's flags and not a previous
  // message's.
  EVP_CIPHER_CTX_set_padding(r->ctx, (flags & ZQX_FLAG_NO_PADDING) != 0 ? 0 : 1);
  return 0;
}

// The output buffer must hold inLength plus one block, less one byte, since EVP may release
// buffered bytes. The flags argument is not read.
int ZQXCrypt_EncryptUpdate(ZQXCryptHandle* hKey, const unsigned char* in, int inLength, unsigned char* out,
                           int* outLength, uint32_t) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_CIPHER, "hKey");
  ZQXCryptCipherContext* r = nullptr;
  int rc = recordOf(hKey, &r);
  if (rc != 0) return rc;
  if (outLength == nullptr || inLength < 0) return ZQX_E_INVALID_ARG;
  if (EVP_EncryptUpdate(r->ctx, out, outLength, in, inLength) != 1) {
    ZQX_LOG("EncryptUpdate failed");
    return ZQX_E_ENCRYPT_FAILED;
  }
  // The count covers input bytes whether or not output was released yet.
  r->fed += inLength;
  return 0;
}

// Ends the message. For GCM it also fetches the 16-byte tag, after the final step, since the tag
// exists only then.
int ZQXCrypt_EncryptFinal(ZQXCryptHandle* hKey, unsigned char* tag, int tagLength, unsigned char* out,
                          int* outLength, uint32_t flags) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_CIPHER, "hKey");
  ZQXCryptCipherContext* r = nullptr;
  int rc = recordOf(hKey, &r);
  if (rc != 0) return rc;
  if (outLength == nullptr) return ZQX_E_INVALID_ARG;
  // An unpadded message that does not fill whole blocks is refused here, as an argument error,
  // before OpenSSL is asked.
  if ((flags & ZQX_FLAG_NO_PADDING) != 0 && partialPending(r)) return ZQX_E_INVALID_ARG;
  bool gcm = isGcm(r);
  // A tag buffer receives 16 bytes: a shorter one is refused before anything
  // is written.
  if (gcm && tag != nullptr && tagLength > 0 && tagLength < kGcmTagLength) return ZQX_E_INVALID_ARG;
  int finalLength = 0;
  // With padding on in CBC or ECB, up to one block is written at out.
  if (EVP_EncryptFinal_ex(r->ctx, out, &finalLength) != 1) {
    ZQX_LOG("EncryptFinal failed");
    return ZQX_E_ENCRYPT_FAILED;
  }
  *outLength = finalLength;
  if (gcm) {
    unsigned char rtag[kGcmTagLength] = {};
    if (EVP_CIPHER_CTX_ctrl(r->ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLength, rtag) != 1) {
      // Never hand out a message without its tag.
      ZQX_LOG("Get tag failed");
      return ZQX_E_ENCRYPT_FAILED;
    }
    ZQX_LOG("");
    ZQLogHex(ZQX_LOG_LEVEL, "rtag", rtag, kGcmTagLength);
    // A tag buffer with a positive length (already known to be at least 16) gets the tag.
    // Otherwise the tag follows the final bytes in out, so out needs room for them plus 16.
    if (tag != nullptr && tagLength > 0) {
      std::memcpy(tag, rtag, kGcmTagLength);
    } else {
      // Example: GCM's final step writes 0 bytes, so the tag lands at out[0] and *outLength
      // becomes 16.
      std::memcpy(out + *outLength, rtag, kGcmTagLength);
      *outLength += kGcmTagLength;
    }
  }
  // The end hook runs only after a successful final step, and its result becomes the return value.
  if (r->hooks != nullptr && r->hooks->end != nullptr) return r->hooks->end(hKey, flags, 1);
  return 0;
}

// Unlike EncryptInit, this resets the context first.
int ZQXCrypt_DecryptInit(ZQXCryptHandle* hKey, const unsigned char* iv, const unsigned char* aad, int aadLength,
                         const unsigned char* tag, int tagLength, uint32_t flags) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_CIPHER, "hKey");
  ZQXCryptCipherContext* r = nullptr;
  int rc = recordOf(hKey, &r);
  if (rc != 0) return rc;
  if (r->hooks != nullptr && r->hooks->begin != nullptr && (rc = r->hooks->begin(hKey, flags, 0)) != 0) return rc;
  if (iv == nullptr) iv = r->iv;
  r->fed = 0;
  EVP_CIPHER_CTX_reset(r->ctx);
  // Reset clears the context's flags, so the wrap permission must be set again.
  EVP_CIPHER_CTX_set_flags(r->ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (isGcm(r)) {
    int outLength = 0;
    if (EVP_DecryptInit_ex(r->ctx, r->cipher, nullptr, nullptr, nullptr) != 1) {
      ZQX_LOG("DecryptInit failed");
      return ZQX_E_DECRYPT_FAILED;
    }
    if (EVP_CIPHER_CTX_ctrl(r->ctx, EVP_CTRL_GCM_SET_IVLEN, r->ivLength, nullptr) != 1) {
      ZQX_LOG("IV length set failed");
      return ZQX_E_DECRYPT_FAILED;
    }
    if (EVP_DecryptInit_ex(r->ctx, nullptr, nullptr, r->key, iv) != 1) {
      ZQX_LOG("Key/IV set failed");
      return ZQX_E_DECRYPT_FAILED;
    }
    // The expected tag is set before the AAD. It is checked only in DecryptFinal. A tag length of
    // 0 sets no tag.
    if (tagLength != 0 && (tag == nullptr || tagLength < 0 ||
                           EVP_CIPHER_CTX_ctrl(r->ctx, EVP_CTRL_GCM_SET_TAG, tagLength,
                                               const_cast<unsigned char*>(tag)) != 1)) {
      ZQX_LOG("Set tag failed");
      return ZQX_E_DECRYPT_FAILED;
    }
    if (aadLength != 0 && (aad == nullptr || aadLength < 0 ||
                           EVP_DecryptUpdate(r->ctx, nullptr, &outLength, aad, aadLength) != 1)) {
      ZQX_LOG("AAD set failed");
      return ZQX_E_DECRYPT_FAILED;
    }
  } else if (EVP_DecryptInit_ex(r->ctx, r->cipher, nullptr, r->key, iv) != 1) {
    ZQX_LOG("DecryptInit failed");
    return ZQX_E_DECRYPT_FAILED;
  }
  EVP_CIPHER_CTX_set_padding(r->ctx, (flags & ZQX_FLAG_NO_PADDING) != 0 ? 0 : 1);
  return 0;
}

// The output buffer must hold inLength plus one block. With padding on, EVP holds back the last
// block until Final.
int ZQXCrypt_DecryptUpdate(ZQXCryptHandle* hKey, const unsigned char* in, int inLength, unsigned char* out,
                           int* outLength, uint32_t) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_CIPHER, "hKey");
  ZQXCryptCipherContext* r = nullptr;
  int rc = recordOf(hKey, &r);
  if (rc != 0) return rc;
  if (outLength == nullptr || inLength < 0) return ZQX_E_INVALID_ARG;
  if (EVP_DecryptUpdate(r->ctx, out, outLength, in, inLength) != 1) {
    ZQX_LOG("DecryptUpdate failed");
    return ZQX_E_DECRYPT_FAILED;
  }
  r->fed += inLength;
  return 0;
}

// Ends decryption. For GCM, this is where a wrong tag or altered data surfaces as failure.
int ZQXCrypt_DecryptFinal(ZQXCryptHandle* hKey, unsigned char* out, int* outLength, uint32_t flags) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_CIPHER, "hKey");
  ZQXCryptCipherContext* r = nullptr;
  int rc = recordOf(hKey, &r);
  if (rc != 0) return rc;
  if (outLength == nullptr) return ZQX_E_INVALID_ARG;
  if ((flags & ZQX_FLAG_NO_PADDING) != 0 && partialPending(r)) return ZQX_E_INVALID_ARG;
  // On failure the reported length is forced to 0 so that no unchecked bytes are counted.
  if (EVP_DecryptFinal_ex(r->ctx, out, outLength) != 1) {
    ZQX_LOG("DecryptFinal failed");
    *outLength = 0;
    return ZQX_E_DECRYPT_FAILED;
  }
  // As in EncryptFinal, the end hook runs only on success, here with encrypt set to 0.
  if (r->hooks != nullptr && r->hooks->end != nullptr) return r->hooks->end(hKey, flags, 0);
  return 0;
}

// Every failure is reported as ZQX_E_ENCRYPT_FAILED, even when decrypting. On success the caller
// owns *out.
int ZQXCrypt_DESCrypt(int cbc, const unsigned char* key, int keyLength, const unsigned char* iv, void*,
                      const unsigned char* in, int inLength, unsigned char** out, int* outLength, int encrypt) {
  if (key == nullptr || out == nullptr || outLength == nullptr || inLength < 0 || (in == nullptr && inLength > 0))
    return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  unsigned char tripleKey[24];
  // 16-byte and 24-or-longer keys use triple-DES CBC whatever cbc says. A key longer than 24 bytes
  // contributes only its first 24, the cipher's key length.
  const char* name = "DES-EDE3-CBC";
  if (keyLength == 8) {
    name = cbc != 0 ? "DES-CBC" : "DES-ECB";
  } else if (keyLength == 16) {
    std::memcpy(tripleKey, key, 16);
    std::memcpy(tripleKey + 16, key, 8);
    key = tripleKey;
  } else if (keyLength < 24) {
    return ZQX_E_INVALID_ARG;  // triple DES reads 24 key bytes
  }
  constexpr int kBlock = 8;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
  int rc = 0;
  if (ctx == nullptr || cipher == nullptr || EVP_CipherInit(ctx, cipher, key, iv, encrypt != 0 ? 1 : 0) != 1) {
    std::fputs("EVP_CipherInit error\n", stdout);
    rc = ZQX_E_ENCRYPT_FAILED;
  }
  // One spare block covers the padding block that encryption adds. Example: 20 bytes in DES-CBC
  // give 16 from update and 8 from final, 24 in all.
  auto* buffer = rc == 0 ? static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<std::size_t>(inLength) + kBlock))
                         : nullptr;
  if (rc == 0 && buffer == nullptr) rc = ZQX_E_NO_MEMORY;
  int first = 0, second = 0;
  if (rc == 0 && EVP_CipherUpdate(ctx, buffer, &first, in, inLength) != 1) rc = ZQX_E_ENCRYPT_FAILED;
  // Example of the decrypt path: 24 bytes in give 16 from the first update, which holds back one
  // block. The zero block then releases the held 8, so *outLength is 24, with the padding bytes
  // still present.
  if (rc == 0 && encrypt != 0) {
    if (EVP_CipherFinal(ctx, buffer + first, &second) != 1) rc = ZQX_E_ENCRYPT_FAILED;
  } else if (rc == 0) {
    // One block of zeros pushes out the last real block that the padding
    // logic holds back; what the final step makes of the zeros is dropped.
    static const unsigned char kZeros[kBlock] = {};
    unsigned char scratch[2 * kBlock];
    int scratchLength = 0;
    if (EVP_CipherUpdate(ctx, buffer + first, &second, kZeros, kBlock) != 1) rc = ZQX_E_ENCRYPT_FAILED;
    if (rc == 0) (void)EVP_CipherFinal(ctx, scratch, &scratchLength);
    OPENSSL_cleanse(scratch, sizeof scratch);
  }
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(tripleKey, sizeof tripleKey);
  // Clears any OpenSSL error left behind, including one from the final step on the zero block,
  // whose result is ignored.
  ERR_clear_error();
  if (rc != 0) {
    // A failed run wipes and frees the output, and *out and *outLength are left untouched.
    if (buffer != nullptr) OPENSSL_cleanse(buffer, static_cast<std::size_t>(inLength) + kBlock);
    ZQXCrypt_Free(buffer);
    return rc;
  }
  *out = buffer;
  *outLength = first + second;
  return 0;
}

void ZQXCrypt_SetOption(int value) { g_option.store(value); }
int ZQXCrypt_GetOption(void) { return g_option.load(); }

// Registers the cipher with OpenSSL's name table. If its NID matches a row below, it also
// registers each listed name as an alias of the cipher's short name.
void zqxCryptAddCipherAliases(const EVP_CIPHER* cipher) {
  if (cipher == nullptr) return;
  EVP_add_cipher(cipher);
  // Unused name slots are zero-initialised and skipped in the loop below.
  struct Aliases {
    int nid;
    const char* names[4];
  };
  static const Aliases kAliases[] = {
      {NID_des_cbc, {"DES", "des"}},
      {34 /* IDEA-CBC */, {"IDEA", "idea"}},
      {NID_rc2_cbc, {"RC2", "rc2"}},
      {NID_des_ede3_cbc, {"DES3", "des3"}},
      {NID_desx_cbc, {"DESX", "desx"}},
      {NID_bf_cbc, {"BF", "bf", "blowfish"}},
      {NID_cast5_cbc, {"CAST", "cast", "CAST-cbc", "cast-cbc"}},
      {120 /* RC5-CBC */, {"rc5", "RC5"}},
  };
  // A cipher with no matching row is registered under its own names only.
  int nid = EVP_CIPHER_get_nid(cipher);
  for (const Aliases& a : kAliases) {
    if (a.nid != nid) continue;
    const char* shortName = OBJ_nid2sn(nid);
    for (const char* alias : a.names) {
      if (alias != nullptr) OBJ_NAME_add(alias, OBJ_NAME_TYPE_CIPHER_METH | OBJ_NAME_ALIAS, shortName);
    }
  }
}

}  // extern "C"
