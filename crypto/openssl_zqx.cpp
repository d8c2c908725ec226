/*
 * Signs and checks DER-encoded ASN.1 structures through a key handle's sign and verify slots.
 * Signing turns the digest code and key type into a signature NID, writes it into the given
 * algorithm identifiers, DER-encodes the structure into a buffer that is wiped on release, and has
 * the key sign it. The result is stored as a bit string with no unused bits. Verifying goes the
 * other way: it recovers the digest code from the algorithm identifier and hands the signature and
 * encoding to the verify slot. The identifiers are set before the encoding is taken, so any
 * identifier the encoder covers becomes part of what is signed.
 */
#include "crypto/openssl_zqx.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"

namespace {

constexpr const char* kZqxSource = "openssl_zqx.cpp";

// OpenSSL 1.0.2's reason codes, raised for callers that inspect the queue.
constexpr int kReasonUnknownObjectType = 162;
constexpr int kReasonObjectNotKnownForMd = 154;

// Signature algorithm of a digest code and a key type.
int signatureNid(int code, bool ec) {
  switch (code) {
    // MD5 has only an RSA pairing, so an EC key with MD5 still gets md5WithRSAEncryption.
    case ZQX_DIGEST_MD5: return NID_md5WithRSAEncryption;
    case ZQX_DIGEST_SHA224: return ec ? NID_ecdsa_with_SHA224 : NID_sha224WithRSAEncryption;
    case ZQX_DIGEST_SHA256: return ec ? NID_ecdsa_with_SHA256 : NID_sha256WithRSAEncryption;
    case ZQX_DIGEST_SHA384: return ec ? NID_ecdsa_with_SHA384 : NID_sha384WithRSAEncryption;
    case ZQX_DIGEST_SHA512: return ec ? NID_ecdsa_with_SHA512 : NID_sha512WithRSAEncryption;
    // ZQX_DIGEST_SHA1 and any code not listed above land here.
    default: return ec ? NID_ecdsa_with_SHA1 : NID_sha1WithRSAEncryption;
  }
}

// Sets one algorithm identifier to nid with a NULL parameter.
bool setAlgorithm(X509_ALGOR* algor, int nid, const char* function, int line) {
  // A null identifier is skipped and counts as success, so callers can pass null for a slot their
  // structure lacks.
  if (algor == nullptr) return true;
  ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr) {
    ERR_raise(ERR_LIB_ASN1, kReasonUnknownObjectType);
    ZQLogWrite(ZQX_LOG_LEVEL, "%s %d %s ASN1_R_UNKNOWN_OBJECT_TYPE", kZqxSource, line, function);
    return false;
  }
  // A NID that resolves to an object without OID bytes has nothing to write into DER, so it is
  // refused rather than set.
  if (OBJ_length(obj) == 0) {
    ERR_raise(ERR_LIB_ASN1, kReasonObjectNotKnownForMd);
    ZQLogWrite(ZQX_LOG_LEVEL, "%s %d %s ASN1_R_THE_ASN1_OBJECT_IDENTIFIER_IS_NOT_KNOWN_FOR_THIS_MD",
               kZqxSource, line, function);
    return false;
  }
  return X509_ALGOR_set0(algor, obj, V_ASN1_NULL, nullptr) == 1;
}

// The DER of a structure in an OpenSSL buffer that is wiped when released.
class Encoding {
 public:
  // The first encode call with a null output only measures. The second writes through a copy of
  // the pointer, because i2d-style encoders advance the pointer they are given.
  Encoding(ZQXCryptEncodeFn encode, const void* structure) {
    int len = encode(structure, nullptr);
    if (len <= 0) return;
    data_ = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<std::size_t>(len)));
    if (data_ == nullptr) return;
    unsigned char* p = data_;
    length_ = encode(structure, &p);
    if (length_ <= 0) {
      OPENSSL_free(data_);
      data_ = nullptr;
    }
  }
  // data_ is null whenever length_ is 0, so the clear-and-free is handed null in every failure
  // path.
  ~Encoding() { OPENSSL_clear_free(data_, length_ > 0 ? static_cast<std::size_t>(length_) : 0); }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;
  bool ok() const { return data_ != nullptr; }
  const unsigned char* data() const { return data_; }
  int length() const { return length_; }

 private:
  unsigned char* data_ = nullptr;
  int length_ = 0;
};

