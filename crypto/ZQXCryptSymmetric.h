#pragma once
// Symmetric cipher contexts (handle type 10) over OpenSSL's EVP ciphers, the
// password key derivation behind them (PKCS #5 PBKDF2 and PBKDF1), a one-shot
// DES / triple-DES operation and the library's option word.
#include <cstdint>

#include <openssl/evp.h>

#include "crypto/ZQXCryptTypes.h"

// Cipher codes.
enum : int {
  ZQX_CIPHER_DES = 0,  // 1 is DES as well
  ZQX_CIPHER_3DES = 2,
  ZQX_CIPHER_NONE = 3,
  ZQX_CIPHER_RC4 = 4,
  ZQX_CIPHER_AES128 = 5,
  ZQX_CIPHER_AES192 = 6,
  ZQX_CIPHER_AES256 = 7,
};

// Creation flags: the mode, and for the password form the derivation.
enum : uint32_t {
  ZQX_MODE_ECB = 0x10,
  ZQX_MODE_CBC_EXACT_IV = 0x20,
  ZQX_MODE_GCM = 0x80,
  ZQX_MODE_CTR = 0x100,
  ZQX_KDF_MASK = 0xF00,
  ZQX_KDF_PBKDF1 = 0x100,
  ZQX_KDF_PBKDF2 = 0x200,
};

struct ZQXCryptCipherHooks {
  int (*begin)(ZQXCryptHandle* handle, uint32_t flags, int encrypt);
  int (*end)(ZQXCryptHandle* handle, uint32_t flags, int encrypt);
};

// The record behind a cipher handle. Key and IV are wiped when the handle is
// freed.
struct ZQXCryptCipherContext {
  EVP_CIPHER_CTX* ctx;
  const EVP_CIPHER* cipher;
  unsigned char key[32];
  int32_t keyLength;
  unsigned char iv[32];
  int32_t ivLength;
  const ZQXCryptCipherHooks* hooks;
  // Bytes fed since the last Init, to tell a pending partial block.
  int64_t fed;
};

extern "C" {

int ZQXCrypt_CreateSymmetricKey(int cipher, const unsigned char* key, int keyLength, const unsigned char* iv,
                                int ivLength, uint32_t flags, ZQXCryptHandle** out);
int ZQXCrypt_GenerateKey(int cipher, const char* password, const unsigned char* salt, int saltLength,
                         int iterations, uint32_t flags, ZQXCryptHandle** out);
// passwordLength -1: up to the NUL. Flags: derivation bits 0xF00 and the
// PBKDF1 digest code in 0x00F.
int zqxCryptDeriveKeyIV(const char* password, int passwordLength, const unsigned char* salt, int saltLength,
                        int iterations, uint32_t flags, unsigned char* key, int keyLength, unsigned char* iv,
                        int ivLength);

// Operation flags: 0x10 turns padding off.
int ZQXCrypt_EncryptInit(ZQXCryptHandle* hKey, const unsigned char* iv, const unsigned char* aad, int aadLength,
                         uint32_t flags);
int ZQXCrypt_EncryptUpdate(ZQXCryptHandle* hKey, const unsigned char* in, int inLength, unsigned char* out,
                           int* outLength, uint32_t flags);
// GCM: the 16-byte tag goes to the tag buffer when one is given (at least 16
// bytes), else it is appended to the output.
int ZQXCrypt_EncryptFinal(ZQXCryptHandle* hKey, unsigned char* tag, int tagLength, unsigned char* out,
                          int* outLength, uint32_t flags);
int ZQXCrypt_DecryptInit(ZQXCryptHandle* hKey, const unsigned char* iv, const unsigned char* aad, int aadLength,
                         const unsigned char* tag, int tagLength, uint32_t flags);
int ZQXCrypt_DecryptUpdate(ZQXCryptHandle* hKey, const unsigned char* in, int inLength, unsigned char* out,
                           int* outLength, uint32_t flags);
int ZQXCrypt_DecryptFinal(ZQXCryptHandle* hKey, unsigned char* out, int* outLength, uint32_t flags);

// One-shot DES (8-byte key) or triple DES CBC (24 bytes; 16 bytes as K1 K2
// K1). Decryption leaves the padding bytes in place. The buffer comes from
// ZQXCrypt_Malloc.
int ZQXCrypt_DESCrypt(int cbc, const unsigned char* key, int keyLength, const unsigned char* iv, void* reserved,
                      const unsigned char* in, int inLength, unsigned char** out, int* outLength, int encrypt);

// One-shot operations over a whole buffer. The output is a ZQXCrypt_Malloc
// buffer: input length + 32 bytes when encrypting, + 1 when decrypting (the
// password form writes a zero byte after the plaintext). The password forms
// and SymmetricEncrypt hand it out only on success; SymmetricDecrypt hands it
// out once its update step succeeded, also when the final step then fails
// (the bytes wiped, length 0), and the caller frees it.
int ZQXCrypt_PasswordEncrypt(const char* password, const unsigned char* in, int inLength, const unsigned char* salt,
                             int saltLength, int iterations, const unsigned char* iv, int cipher, uint32_t flags,
                             unsigned char** out, int* outLength);
int ZQXCrypt_PasswordDecrypt(const char* password, const unsigned char* in, int inLength, const unsigned char* salt,
                             int saltLength, int iterations, const unsigned char* iv, int cipher, uint32_t flags,
                             unsigned char** out, int* outLength);
// GCM: the tag goes to the tag buffer when one is given, else after the
// ciphertext.
int ZQXCrypt_SymmetricEncrypt(int cipher, const unsigned char* in, int inLength, const unsigned char* key,
                              int keyLength, const unsigned char* iv, int ivLength, const unsigned char* aad,
                              int aadLength, uint32_t createFlags, uint32_t opFlags, unsigned char* tag,
                              int tagLength, unsigned char** out, int* outLength);
int ZQXCrypt_SymmetricDecrypt(int cipher, const unsigned char* in, int inLength, const unsigned char* key,
                              int keyLength, const unsigned char* iv, int ivLength, const unsigned char* aad,
                              int aadLength, const unsigned char* tag, int tagLength, uint32_t createFlags,
                              uint32_t opFlags, unsigned char** out, int* outLength);

void ZQXCrypt_SetOption(int value);
int ZQXCrypt_GetOption(void);

void zqxCryptAddCipherAliases(const EVP_CIPHER* cipher);

// Releases a cipher record: the OpenSSL context, then the wiped record.
void zqxCryptFreeCipherContext(void* record);

}  // extern "C"
