// Symmetric keys from a password and salt, imported into CryptoAPI through
// the exponent-one key, and streaming encryption with a held-back block.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/capi/Csp.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

// One row per supported key type number: keyBytes and ivBytes are how many bytes
// zqxCAPIDeriveKeyIV fills, and block is the unit update holds back, 1 for RC4 so nothing is held.
struct KeyRow {
  int type;
  ALG_ID alg;
  int keyBytes;
  int ivBytes;
  std::uint32_t block;
};
// ZQXCAPI_GenerateKey searches this table by type. Type 3 is refused before the search, and any
// number not listed gives 5005. No keyBytes or ivBytes value exceeds 32, which matches the 32-byte
// buffers there.
constexpr KeyRow kKeyTypes[] = {
    {1, CALG_DES, 8, 8, 8},         {2, CALG_3DES, 24, 8, 8},       {4, CALG_RC4, 16, 0, 1},
    {5, CALG_AES_128, 16, 16, 16},  {6, CALG_AES_192, 24, 16, 16},  {7, CALG_AES_256, 32, 16, 16},
};

// An RSA key of 512 bits whose public and private exponents are both 1:
// "encrypting" with it changes nothing, so a SIMPLEBLOB wrapped with it
// carries raw key bytes into CryptoAPI. It protects nothing and is no secret.
constexpr unsigned char kExponentOneKey[308] = {
    0x07, 0x02, 0x00, 0x00, 0x00, 0xa4, 0x00, 0x00, 0x52, 0x53, 0x41, 0x32,
    0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x45, 0x74, 0x98, 0xf3,
    0x50, 0x86, 0xd1, 0x1e, 0xf1, 0xcd, 0xbf, 0x2d, 0x9f, 0xeb, 0x45, 0xc8,
    0xd2, 0x5f, 0xdd, 0x65, 0x60, 0x9a, 0x79, 0xcc, 0x79, 0x0d, 0x38, 0x26,
    0x45, 0xe7, 0x70, 0x58, 0x19, 0xca, 0x8d, 0x74, 0xed, 0x31, 0x65, 0x0a,
    0xa4, 0xf6, 0x68, 0x22, 0xd3, 0x30, 0xe8, 0x69, 0x95, 0x1a, 0x4a, 0x73,
    0xbc, 0x02, 0xb5, 0x4b, 0x3c, 0xa7, 0x4b, 0xcb, 0xfa, 0xa7, 0x02, 0xc5,
    0x09, 0x83, 0xb7, 0x1b, 0xcf, 0x93, 0x6d, 0xe5, 0x66, 0x0c, 0x5b, 0x44,
    0xea, 0x7e, 0x1c, 0x4f, 0xbf, 0x64, 0xe4, 0x9e, 0x46, 0x52, 0x35, 0xf5,
    0xdf, 0xda, 0xf3, 0x2e, 0xa0, 0x3d, 0x88, 0xfa, 0x5d, 0x8a, 0xb3, 0x26,
    0x27, 0x4a, 0x82, 0xa5, 0xae, 0x98, 0xc7, 0xd5, 0x43, 0x0e, 0x9c, 0x0d,
    0xbf, 0xd9, 0x81, 0x42, 0x22, 0x29, 0x79, 0x9a, 0xdf, 0x40, 0x28, 0xdd,
    0xa2, 0x61, 0x4f, 0xc9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x91, 0xd8, 0x34, 0x79,
    0xfb, 0x3f, 0xd6, 0xcf, 0xaf, 0xc0, 0x61, 0x66, 0x2c, 0xe6, 0x21, 0xbb,
    0x7b, 0x21, 0x83, 0xbe, 0xac, 0x1c, 0x95, 0x3e, 0x79, 0x37, 0x29, 0x03,
    0x20, 0x26, 0x2e, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Process-wide, set on first use: the exponent-one key in the default context.
HCRYPTKEY g_exponentOne = 0;

// Unchecked cast. Use it only after checkKeyHandle has accepted the handle.
ZQXCAPISymmetricKey* symKey(ZQXCAPIHandle* h) { return static_cast<ZQXCAPISymmetricKey*>(h->object); }

// Returns 5005 for a null handle or one with no object, 5006 for a handle of another type, and 0
// otherwise.
int checkKeyHandle(ZQXCAPIHandle* key) {
  if (key == nullptr || key->object == nullptr) return 5005;
  return key->type == ZQXCAPI_TYPE_SYMMETRIC_KEY ? 0 : 5006;
}

// One streaming step: held-back bytes and the chunk go to `out`; all but
// the new held-back part are processed there in place.
int update(ZQXCAPIHandle* key, const unsigned char* data, int length, unsigned char* out,
           int* outLength, bool encrypt) {
  if (int rc = checkKeyHandle(key); rc != 0) return rc;
  if (out == nullptr || outLength == nullptr || length < 0 || (data == nullptr && length != 0))
    return 5005;
  ZQXCAPISymmetricKey* k = symKey(key);
  // The caller's `out` must have room for heldCount + length bytes, since the held bytes and the
  // whole chunk are copied there before any processing.
  const std::size_t total = k->heldCount + static_cast<std::size_t>(length);
  std::size_t keep = 0;
  // A block cipher always keeps back 1 to blockLength bytes, a full block when total is a
  // multiple, so Final still has the last block to pad or unpad. Example with block 16: held 5 and
  // length 27 give total 32, keep 16, n 16. Held 0 and length 20 give total 20, keep 4, n 16.
  if (k->blockLength > 1 && total > 0) {
    keep = total % k->blockLength;
    if (keep == 0) keep = k->blockLength;
  }
  // Held bytes go first so the stream order is kept.
  std::memcpy(out, k->held, k->heldCount);
  if (length > 0) std::memcpy(out + k->heldCount, data, static_cast<std::size_t>(length));
  // n is a multiple of blockLength. With Final false no padding is added or removed, so a buffer
  // size of n is enough.
  DWORD n = static_cast<DWORD>(total - keep);
  if (n > 0) {
    const BOOL ok = encrypt ? CryptEncrypt(k->key, 0, 0, 0, out, &n, n)
                            : CryptDecrypt(k->key, 0, 0, 0, out, &n);
    if (!ok) {
      ZQXCAPI_LOG_LASTERROR(encrypt ? "CryptEncrypt" : "CryptDecrypt");
      return encrypt ? 5063 : 5064;
    }
  }
  // The tail becomes the new held part and is wiped from `out`, so the caller's buffer keeps no
  // unprocessed bytes past *outLength.
  std::memcpy(k->held, out + (total - keep), keep);
  OPENSSL_cleanse(out + (total - keep), keep);
  k->heldCount = static_cast<std::uint32_t>(keep);
  *outLength = static_cast<int>(total - keep);
  return 0;
}

// One-call encryption or decryption under a password: a key from
// ZQXCAPI_GenerateKey, its IV set, the whole data through update and final.
// Ciphertext gets room for the padding (data + 32); plaintext gets a zero
// after it. A failed call frees (and wipes) its output.
int passwordRun(bool encrypt, const char* password, const unsigned char* data, int length,
                const unsigned char* salt, int saltLength, int iterations, const unsigned char* iv,
                int keyType, std::uint32_t flags, unsigned char** out, int* outLength) {
  if (out == nullptr || outLength == nullptr || length < 0 || (data == nullptr && length != 0))
    return 5005;
  ZQXCAPIHandle* key = nullptr;
  // The key carries its derived IV and mode. A null `iv` makes SetIV use that derived IV.
  int rc = ZQXCAPI_GenerateKey(keyType, password, salt, saltLength, iterations, flags, &key);
  if (rc != 0) return rc;
  // SetIV also sets heldCount to zero, which update relies on.
  rc = ZQXCAPI_SetIV(key, iv, nullptr);
  // Ciphertext gets 32 extra bytes, enough for Final's buffer of 2 * blockLength at buf + first.
  // Plaintext gets 1 extra byte for the zero written after it.
  const std::size_t room = static_cast<std::size_t>(length) + (encrypt ? 32 : 1);
  auto* buf = rc == 0 ? static_cast<unsigned char*>(ZQXCAPI_Malloc(room)) : nullptr;
  if (rc == 0 && buf == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    rc = 5002;
  }
  int first = 0;
  int last = 0;
  // One update over all the data, then Final writes right after the `first` bytes it produced.
  if (rc == 0) rc = update(key, data, length, buf, &first, encrypt);
  if (rc == 0) {
    rc = encrypt ? ZQXCAPI_EncryptFinal(key, buf + first, &last)
                 : ZQXCAPI_DecryptFinal(key, buf + first, &last);
  }
  // The key handle is freed on every path once it exists. The buffer is kept only on success.
  ZQXCAPI_FreeHandle(key);
  if (rc != 0) {
    if (buf != nullptr) {
      OPENSSL_cleanse(buf, room);
      ZQXCAPI_Free(buf);
    }
    return rc;
  }
  // The zero is not counted in *outLength, so decrypted text can also be read as a C string.
  if (!encrypt) buf[first + last] = 0;
  *out = buf;
  *outLength = first + last;
  return 0;
}

}  // namespace

