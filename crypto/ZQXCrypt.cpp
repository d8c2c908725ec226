/*
 * Signs and verifies raw digests through a key handle's method table, and wraps OpenSSL digest
 * contexts in handles of the digest type. PureSign and PureVerify share prepareSignedBytes, which
 * yields both the digest and the bytes the key slot works on, so a verify rebuilds exactly the
 * bytes a sign handed to the key. Digest handles go through HashInit, any number of HashUpdate
 * calls, then HashFinal, which releases the handle only when it succeeds. prepareSignedBytes runs
 * that same sequence when it hashes the input itself.
 */
#include "crypto/ZQXCrypt.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt.cpp";
// Capacity of the stack buffer prepareSignedBytes hands to HashFinal; the largest digest the codes
// select, SHA512, takes 64 bytes, so HashFinal's capacity check passes.
constexpr int kHashBufferSize = 128;

// Owns a library-allocated blob.
struct BlobGuard {
  // Starts empty, so the destructor does nothing unless a library call filled the blob.
  ZQXCryptBlob blob{0, nullptr};
  ~BlobGuard() { ZQXCrypt_FreeBlob(&blob); }
};

// DER DigestInfo (RFC 8017 9.2): the digest's algorithm identifier with a
// NULL parameter, and the digest.
bool encodeDigestInfo(const EVP_MD* md, const unsigned char* digest, int digestLength,
                      std::vector<unsigned char>* der) {
  X509_SIG* sig = X509_SIG_new();
  if (sig == nullptr) return false;
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  // X509_SIG holds the same two fields as DigestInfo, so its DER serves here; the algorithm and
  // octet string handed out belong to sig and go with X509_SIG_free.
  X509_SIG_getm(sig, &alg, &octets);
  bool ok = X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) == 1 &&
            ASN1_OCTET_STRING_set(octets, digest, digestLength) == 1;
  // The first i2d call only measures and the second writes into the resized vector; a failed set
  // or measure leaves len at or below 0, so the result is false.
  int len = ok ? i2d_X509_SIG(sig, nullptr) : -1;
  if (len > 0) {
    der->resize(static_cast<std::size_t>(len));
    unsigned char* p = der->data();
    len = i2d_X509_SIG(sig, &p);
  }
  X509_SIG_free(sig);
  return len > 0;
}

// Steps shared by PureSign and PureVerify: the digest of the input (hashed
// first with 0x10000, else the input must be a digest of the code's size),
// then the bytes the key operation works on: the digest itself (0x20000, EC
// keys) or its DigestInfo.
int prepareSignedBytes(ZQXCryptHandle* key, const unsigned char* data, int length,
                       std::uint32_t flags, std::vector<unsigned char>* digest,
                       std::vector<unsigned char>* prepared) {
  // zqxCryptDigestName maps 0 and any unnamed code to SHA1; md is looked up even when the input is
  // hashed, because the DigestInfo below needs it.
  const int code = static_cast<int>(flags & ZQX_DIGEST_MASK);
  const EVP_MD* md = EVP_get_digestbyname(zqxCryptDigestName(code));
  if ((flags & ZQX_FLAG_HASH_INPUT) != 0) {
    ZQXCryptHandle* hash = nullptr;
    int rc = ZQXCrypt_HashInit(&hash, static_cast<std::uint32_t>(code));
    if (rc != 0) return rc;
    ZQXCrypt_HashUpdate(hash, data, length, 0);
    unsigned char buffer[kHashBufferSize];
    ZQXCryptBlob out{kHashBufferSize, buffer};
    rc = ZQXCrypt_HashFinal(hash, 0, &out);
    // A successful HashFinal has already released hash, so only this failure path frees it.
    if (rc != 0) {
      ZQXCrypt_FreeHandle(hash);
      return rc;
    }
    digest->assign(buffer, buffer + out.length);
  } else {
    if (md == nullptr) return ZQX_E_UNAVAILABLE;
    // Without hashing, the input must be exactly one digest long: with code 4 (SHA256) data must
    // be 32 bytes, else invalid argument and a log line.
    if (length != EVP_MD_get_size(md)) {
      ZQX_LOG("Invalid md length %d %d", length, EVP_MD_get_size(md));
      return ZQX_E_INVALID_ARG;
    }
    digest->assign(data, data + length);
  }
  // EC keys always get the bare digest whatever the flags; for other keys only the 0x20000 flag
  // skips the DigestInfo.
  if ((flags & ZQX_FLAG_RAW_DIGEST) != 0 || zqxCryptKeyTypeOf(key) == ZQX_KEY_EC) {
    *prepared = *digest;
    return ZQX_OK;
  }
  if (md == nullptr) return ZQX_E_UNAVAILABLE;
  if (!encodeDigestInfo(md, digest->data(), static_cast<int>(digest->size()), prepared)) {
    return ZQX_E_NO_MEMORY;
  }
  return ZQX_OK;
}

}  // namespace

