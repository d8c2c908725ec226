// One-shot symmetric encryption and decryption of a buffer: one context, one
// Init, one Update over the whole input and the Final step.
#include <climits>
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptSymmetric.h"

namespace {

// Room an encryption may add to its input: a padding block or a GCM tag.
constexpr int kEncryptSlack = 32;

// Releases a context handle on every path.
struct ContextOwner {
  ZQXCryptHandle* h = nullptr;
  ~ContextOwner() { ZQXCrypt_FreeHandle(h); }
};

// A library buffer whose bytes are wiped before release unless handed out.
struct OutputBuffer {
  unsigned char* bytes = nullptr;
  int capacity = 0;
  bool allocate(int size) {
    bytes = static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<std::size_t>(size)));
    capacity = size;
    return bytes != nullptr;
  }
  unsigned char* release() {
    unsigned char* p = bytes;
    bytes = nullptr;
    return p;
  }
  ~OutputBuffer() {
    if (bytes == nullptr) return;
    OPENSSL_cleanse(bytes, static_cast<std::size_t>(capacity));
    ZQXCrypt_Free(bytes);
  }
};

bool badInput(const unsigned char* in, int inLength, int slack) {
  return inLength < 0 || (in == nullptr && inLength > 0) || inLength > INT_MAX - slack;
}

int encryptWhole(ZQXCryptHandle* h, const unsigned char* iv, const unsigned char* aad, int aadLength,
                 uint32_t opFlags, const unsigned char* in, int inLength, unsigned char* tag, int tagLength,
                 OutputBuffer* buffer, int* written) {
  int rc = ZQXCrypt_EncryptInit(h, iv, aad, aadLength, opFlags);
  int first = 0, last = 0;
  if (rc == 0) rc = ZQXCrypt_EncryptUpdate(h, in, inLength, buffer->bytes, &first, 0);
  if (rc == 0) rc = ZQXCrypt_EncryptFinal(h, tag, tagLength, buffer->bytes + first, &last, opFlags);
  *written = first + last;
  return rc;
}

}  // namespace

extern "C" {

int ZQXCrypt_PasswordEncrypt(const char* password, const unsigned char* in, int inLength, const unsigned char* salt,
                             int saltLength, int iterations, const unsigned char* iv, int cipher, uint32_t flags,
                             unsigned char** out, int* outLength) {
  if (out == nullptr || outLength == nullptr || badInput(in, inLength, kEncryptSlack)) return ZQX_E_INVALID_ARG;
  ContextOwner ctx;
  int rc = ZQXCrypt_GenerateKey(cipher, password, salt, saltLength, iterations, flags, &ctx.h);
  if (rc != 0) return rc;
  OutputBuffer buffer;
  if (!buffer.allocate(inLength + kEncryptSlack)) return ZQX_E_NO_MEMORY;
  int written = 0;
  rc = encryptWhole(ctx.h, iv, nullptr, 0, 0, in, inLength, nullptr, 0, &buffer, &written);
  if (rc != 0) return rc;
  *out = buffer.release();
  *outLength = written;
  return 0;
}

int ZQXCrypt_PasswordDecrypt(const char* password, const unsigned char* in, int inLength, const unsigned char* salt,
                             int saltLength, int iterations, const unsigned char* iv, int cipher, uint32_t flags,
                             unsigned char** out, int* outLength) {
  if (out == nullptr || outLength == nullptr || badInput(in, inLength, 1)) return ZQX_E_INVALID_ARG;
  ContextOwner ctx;
  int rc = ZQXCrypt_GenerateKey(cipher, password, salt, saltLength, iterations, flags, &ctx.h);
  if (rc != 0) return rc;
  OutputBuffer buffer;
  if (!buffer.allocate(inLength + 1)) return ZQX_E_NO_MEMORY;
  int first = 0, last = 0;
  rc = ZQXCrypt_DecryptInit(ctx.h, iv, nullptr, 0, nullptr, 0, 0);
  if (rc == 0) rc = ZQXCrypt_DecryptUpdate(ctx.h, in, inLength, buffer.bytes, &first, 0);
  if (rc == 0) rc = ZQXCrypt_DecryptFinal(ctx.h, buffer.bytes + first, &last, 0);
  if (rc != 0) return rc;
  buffer.bytes[first + last] = 0;  // plaintext is never longer than its ciphertext
  *out = buffer.release();
  *outLength = first + last;
  return 0;
}

int ZQXCrypt_SymmetricEncrypt(int cipher, const unsigned char* in, int inLength, const unsigned char* key,
                              int keyLength, const unsigned char* iv, int ivLength, const unsigned char* aad,
                              int aadLength, uint32_t createFlags, uint32_t opFlags, unsigned char* tag,
                              int tagLength, unsigned char** out, int* outLength) {
  if (out == nullptr || outLength == nullptr || badInput(in, inLength, kEncryptSlack)) return ZQX_E_INVALID_ARG;
  ContextOwner ctx;
  int rc = ZQXCrypt_CreateSymmetricKey(cipher, key, keyLength, iv, ivLength, createFlags, &ctx.h);
  if (rc != 0) return rc;
  OutputBuffer buffer;
  if (!buffer.allocate(inLength + kEncryptSlack)) return ZQX_E_NO_MEMORY;
  int written = 0;
  rc = encryptWhole(ctx.h, iv, aad, aadLength, opFlags, in, inLength, tag, tagLength, &buffer, &written);
  if (rc != 0) return rc;
  *out = buffer.release();
  *outLength = written;
  return 0;
}

// Buffer and length are handed out once the update step succeeded, with the
// result of the final step. When that step fails (a wrong GCM tag, broken
// padding) the bytes are wiped and the length is 0: the caller frees the
// buffer as always but never sees plaintext that failed its check.
int ZQXCrypt_SymmetricDecrypt(int cipher, const unsigned char* in, int inLength, const unsigned char* key,
                              int keyLength, const unsigned char* iv, int ivLength, const unsigned char* aad,
                              int aadLength, const unsigned char* tag, int tagLength, uint32_t createFlags,
                              uint32_t opFlags, unsigned char** out, int* outLength) {
  if (out == nullptr || outLength == nullptr || badInput(in, inLength, 1)) return ZQX_E_INVALID_ARG;
  ContextOwner ctx;
  int rc = ZQXCrypt_CreateSymmetricKey(cipher, key, keyLength, iv, ivLength, createFlags, &ctx.h);
  if (rc != 0) return rc;
  OutputBuffer buffer;
  if (!buffer.allocate(inLength + 1)) return ZQX_E_NO_MEMORY;
  int first = 0, last = 0;
  rc = ZQXCrypt_DecryptInit(ctx.h, iv, aad, aadLength, tag, tagLength, opFlags);
  if (rc == 0) rc = ZQXCrypt_DecryptUpdate(ctx.h, in, inLength, buffer.bytes, &first, 0);
  if (rc != 0) return rc;
  rc = ZQXCrypt_DecryptFinal(ctx.h, buffer.bytes + first, &last, opFlags);
  if (rc != 0) {
    OPENSSL_cleanse(buffer.bytes, static_cast<std::size_t>(buffer.capacity));
    first = last = 0;
  }
  *outLength = first + last;
  *out = buffer.release();
  return rc;
}

}  // extern "C"
