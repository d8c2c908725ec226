// The crypto callbacks that the XML signature engine calls for digests
// (through the crypto library), and the signature of a call's SignedInfo
// with the call's own key (a token key: its private operation runs on the
// token).
#include <cstring>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "gpki_component/GpkiXmlFlows.h"
#include "gpki_component/GpkiXmlKeys.h"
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

// The crypto library's entry points that the digests and signatures reach.
struct CryptFuncList {
  int (*hashInit)(ZQXCryptHandle**, std::uint32_t);
  int (*hashUpdate)(ZQXCryptHandle*, const unsigned char*, int, std::uint32_t);
  int (*hashFinal)(ZQXCryptHandle*, std::uint32_t, ZQXCryptBlob*);
  void* (*allocate)(std::size_t);
  void (*release)(void*);
  void (*freeBlob)(ZQXCryptBlob*);
  void (*freeHandle)(ZQXCryptHandle*);
  int (*pureSign)(ZQXCryptHandle*, const unsigned char*, int, std::uint32_t, ZQXCryptBlob*);
};

constexpr CryptFuncList ZQXCryptFuncList{ZQXCrypt_HashInit, ZQXCrypt_HashUpdate, ZQXCrypt_HashFinal,
                                         ZQXCrypt_Malloc,   ZQXCrypt_Free,       ZQXCrypt_FreeBlob,
                                         ZQXCrypt_FreeHandle, ZQXCrypt_PureSign};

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

}  // namespace

XMLDSig_CryptoCallbacks xmlDigestCallbacks() { return {freeCallback, digestCallback, nullptr, nullptr}; }

// A signature whose algorithm does not fit the key would be one that no
// verifier accepts: refused (7718) instead of reported as made.
int signXmlWithKey(ZQXCryptHandle* key, int signatureId, const SecretBuffer& data, SecretBuffer& signature) {
  signature.clear();
  if (key == nullptr) return kNoKey;
  const int code = signatureDigestCode(signatureId);
  if (code < 0) {
    ZQLOG(ZQLOG_ERROR, "signature algorithm %d cannot be made with a token key", signatureId);
    return kUnknownSignature;
  }
  if (const int type = zqxCryptKeyTypeOf(key); type != kKeyTypeRsa) {
    ZQLOG(ZQLOG_ERROR, "signature algorithm %d does not fit the key (type %d)", signatureId, type);
    return kUnknownSignature;
  }
  const CryptFuncList& f = ZQXCryptFuncList;
  ZQXCryptBlob blob{0, nullptr};
  const int rc = f.pureSign(key, data.data(), static_cast<int>(data.size()),
                            static_cast<std::uint32_t>(code) | kHashData, &blob);
  if (rc != 0) {
    ZQLOG(ZQLOG_ERROR, "signing failed: %d", rc);
    return rc;
  }
  signature.assign(blob.bytes, static_cast<std::size_t>(blob.length));
  f.freeBlob(&blob);
  return 0;
}

}  // namespace brix::gpki