int zqxCryptKeyTypeOf(ZQXCryptHandle* key) {
  // A key table with a keyType slot answers for itself; otherwise the object is read as an
  // EVP_PKEY and its base type returned.
  if (key->keyMethods != nullptr && key->keyMethods->keyType != nullptr) {
    return key->keyMethods->keyType(key);
  }
  return EVP_PKEY_get_base_id(static_cast<EVP_PKEY*>(key->object));
}

const char* zqxCryptDigestName(int digestCode) {
  switch (digestCode) {
    case ZQX_DIGEST_MD5: return "MD5";
    case ZQX_DIGEST_SHA224: return "SHA224";
    case ZQX_DIGEST_SHA256: return "SHA256";
    case ZQX_DIGEST_SHA384: return "SHA384";
    case ZQX_DIGEST_SHA512: return "SHA512";
    default: return "SHA1";
  }
}

extern "C" {

int ZQXCrypt_PureSign(ZQXCryptHandle* hPriKey, const unsigned char* data, int length,
                      std::uint32_t flags, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hPriKey, ZQX_TYPE_PRIVATE_KEY, "hPriKey");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // A length of 0 passes these checks, but without 0x10000 it must still equal a digest size, so
  // it is refused later.
  if ((flags & ZQX_DIGEST_MASK) > ZQX_DIGEST_MAX) return ZQX_E_INVALID_ARG;
  if (data == nullptr || length < 0) return ZQX_E_INVALID_ARG;

  std::vector<unsigned char> digest;
  std::vector<unsigned char> prepared;
  int rc = prepareSignedBytes(hPriKey, data, length, flags, &digest, &prepared);
  if (rc != 0) return rc;
  if (hPriKey->keyMethods == nullptr || hPriKey->keyMethods->encrypt == nullptr ||
      hPriKey->keyMethods->size == nullptr) {
    return ZQX_E_BAD_KEY;
  }
  // Prepared bytes differ in length from the digest only when a DigestInfo was built, so this
  // separates that path from the raw-digest and EC paths; only that path is bounded by the size
  // slot's answer plus one.
  const bool digestInfo = prepared.size() != digest.size();
  if (digestInfo && static_cast<int>(prepared.size()) > hPriKey->keyMethods->size(hPriKey) + 1) {
    return ZQX_E_INVALID_ARG;
  }
  // The encrypt slot gets flags 0 and writes into out under the blob output rule.
  return hPriKey->keyMethods->encrypt(hPriKey, prepared.data(), static_cast<int>(prepared.size()),
                                      0, out);
}