// A null pointer is ignored. Otherwise the CryptoAPI key is destroyed, then the whole struct (held
// bytes and IV included) is wiped before it is freed.
void zqxCAPIFreeSymmetricKey(ZQXCAPISymmetricKey* key) {
  if (key == nullptr) return;
  if (key->key != 0 && !CryptDestroyKey(key->key)) ZQXCAPI_LOG_LASTERROR("CryptDestroyKey");
  OPENSSL_cleanse(key, sizeof *key);
  ZQXCAPI_Free(key);
}

extern "C" {

// Builds a 64-byte PKCS #1 block, matching the 512-bit wrapping key. keyLength at most 61 leaves
// room for the zero separator and the trailing 2 and 0. Example, a 16-byte key: bytes 0–15 hold
// the key reversed, byte 16 is zero, bytes 17–61 are 45 random nonzero bytes, 62 is 2 and 63 is 0.
HCRYPTKEY zqxCAPIImportRawKey(HCRYPTPROV context, ALG_ID alg, const unsigned char* key,
                              int keyLength) {
  if (key == nullptr || keyLength < 0 || keyLength > 61) return 0;
  // Imported on the first call into the context given then, and cached for every later call.
  if (g_exponentOne == 0 &&
      !CryptImportKey(context, kExponentOneKey, sizeof kExponentOneKey, 0, CRYPT_EXPORTABLE,
                      &g_exponentOne)) {
    ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%X", __FILE_NAME__, __LINE__, __func__, GetLastError());
    g_exponentOne = 0;
    return 0;
  }
  ALG_ID wrapAlg = 0;
  DWORD n = sizeof wrapAlg;
  // The wrapping key's algorithm id goes into the blob header, so import knows which key unwraps
  // it.
  if (!CryptGetKeyParam(g_exponentOne, KP_ALGID, reinterpret_cast<unsigned char*>(&wrapAlg), &n, 0)) {
    ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%X", __FILE_NAME__, __LINE__, __func__, GetLastError());
    return 0;
  }
  // SIMPLEBLOB: BLOBHEADER, the wrapping algorithm, then the PKCS #1 v1.5
  // type 2 block of the key, least significant byte first.
  unsigned char blob[76] = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
  // aiKeyAlg: the algorithm the imported key will have.
  std::memcpy(blob + 4, &alg, 4);
  std::memcpy(blob + 8, &wrapAlg, 4);
  unsigned char* block = blob + 12;
  const int pad = 61 - keyLength;
  // Reversed because CryptoAPI blobs store numbers least significant byte first.
  for (int i = 0; i < keyLength; ++i) block[i] = key[keyLength - 1 - i];
  block[keyLength] = 0;
  if (!CryptGenRandom(context, static_cast<DWORD>(pad), block + keyLength + 1)) {
    ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%X", __FILE_NAME__, __LINE__, __func__, GetLastError());
    OPENSSL_cleanse(blob, sizeof blob);
    return 0;
  }
  // Padding bytes must be nonzero, since the first zero ends the padding. Random zeros become 1.
  for (int i = 0; i < pad; ++i)
    if (block[keyLength + 1 + i] == 0) block[keyLength + 1 + i] = 1;
  block[62] = 2;
  block[63] = 0;
  HCRYPTKEY out = 0;
  // The blob holds raw key bytes, so it is wiped whether or not the import succeeds.
  if (!CryptImportKey(context, blob, sizeof blob, g_exponentOne, CRYPT_EXPORTABLE | CRYPT_NO_SALT,
                      &out)) {
    ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%X", __FILE_NAME__, __LINE__, __func__, GetLastError());
    out = 0;
  }
  OPENSSL_cleanse(blob, sizeof blob);
  return out;
}

int ZQXCAPI_GenerateKey(int keyType, const char* password, const unsigned char* salt,
                        int saltLength, int iterations, std::uint32_t flags, ZQXCAPIHandle** out) {
  if (out == nullptr || password == nullptr) return 5005;
  // Type 3 gives 5004, apart from the 5005 for unlisted types.
  if (keyType == 3) return 5004;
  const KeyRow* row = nullptr;
  for (const auto& r : kKeyTypes)
    if (r.type == keyType) row = &r;
  if (row == nullptr) return 5005;
  unsigned char keyBytes[32];
  // Zeroed so bytes past ivBytes stay zero, all 32 for RC4, whose ivBytes is 0.
  unsigned char iv[32] = {};
  int rc = zqxCAPIDeriveKeyIV(password, -1, salt, saltLength, iterations, flags, keyBytes,
                              row->keyBytes, iv, row->ivBytes);
  if (rc != 0) {
    OPENSSL_cleanse(keyBytes, sizeof keyBytes);
    return rc;
  }
  const HCRYPTPROV ctx = zqxCAPIAcquireContext(nullptr, 1, nullptr);
  const HCRYPTKEY key = ctx != 0 ? zqxCAPIImportRawKey(ctx, row->alg, keyBytes, row->keyBytes) : 0;
  // Key bytes are wiped right after the import, whether or not it worked.
  OPENSSL_cleanse(keyBytes, sizeof keyBytes);
  if (key == 0) return 5001;
  auto destroy = [&] {
    if (!CryptDestroyKey(key)) ZQXCAPI_LOG_LASTERROR("CryptDestroyKey");
  };
  // Flag bits 0x30: 0x10 selects ECB, 0x20 or neither selects CBC, and both is refused. This check
  // comes after the import, so the key is destroyed first.
  if ((flags & 0x30) == 0x30) {
    destroy();
    return 5005;
  }
  // Mode is set only for block ciphers. RC4, with block 1, has none.
  if (row->block > 1) {
    const DWORD mode = (flags & 0x30) == 0x10 ? CRYPT_MODE_ECB : CRYPT_MODE_CBC;
    if (!CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const unsigned char*>(&mode), 0)) {
      ZQXCAPI_LOG_LASTERROR("CryptSetKeyParam");
      destroy();
      return 5001;
    }
  }
  auto* obj = static_cast<ZQXCAPISymmetricKey*>(ZQXCAPI_Malloc(sizeof(ZQXCAPISymmetricKey)));
  if (obj == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    destroy();
    return 5002;
  }
  // held and heldCount are not set here. ZQXCAPI_SetIV clears them, and passwordRun calls it
  // before any update.
  obj->context = ctx;
  obj->key = key;
  obj->blockLength = row->block;
  obj->ivLength = static_cast<std::uint32_t>(row->ivBytes);
  std::memcpy(obj->iv, iv, sizeof iv);
  OPENSSL_cleanse(iv, sizeof iv);
  // On failure the struct and its CryptoAPI key are released. The context is not released in this
  // function.
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_SYMMETRIC_KEY, obj, nullptr, nullptr) != 0) {
    zqxCAPIFreeSymmetricKey(obj);
    return 5002;
  }
  return 0;
}