// Replaces the bit string's data and marks it as having no unused bits.
bool storeSignature(ASN1_BIT_STRING* signature, const unsigned char* bytes, int length) {
  // ASN1_BIT_STRING_set copies the bytes; the cast only satisfies its non-const parameter, so
  // callers keep ownership of bytes.
  if (ASN1_BIT_STRING_set(signature, const_cast<unsigned char*>(bytes), length) != 1) return false;
  // ASN1_STRING is a public structure; its flags carry the unused-bits count.
  signature->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  return true;
}

// Digest code of a signature algorithm identifier, or -1.
int digestCodeOf(const X509_ALGOR* algor) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, algor);
  int sigNid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
  if (sigNid == NID_undef) return -1;
  // The signature's short name (e.g. "RSA-SHA256") is looked up as a digest alias, which yields
  // the digest's NID.
  const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(sigNid));
  int mdNid = md != nullptr ? EVP_MD_get_type(md) : NID_undef;
  if (mdNid == NID_undef) {
    // OpenSSL 3 no longer lists the ECDSA signature names as digest aliases.
    int pkeyNid = NID_undef;
    // The signature table maps ecdsa-with-SHA256 to NID_sha256, which then becomes
    // ZQX_DIGEST_SHA256 below.
    if (OBJ_find_sigid_algs(sigNid, &mdNid, &pkeyNid) != 1) mdNid = NID_undef;
  }
  switch (mdNid) {
    case NID_md5: return ZQX_DIGEST_MD5;
    case NID_sha1: return ZQX_DIGEST_SHA1;
    case NID_sha224: return ZQX_DIGEST_SHA224;
    case NID_sha256: return ZQX_DIGEST_SHA256;
    case NID_sha384: return ZQX_DIGEST_SHA384;
    case NID_sha512: return ZQX_DIGEST_SHA512;
    default: return -1;
  }
}

}  // namespace

