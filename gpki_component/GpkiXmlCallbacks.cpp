// The crypto callbacks that the XML signature engine calls: digests through
// the crypto library, signatures with the key put into the sign-key slot
// (a token key: its private operation runs on the token).
#include <cstring>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "gpki_component/GpkiXmlFlows.h"
#include "support/ZQLog.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"

namespace brix::gpki {
namespace {

constexpr int kNoMemory = 5002;
constexpr int kNoKey = 5005;
constexpr int kUnknownSignature = 7718;
constexpr std::uint32_t kHashData = 0x10000;  // the data is hashed first
constexpr int kKeyTypeRsa = 6;

// The crypto library's entry points that the callbacks reach, and the two
// key slots. Only the sign-key slot is ever written.
struct CryptFuncList {
  int (*hashInit)(ZQXCryptHandle**, std::uint32_t);
  int (*hashUpdate)(ZQXCryptHandle*, const unsigned char*, int, std::uint32_t);
  int (*hashFinal)(ZQXCryptHandle*, std::uint32_t, ZQXCryptBlob*);
  void* (*allocate)(std::size_t);
  void (*release)(void*);
  void (*freeBlob)(ZQXCryptBlob*);
  void (*freeHandle)(ZQXCryptHandle*);
  int (*pureSign)(ZQXCryptHandle*, const unsigned char*, int, std::uint32_t, ZQXCryptBlob*);
  int (*pureVerify)(ZQXCryptHandle*, const unsigned char*, int, const unsigned char*, int, std::uint32_t);
  int (*encode)(const unsigned char*, int, ZQXCryptBlob*, const char*);
  int (*decode)(const char*, int, ZQXCryptBlob*, const char*);
  ZQXCryptHandle* verifyKey;
  ZQXCryptHandle* signKey;
};

CryptFuncList ZQXCryptFuncList{ZQXCrypt_HashInit, ZQXCrypt_HashUpdate, ZQXCrypt_HashFinal, ZQXCrypt_Malloc,
                               ZQXCrypt_Free,     ZQXCrypt_FreeBlob,   ZQXCrypt_FreeHandle, ZQXCrypt_PureSign,
                               ZQXCrypt_PureVerify, ZQXCrypt_Encode,   ZQXCrypt_Decode,     nullptr,
                               nullptr};

// Digest ids 11-15 -> the library's digest codes; any other id 0 (SHA-1).
int digestCode(int digestId) {
  switch (digestId) {
    case XMLDSig_SHA1: return 2;
    case XMLDSig_SHA224: return 3;
    case XMLDSig_SHA256: return 4;
    case XMLDSig_SHA384: return 5;
    case XMLDSig_SHA512: return 6;
    default: return 0;
  }
}

// Signature ids 42-46 -> digest codes; -1 for an id whose algorithm the
// token keys (RSA or EC) cannot give: DSA-SHA1 and anything unknown.
int signatureDigestCode(int signatureId) {
  switch (signatureId) {
    case XMLDSig_RSA_SHA1: return 2;
    case XMLDSig_RSA_SHA256: return 4;
    case XMLDSig_RSA_SHA384: return 5;
    case XMLDSig_RSA_SHA512: return 6;
    case XMLDSig_RSA_MD5: return 1;
    default: return -1;
  }
}

// XMLDSig_Free takes the address of the pointer it frees.
void freeCallback(void* buffer) { XMLDSig_Free(&buffer); }

int digestCallback(int digestId, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  if (outLength == nullptr || out == nullptr) return kNoKey;
  *outLength = 0;
  *out = nullptr;
  const CryptFuncList& f = ZQXCryptFuncList;
  ZQXCryptHandle* hash = nullptr;
  int rc = f.hashInit(&hash, static_cast<std::uint32_t>(digestCode(digestId)));
  if (rc != 0) return rc;
  rc = f.hashUpdate(hash, data, length, 0);
  if (rc != 0) {
    f.freeHandle(hash);
    return rc;
  }
  unsigned char digest[128];
  ZQXCryptBlob blob{static_cast<std::int32_t>(sizeof digest), digest};
  rc = f.hashFinal(hash, 0, &blob);  // frees the context when it succeeds
  if (rc != 0) {
    f.freeHandle(hash);
    return rc;
  }
  auto* copy = static_cast<unsigned char*>(XMLDSig_Alloc(static_cast<std::size_t>(blob.length)));
  if (copy == nullptr) return kNoMemory;
  std::memcpy(copy, digest, static_cast<std::size_t>(blob.length));
  *out = copy;
  *outLength = blob.length;
  return 0;
}

// A signature whose algorithm does not fit the key would be one that no
// verifier accepts: refused (7718) instead of reported as made.
int signCallback(int signatureId, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  if (outLength == nullptr || out == nullptr) return kNoKey;
  *outLength = 0;
  *out = nullptr;
  const CryptFuncList& f = ZQXCryptFuncList;
  if (f.signKey == nullptr) return kNoKey;
  const int code = signatureDigestCode(signatureId);
  if (code < 0) {
    ZQLOG(ZQLOG_ERROR, "signature algorithm %d cannot be made with a token key", signatureId);
    return kUnknownSignature;
  }
  if (const int type = zqxCryptKeyTypeOf(f.signKey); type != kKeyTypeRsa) {
    ZQLOG(ZQLOG_ERROR, "signature algorithm %d does not fit the key (type %d)", signatureId, type);
    return kUnknownSignature;
  }
  ZQXCryptBlob blob{0, nullptr};
  const int rc = f.pureSign(f.signKey, data, length, static_cast<std::uint32_t>(code) | kHashData, &blob);
  if (rc != 0) {
    ZQLOG(ZQLOG_ERROR, "signing failed: %d", rc);
    return rc;
  }
  auto* copy = static_cast<unsigned char*>(XMLDSig_Alloc(static_cast<std::size_t>(blob.length) + 1));
  if (copy == nullptr) {
    f.freeBlob(&blob);
    return kNoMemory;
  }
  std::memcpy(copy, blob.bytes, static_cast<std::size_t>(blob.length));
  *out = copy;
  *outLength = blob.length;
  f.freeBlob(&blob);
  return 0;
}

// Nothing in the component verifies XML signatures through this table: the
// verify-key slot stays empty and the library answers "no key".
int verifyCallback(int signatureId, int length, const unsigned char* data, int signatureLength,
                   const unsigned char* signature) {
  const CryptFuncList& f = ZQXCryptFuncList;
  if (f.verifyKey == nullptr) return kNoKey;
  const int code = signatureDigestCode(signatureId);
  if (code < 0) return kUnknownSignature;
  return f.pureVerify(f.verifyKey, signature, signatureLength, data, length,
                      static_cast<std::uint32_t>(code) | kHashData);
}

}  // namespace

void ZQXGPKI_SetCryptoKey(ZQXCryptHandle* key) { ZQXCryptFuncList.signKey = key; }

XMLDSig_CryptoCallbacks xmlCryptoCallbacks() { return {freeCallback, digestCallback, signCallback, verifyCallback}; }
XMLDSig_CryptoCallbacks xmlDigestCallbacks() { return {freeCallback, digestCallback, nullptr, nullptr}; }

}  // namespace brix::gpki