// Copies ivLength bytes from `iv`, or from the IV derived at generation when `iv` is null.
// Clearing the held bytes starts a new stream, so call it between messages.
int ZQXCAPI_SetIV(ZQXCAPIHandle* key, const unsigned char* iv, void*) {
  if (int rc = checkKeyHandle(key); rc != 0) return rc;
  ZQXCAPISymmetricKey* k = symKey(key);
  unsigned char bytes[32] = {};
  std::memcpy(bytes, iv != nullptr ? iv : k->iv, k->ivLength);
  if (!CryptSetKeyParam(k->key, KP_IV, bytes, 0)) {
    ZQXCAPI_LOG_LASTERROR("CryptSetKeyParam");
    return 5001;
  }
  OPENSSL_cleanse(k->held, sizeof k->held);
  k->heldCount = 0;
  return 0;
}

int ZQXCAPI_EncryptUpdate(ZQXCAPIHandle* key, const unsigned char* data, int length,
                          unsigned char* out, int* outLength) {
  return update(key, data, length, out, outLength, true);
}

int ZQXCAPI_DecryptUpdate(ZQXCAPIHandle* key, const unsigned char* data, int length,
                          unsigned char* out, int* outLength) {
  return update(key, data, length, out, outLength, false);
}

// heldCount is zero only when no data has gone through since SetIV or the cipher is RC4; then
// nothing is written. Final TRUE pads, so 16 held AES bytes become 32 and 5 become 16. This is why
// the buffer size is 2 * blockLength.
int ZQXCAPI_EncryptFinal(ZQXCAPIHandle* key, unsigned char* out, int* outLength) {
  if (int rc = checkKeyHandle(key); rc != 0) return rc;
  if (out == nullptr || outLength == nullptr) return 5005;
  ZQXCAPISymmetricKey* k = symKey(key);
  if (k->heldCount == 0) {
    *outLength = 0;
    return 0;
  }
  std::memcpy(out, k->held, k->heldCount);
  DWORD n = k->heldCount;
  const BOOL ok = CryptEncrypt(k->key, 0, 1, 0, out, &n, 2 * k->blockLength);
  // Held state is cleared whether or not encryption succeeds.
  OPENSSL_cleanse(k->held, sizeof k->held);
  k->heldCount = 0;
  if (!ok) {
    ZQXCAPI_LOG_LASTERROR("CryptEncrypt");
    return 5063;
  }
  *outLength = static_cast<int>(n);
  return 0;
}