int zqxCrypt_ASN1_sign(ZQXCryptEncodeFn encode, X509_ALGOR* algor1, X509_ALGOR* algor2,
                       ASN1_BIT_STRING* signature, const void* structure, ZQXCryptHandle* key,
                       int digestCode) {
  // The range check comes before any identifier is touched, so a bad code leaves the structure
  // unchanged.
  if (digestCode < 0 || digestCode > ZQX_DIGEST_MAX) {
    ZQX_LOG("Invalid Hash Algorithm parameters");
    return 0;
  }
  if (encode == nullptr || signature == nullptr || structure == nullptr || key == nullptr ||
      key->object == nullptr) {
    return 0;
  }
  const bool ec = zqxCryptKeyTypeOf(key) == ZQX_KEY_EC;
  const int nid = signatureNid(digestCode, ec);
  if (!setAlgorithm(algor1, nid, __func__, __LINE__) || !setAlgorithm(algor2, nid, __func__, __LINE__)) {
    return 0;
  }
  Encoding der(encode, structure);
  if (!der.ok()) {
    ZQX_LOG("ERR_R_MALLOC_FAILURE");
    ERR_raise(ERR_LIB_ASN1, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // This check runs after both identifiers have been rewritten, so failing here leaves them
  // already set to the new NID.
  if (key->keyMethods == nullptr || key->keyMethods->sign == nullptr) {
    ZQX_LOG("NO Sign method");
    ERR_raise(ERR_LIB_ASN1, ERR_R_EVP_LIB);
    return 0;
  }
  ZQXCryptBlob sig{0, nullptr};
  int rc = key->keyMethods->sign(key, der.data(), der.length(),
                                 static_cast<std::uint32_t>(digestCode) | ZQX_FLAG_HASH_INPUT, &sig);
  if (rc != 0) {
    ZQX_LOG("Sign Error");
    ERR_raise(ERR_LIB_ASN1, ERR_R_EVP_LIB);
    // The blob is freed on this path too, in case the slot filled it before failing.
    ZQXCrypt_FreeBlob(&sig);
    return 0;
  }
  int length = sig.length;
  // On a failed copy the return becomes 0, but the blob is still released below.
  if (!storeSignature(signature, sig.bytes, sig.length)) {
    ZQX_LOG("ERR_R_MALLOC_FAILURE");
    length = 0;
  }
  ZQXCrypt_FreeBlob(&sig);
  return length;
}

int zqxCrypt_ASN1_verify(ZQXCryptEncodeFn encode, const X509_ALGOR* algor,
                         const ASN1_BIT_STRING* signature, const void* structure,
                         ZQXCryptHandle* key) {
  if (encode == nullptr || algor == nullptr || signature == nullptr || structure == nullptr ||
      key == nullptr || key->object == nullptr) {
    return -1;
  }
  // Initialisation comes first because digestCodeOf depends on OpenSSL's digest name tables.
  zqxCryptEnsureInit();
  const int code = digestCodeOf(algor);
  if (code < 0) return -1;
  Encoding der(encode, structure);
  if (!der.ok()) return -1;
  if (key->keyMethods == nullptr || key->keyMethods->verify == nullptr) return -1;
  int rc = key->keyMethods->verify(key, ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature),
                                   der.data(), der.length(),
                                   static_cast<std::uint32_t>(code) | ZQX_FLAG_HASH_INPUT);
  // Every failure, whether a bad argument, an unknown algorithm or a wrong signature, gives -1, so
  // callers cannot tell them apart.
  return rc == 0 ? 1 : -1;
}

int zqxCrypt_ASN1_getHashValue(ZQXCryptEncodeFn encode, X509_ALGOR* algor1, X509_ALGOR* algor2,
                               const void*, const void* structure, int digestCode,
                               ZQXCryptBlob* out) {
  if (digestCode < 0 || digestCode > ZQX_DIGEST_MAX) {
    ZQX_LOG("Invalid Hash Algorithm parameters");
    return 0;
  }
  if (encode == nullptr || structure == nullptr || out == nullptr) return 0;
  zqxCryptEnsureInit();
  const EVP_MD* md = EVP_get_digestbyname(zqxCryptDigestName(digestCode));
  if (md == nullptr) return 0;
  int sigNid = NID_undef;
  // The key is not known here, so the identifier is always the RSA pairing, e.g. SHA-256 gives
  // sha256WithRSAEncryption.
  if (OBJ_find_sigid_by_algs(&sigNid, EVP_MD_get_type(md), NID_rsaEncryption) != 1) return 0;
  if (!setAlgorithm(algor1, sigNid, __func__, __LINE__) || !setAlgorithm(algor2, sigNid, __func__, __LINE__)) {
    return 0;
  }
  Encoding der(encode, structure);
  if (!der.ok()) return 0;
  ZQXCryptHandle* hash = nullptr;
  if (ZQXCrypt_HashInit(&hash, static_cast<std::uint32_t>(digestCode)) != 0) return 0;
  ZQXCrypt_HashUpdate(hash, der.data(), der.length(), 0);
  if (ZQXCrypt_HashFinal(hash, 0, out) != 0) {
    ZQXCrypt_FreeHandle(hash);
    return 0;
  }
  // The digest length comes from the blob filled by ZQXCrypt_HashFinal.
  return out->length;
}

int zqxCrypt_ASN1_setSignatureValue(ASN1_BIT_STRING* signature, const unsigned char* bytes,
                                    int length) {
  // An empty signature is refused, so a return of 0 always means nothing was stored.
  if (signature == nullptr || bytes == nullptr || length <= 0) return 0;
  if (!storeSignature(signature, bytes, length)) {
    ZQX_LOG("ERR_R_MALLOC_FAILURE");
    ERR_raise(ERR_LIB_ASN1, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return length;
}