int ZQXCrypt_PureVerify(ZQXCryptHandle* hPubKey, const unsigned char* signature,
                        int signatureLength, const unsigned char* data, int dataLength,
                        std::uint32_t flags) {
  ZQX_CHECK_HANDLE(hPubKey, ZQX_TYPE_PUBLIC_KEY, "hPubKey");
  if ((flags & ZQX_DIGEST_MASK) > ZQX_DIGEST_MAX) {
    ZQX_LOG("Unsupported iFlags %X", flags);
    return ZQX_E_INVALID_ARG;
  }
  if (signature == nullptr || signatureLength <= 0 || data == nullptr || dataLength < 0) {
    return ZQX_E_INVALID_ARG;
  }
  zqxCryptEnsureInit();
  std::vector<unsigned char> digest;
  std::vector<unsigned char> expected;
  int rc = prepareSignedBytes(hPubKey, data, dataLength, flags, &digest, &expected);
  if (rc != 0) return rc;
  if (hPubKey->keyMethods == nullptr || hPubKey->keyMethods->decrypt == nullptr) {
    return ZQX_E_BAD_KEY;
  }
  BlobGuard result;
  if (zqxCryptKeyTypeOf(hPubKey) == ZQX_KEY_EC) {
    // ECDSA checks the signature against the digest the blob brings.
    rc = zqxCryptBlobPut(&result.blob, digest.data(), static_cast<int>(digest.size()), false);
    if (rc != 0) return rc;
  }
  // A decrypt failure of the slot becomes 5062; any other error passes through unchanged.
  rc = hPubKey->keyMethods->decrypt(hPubKey, signature, signatureLength, 0, &result.blob);
  if (rc == ZQX_E_DECRYPT_FAILED) return ZQX_E_SIGNATURE_UNOPENED;
  if (rc != 0) return rc;
  // The recovered bytes must equal the prepared bytes both in length and in content.
  if (result.blob.length != static_cast<int>(expected.size()) ||
      std::memcmp(result.blob.bytes, expected.data(), expected.size()) != 0) {
    return ZQX_E_SIGNATURE_MISMATCH;
  }
  return ZQX_OK;
}

int ZQXCrypt_HashInit(ZQXCryptHandle** out, std::uint32_t flags) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // Code 0 and any code up to the maximum that the name table does not list select SHA1.
  const int code = static_cast<int>(flags & ZQX_DIGEST_MASK);
  if (code > ZQX_DIGEST_MAX) return ZQX_E_INVALID_ARG;
  const EVP_MD* md = EVP_get_digestbyname(zqxCryptDigestName(code));
  if (md == nullptr) return ZQX_E_UNAVAILABLE;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return ZQX_E_NO_MEMORY;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return ZQX_E_UNAVAILABLE;
  }
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_DIGEST, ctx, nullptr, nullptr);
  // A failed handle creation leaves the context with this function, so it is freed here.
  if (rc != 0) EVP_MD_CTX_free(ctx);
  return rc;
}

int ZQXCrypt_HashUpdate(ZQXCryptHandle* hHash, const unsigned char* bytes, int length,
                        std::uint32_t) {
  ZQX_CHECK_HANDLE(hHash, ZQX_TYPE_DIGEST, "hHash");
  if (length <= 0) return ZQX_OK;
  if (bytes == nullptr) return ZQX_E_INVALID_ARG;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hHash->object), bytes, static_cast<std::size_t>(length));
  return ZQX_OK;
}

int ZQXCrypt_HashFinal(ZQXCryptHandle* hHash, std::uint32_t, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hHash, ZQX_TYPE_DIGEST, "hHash");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  auto* ctx = static_cast<EVP_MD_CTX*>(hHash->object);
  // A caller buffer that cannot take the digest is refused before the
  // context is finished, so that a call with a larger buffer still gives
  // the right digest.
  const int size = EVP_MD_CTX_get_size(ctx);
  if (out->bytes != nullptr && size > 0 && out->length < size) {
    out->length = size;
    return ZQX_E_BUFFER_TOO_SMALL;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any failure from here on leaves the handle with the caller, who must free it; it is released
  // only on success.
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) {
    return ZQX_E_OPENSSL;
  }
  int rc = zqxCryptBlobPut(out, digest, static_cast<int>(len), false);
  if (rc == 0) ZQXCrypt_FreeHandle(hHash);
  return rc;
}

}  // extern "C"