int ZQXCAPI_DecryptFinal(ZQXCAPIHandle* key, unsigned char* out, int* outLength) {
  if (int rc = checkKeyHandle(key); rc != 0) return rc;
  if (out == nullptr || outLength == nullptr) return 5005;
  ZQXCAPISymmetricKey* k = symKey(key);
  if (k->heldCount == 0) {
    *outLength = 0;
    return 0;
  }
  // Ciphertext must be a whole number of blocks, so exactly one block is held. Anything else gives
  // 5001 before any decryption.
  if (k->heldCount != k->blockLength) return 5001;
  std::memcpy(out, k->held, k->heldCount);
  DWORD n = k->heldCount;
  // Final TRUE strips the padding, so n comes back smaller than heldCount.
  const BOOL ok = CryptDecrypt(k->key, 0, 1, 0, out, &n);
  OPENSSL_cleanse(k->held, sizeof k->held);
  k->heldCount = 0;
  if (!ok) {
    ZQXCAPI_LOG_LASTERROR("CryptDecrypt");
    return 5064;
  }
  *outLength = static_cast<int>(n);
  return 0;
}

int ZQXCAPI_PasswordEncrypt(const char* password, const unsigned char* data, int length,
                            const unsigned char* salt, int saltLength, int iterations,
                            const unsigned char* iv, int keyType, std::uint32_t flags,
                            unsigned char** out, int* outLength) {
  // On success *out is allocated with ZQXCAPI_Malloc and holds ciphertext of *outLength bytes.
  return passwordRun(true, password, data, length, salt, saltLength, iterations, iv, keyType, flags,
                     out, outLength);
}

int ZQXCAPI_PasswordDecrypt(const char* password, const unsigned char* data, int length,
                            const unsigned char* salt, int saltLength, int iterations,
                            const unsigned char* iv, int keyType, std::uint32_t flags,
                            unsigned char** out, int* outLength) {
  // On success *out is allocated with ZQXCAPI_Malloc and holds *outLength plaintext bytes followed
  // by a zero.
  return passwordRun(false, password, data, length, salt, saltLength, iterations, iv, keyType,
                     flags, out, outLength);
}

}  // extern "C"
