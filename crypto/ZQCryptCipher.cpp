// Raw RSA and ECDSA operations over key handles. Token keys are legacy RSA /
// EC_KEY objects carrying the token layer's key method and ex-data, which
// OpenSSL 3.0 still serves through its deprecated low-level key API; this
// unit alone compiles with -Wno-deprecated-declarations.
#include "crypto/ZQCryptCipher.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <vector>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"
#include "platform/core/SecretBuffer.h"
#include "platform/ossl/ExData.h"

namespace {

constexpr const char* kZqxSource = "ZQCryptCipher.cpp";

// Has no null check; every caller has already checked the handle and its object.
EVP_PKEY* pkeyOf(ZQXCryptHandle* h) { return static_cast<EVP_PKEY*>(h->object); }

// Answers null for any non-RSA key. The const_cast is there because OpenSSL 3 hands out the legacy
// key as const, while the raw RSA_ calls and the ex-data helpers here take a non-const pointer.
RSA* rsaOf(EVP_PKEY* pkey) {
  return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA ? const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey))
                                                    : nullptr;
}

EC_KEY* ecOf(EVP_PKEY* pkey) {
  return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC ? const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey))
                                                   : nullptr;
}

// Common start of the four raw operations: handle and output checks, the
// RSA preparation and the size of the work buffer.
int beginRawOp(ZQXCryptHandle* hKey, std::uint32_t expectedType, const unsigned char* data,
               int length, ZQXCryptBlob* out, int* keySize, const char* function, int line) {
  // Checks the handle against the expected key type first, so a public-key handle passed to a
  // private operation fails before any data is read.
  int rc = zqxCryptCheckHandle(hKey, expectedType, "hKey", kZqxSource, line, function);
  if (rc != 0) return rc;
  if (out == nullptr || data == nullptr || length < 0) return ZQX_E_INVALID_ARG;
  // Runs for EC keys as well; the private flag follows the expected handle type.
  rc = zqxCryptPrepareRSA(hKey->object, expectedType == ZQX_TYPE_PRIVATE_KEY ? 1 : 0);
  if (rc != 0) return rc;
  *keySize = EVP_PKEY_get_size(pkeyOf(hKey));
  // EVP_PKEY_get_size sizes every work buffer below. For RSA it is the modulus length, for example
  // 256 for a 2048-bit key; for EC it is the largest DER signature.
  if (*keySize <= 0) return ZQX_E_BAD_KEY;
  return ZQX_OK;
}

// Compares the whole 0xF0 nibble, so a flags value that also sets another bit there does not count
// as PSS. The plain bit tests elsewhere would still accept it.
bool isPssCode(std::uint32_t flags) { return (flags & 0xF0) == ZQX_FLAG_PSS; }
bool isOaepCode(std::uint32_t flags) { return (flags & 0xF0) == ZQX_FLAG_OAEP; }

// ---- Component getters ------------------------------------------------------

enum class Component {
  Modulus,
  Exponent,
  PrivateExponent,
  Prime1,
  Prime2,
  Exponent1,
  Exponent2,
  Coefficient,
  EcPrivate,
};

// Returns a borrowed pointer into the key that must not be freed. The result is null when the key
// type does not match the component asked for.
const BIGNUM* componentOf(EVP_PKEY* pkey, Component which) {
  if (which == Component::EcPrivate) {
    EC_KEY* ec = ecOf(pkey);
    return ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
  }
  RSA* rsa = rsaOf(pkey);
  if (rsa == nullptr) return nullptr;
  switch (which) {
    case Component::Modulus: return RSA_get0_n(rsa);
    case Component::Exponent: return RSA_get0_e(rsa);
    case Component::PrivateExponent: return RSA_get0_d(rsa);
    case Component::Prime1: return RSA_get0_p(rsa);
    case Component::Prime2: return RSA_get0_q(rsa);
    case Component::Exponent1: return RSA_get0_dmp1(rsa);
    case Component::Exponent2: return RSA_get0_dmq1(rsa);
    case Component::Coefficient: return RSA_get0_iqmp(rsa);
    default: return nullptr;
  }
}

// Getters differ from the general blob rule: a caller buffer that is too
// small gets 5003 and keeps its length.
int putComponentBytes(ZQXCryptBlob* out, const unsigned char* bytes, int length) {
  // A null out->bytes skips the size check and leaves the storage to zqxCryptBlobPut.
  if (out->bytes != nullptr && out->length < length) return ZQX_E_BUFFER_TOO_SMALL;
  return zqxCryptBlobPut(out, bytes, length, false);
}

int getComponent(ZQXCryptHandle* hKey, ZQXCryptBlob* out, Component which) {
  if (hKey == nullptr || hKey->object == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  EVP_PKEY* pkey = pkeyOf(hKey);
  const bool wantEc = which == Component::EcPrivate;
  // Asking for an RSA part of an EC key, or the EC scalar of an RSA key, is refused here, before
  // any component lookup.
  if (EVP_PKEY_get_base_id(pkey) != (wantEc ? EVP_PKEY_EC : EVP_PKEY_RSA)) return ZQX_E_BAD_KEY;
  const BIGNUM* bn = componentOf(pkey, which);
  // A key without the component (a public key, a token key) has nothing to give.
  if (bn == nullptr) return ZQX_E_BAD_KEY;
  // Gives the minimal big-endian length, with no leading zero bytes. A 2048-bit modulus yields 256
  // bytes, and a zero value yields 0 bytes, so nothing is copied.
  const int length = BN_num_bytes(bn);
  // The component bytes, which may be private key material, are held in a SecretBuffer rather than
  // a plain vector.
  brix::SecretBuffer bytes(static_cast<std::size_t>(length));
  if (length > 0 && BN_bn2bin(bn, bytes.data()) != length) return ZQX_E_OPENSSL;
  return putComponentBytes(out, bytes.data(), length);
}

}  // namespace

extern "C" {

int zqxCryptPrepareRSA(void* key, int privateFlag) {
  // OpenSSL 3 keeps the Montgomery contexts of an RSA key private and builds
  // them itself, under the key's own lock, on the first operation that
  // needs them; there is nothing left to set up from outside.
  (void)key;
  (void)privateFlag;
  return ZQX_OK;
}

int ZQXCrypt_PublicEncrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                           std::uint32_t flags, ZQXCryptBlob* out) {
  int keySize = 0;
  int rc = beginRawOp(hKey, ZQX_TYPE_PUBLIC_KEY, data, length, out, &keySize, __func__, __LINE__);
  if (rc != 0) return rc;
  RSA* rsa = rsaOf(pkeyOf(hKey));
  if (rsa == nullptr) return ZQX_E_BAD_KEY;
  // For a token key only the OAEP flag matters and the no-padding flag is ignored. For a software
  // key no-padding wins over OAEP. Flags with both set therefore give OAEP on a token and raw RSA
  // in software.
  int padding = RSA_PKCS1_PADDING;
  if (brix::ossl::rsaIsTokenKey(rsa)) {
    if ((flags & ZQX_FLAG_OAEP) != 0) padding = RSA_PKCS1_OAEP_PADDING;
  } else if ((flags & ZQX_FLAG_NO_PADDING) != 0) {
    padding = RSA_NO_PADDING;
  } else if ((flags & ZQX_FLAG_OAEP) != 0) {
    padding = RSA_PKCS1_OAEP_PADDING;
  }
  // RSA output never exceeds the modulus size, so keySize bytes always hold the ciphertext.
  std::vector<unsigned char> work(static_cast<std::size_t>(keySize));
  int n = RSA_public_encrypt(length, data, work.data(), rsa, padding);
  if (n < 0) return ZQX_E_ENCRYPT_FAILED;
  return zqxCryptBlobPut(out, work.data(), n, false);
}

int ZQXCrypt_PublicDecrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                           std::uint32_t flags, ZQXCryptBlob* out) {
  int keySize = 0;
  int rc = beginRawOp(hKey, ZQX_TYPE_PUBLIC_KEY, data, length, out, &keySize, __func__, __LINE__);
  if (rc != 0) return rc;
  EVP_PKEY* pkey = pkeyOf(hKey);
  if (EC_KEY* ec = ecOf(pkey)) {
    // The blob brings the digest; the data is a DER ECDSA signature over it.
    if (out->bytes == nullptr || out->length <= 0) return ZQX_E_INVALID_ARG;
    // The first argument of ECDSA_verify is ignored. A bad signature (0) and an error (-1) both
    // map to ZQX_E_DECRYPT_FAILED, and out is never written.
    return ECDSA_verify(0, out->bytes, out->length, data, length, ec) == 1 ? ZQX_OK
                                                                            : ZQX_E_DECRYPT_FAILED;
  }
  RSA* rsa = rsaOf(pkey);
  if (rsa == nullptr) return ZQX_E_BAD_KEY;
  int padding = RSA_PKCS1_PADDING;
  // As with encryption, a token key ignores the no-padding flag and takes only the PSS flag.
  if (brix::ossl::rsaIsTokenKey(rsa)) {
    if ((flags & ZQX_FLAG_PSS) != 0) padding = RSA_PKCS1_PSS_PADDING;
  } else if ((flags & ZQX_FLAG_NO_PADDING) != 0) {
    padding = RSA_NO_PADDING;
  } else if ((flags & ZQX_FLAG_PSS) != 0) {
    // No padding is defined for a software key here; OpenSSL would refuse it.
    return ZQX_E_DECRYPT_FAILED;
  }
  std::vector<unsigned char> work(static_cast<std::size_t>(keySize));
  int n = RSA_public_decrypt(length, data, work.data(), rsa, padding);
  if (n < 0) return ZQX_E_DECRYPT_FAILED;
  return zqxCryptBlobPut(out, work.data(), n, false);
}

int ZQXCrypt_PrivateEncrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                            std::uint32_t flags, ZQXCryptBlob* out) {
  int keySize = 0;
  int rc = beginRawOp(hKey, ZQX_TYPE_PRIVATE_KEY, data, length, out, &keySize, __func__, __LINE__);
  if (rc != 0) return rc;
  EVP_PKEY* pkey = pkeyOf(hKey);
  std::vector<unsigned char> work(static_cast<std::size_t>(keySize));

  if (EC_KEY* ec = ecOf(pkey)) {
    // Only a token key's own status counts, and only from this operation.
    const bool token = brix::ossl::ecIsTokenKey(ec);
    // Clears the token's status before signing, so a failure can only report a status set by this
    // call.
    if (token) brix::ossl::ecSetEcdsaStatus(ec, 0);
    unsigned int sigLen = 0;
    // data is the digest. sigLen receives the DER signature length, which fits the keySize buffer
    // because EVP_PKEY_get_size gives the largest EC signature.
    if (ECDSA_sign(0, data, length, work.data(), &sigLen, ec) != 1) {
      int status = token ? brix::ossl::ecEcdsaStatus(ec) : 0;
      // A token that fails without setting a status, or a software key, falls back to the generic
      // encrypt failure.
      int result = status != 0 ? status : ZQX_E_ENCRYPT_FAILED;
      ZQX_LOG("ECDSA_sign %d", result);
      return result;
    }
    return zqxCryptBlobPut(out, work.data(), static_cast<int>(sigLen), false);
  }

  RSA* rsa = rsaOf(pkey);
  if (rsa == nullptr) return ZQX_E_BAD_KEY;
  const bool token = brix::ossl::rsaIsTokenKey(rsa);
  int padding = RSA_PKCS1_PADDING;
  int inputLength = length;
  if (token) {
    // The token performs PSS itself, from the bare digest and the digest
    // NID in the key's digest slot.
    if ((flags & ZQX_FLAG_PSS) != 0) padding = RSA_PKCS1_PSS_PADDING;
    brix::ossl::rsaSetTokenStatus(rsa, 0);
  } else if (isPssCode(flags)) {
    // The caller has built the EMSA-PSS block (RFC 8017 9.1.1) of key size.
    if (length < keySize) return ZQX_E_INVALID_ARG;
    // The caller has already applied the PSS encoding, so the private operation is plain RSA on
    // the block.
    padding = RSA_NO_PADDING;
    inputLength = keySize;
  } else if ((flags & ZQX_FLAG_NO_PADDING) != 0) {
    padding = RSA_NO_PADDING;
  }
  int n = RSA_private_encrypt(inputLength, data, work.data(), rsa, padding);
  if (n < 0) {
    // The token's status is read only after a failure, and only for token keys.
    int status = token ? brix::ossl::rsaTokenStatus(rsa) : 0;
    int result = status != 0 ? status : ZQX_E_ENCRYPT_FAILED;
    ZQX_LOG("RSA_private_encrypt %d", result);
    return result;
  }
  return zqxCryptBlobPut(out, work.data(), n, false);
}

int ZQXCrypt_PrivateDecrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                            std::uint32_t flags, ZQXCryptBlob* out) {
  int keySize = 0;
  int rc = beginRawOp(hKey, ZQX_TYPE_PRIVATE_KEY, data, length, out, &keySize, __func__, __LINE__);
  if (rc != 0) return rc;
  RSA* rsa = rsaOf(pkeyOf(hKey));
  if (rsa == nullptr) return ZQX_E_BAD_KEY;
  // The plaintext may be secret, so it is held in a SecretBuffer.
  brix::SecretBuffer work(static_cast<std::size_t>(keySize));
  int n = -1;
  if (brix::ossl::rsaIsTokenKey(rsa)) {
    // A token key decrypts with OAEP or PKCS#1 v1.5 only; the no-padding flag has no effect on it.
    int padding = (flags & ZQX_FLAG_OAEP) != 0 ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
    n = RSA_private_decrypt(length, data, work.data(), rsa, padding);
  } else if (isOaepCode(flags)) {
    // RSAES-OAEP (RFC 8017 7.1.2) with the empty label; OAEP and MGF1 use
    // the digest named in the key's digest slot, SHA-1 when none is set.
    brix::SecretBuffer raw(static_cast<std::size_t>(keySize));
    // With no padding, a successful decrypt returns the full keySize-byte block for the OAEP check
    // that follows.
    int rawLen = RSA_private_decrypt(length, data, raw.data(), rsa, RSA_NO_PADDING);
    if (rawLen > 0) {
      const EVP_MD* md = nullptr;
      // A digest NID that has no short name, or whose name is not a known digest, leaves md null,
      // which gives the SHA-1 default.
      if (int nid = brix::ossl::rsaDigestNid(rsa); nid != 0) {
        if (const char* sn = OBJ_nid2sn(nid)) md = EVP_get_digestbyname(sn);
      }
      // Checks and strips the OAEP encoding from the raw block into work, with capacity keySize.
      // It returns the message length, or -1 on a bad encoding. If the raw decrypt failed, n stays
      // -1.
      n = RSA_padding_check_PKCS1_OAEP_mgf1(work.data(), keySize, raw.data(), rawLen, keySize,
                                            nullptr, 0, md, md);
    }
  } else {
    int padding = (flags & ZQX_FLAG_NO_PADDING) != 0 ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    n = RSA_private_decrypt(length, data, work.data(), rsa, padding);
  }
  if (n < 0) return ZQX_E_DECRYPT_FAILED;
  return zqxCryptBlobPut(out, work.data(), n, false);
}

int zqxCryptKeyGetSize(ZQXCryptHandle* hKey) {
  if (hKey == nullptr || hKey->object == nullptr) return 0;
  return EVP_PKEY_get_size(pkeyOf(hKey));
}

int zqxCryptKeyGetType(ZQXCryptHandle* hKey) {
  if (hKey == nullptr || hKey->object == nullptr) return 0;
  return EVP_PKEY_get_base_id(pkeyOf(hKey));
}

int zqxCryptKeySpare(ZQXCryptHandle*) { return -1; }

int zqxCryptKeyGetModulus(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::Modulus); }
int zqxCryptKeyGetExponent(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::Exponent); }
int zqxCryptKeyGetPrivateExponent(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::PrivateExponent); }
int zqxCryptKeyGetPrime1(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::Prime1); }
int zqxCryptKeyGetPrime2(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::Prime2); }
int zqxCryptKeyGetExponent1(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::Exponent1); }
int zqxCryptKeyGetExponent2(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::Exponent2); }
int zqxCryptKeyGetCoefficient(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::Coefficient); }
int zqxCryptKeyGetECPrivate(ZQXCryptHandle* h, ZQXCryptBlob* o) { return getComponent(h, o, Component::EcPrivate); }

// Unlike the other getters, this accepts any EC key handle, public or private.
int zqxCryptKeyGetECPoint(ZQXCryptHandle* hKey, ZQXCryptBlob* out) {
  if (hKey == nullptr || hKey->object == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  EC_KEY* ec = ecOf(pkeyOf(hKey));
  if (ec == nullptr) return ZQX_E_BAD_KEY;
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  const EC_POINT* point = EC_KEY_get0_public_key(ec);
  if (group == nullptr || point == nullptr) return ZQX_E_BAD_KEY;
  // The first call, with a null buffer, only measures the encoding. P-256 gives 65 bytes: the 0x04
  // prefix and two 32-byte coordinates.
  std::size_t len = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  if (len == 0) return ZQX_E_OPENSSL;
  std::vector<unsigned char> bytes(len);
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, bytes.data(), len, nullptr) != len) {
    return ZQX_E_OPENSSL;
  }
  return putComponentBytes(out, bytes.data(), static_cast<int>(len));
}

int zqxCryptKeyGetCurveOID(ZQXCryptHandle* hKey, ZQXCryptBlob* out) {
  if (hKey == nullptr || hKey->object == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  EC_KEY* ec = ecOf(pkeyOf(hKey));
  if (ec == nullptr) return ZQX_E_BAD_KEY;
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  // A curve given by explicit parameters has no curve name, so it ends up as ZQX_E_BAD_KEY.
  int nid = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
  const ASN1_OBJECT* obj = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  if (obj == nullptr) return ZQX_E_BAD_KEY;
  // The length pass gives the full DER size, tag and length included; prime256v1 gives 10 bytes.
  int len = i2d_ASN1_OBJECT(obj, nullptr);
  if (len <= 0) return ZQX_E_BAD_KEY;
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_ASN1_OBJECT(obj, &p);
  return putComponentBytes(out, der.data(), len);
}

}  // extern "C"

namespace {

// The private table puts ZQXCrypt_PureSign in the third slot and leaves the fourth null. The
// public table does the reverse with ZQXCrypt_PureVerify, so a user of either table must check a
// slot for null before calling it.
constexpr ZQXCryptKeyMethod kPrivateKeyMethod = {
    ZQXCrypt_PrivateEncrypt, ZQXCrypt_PrivateDecrypt, ZQXCrypt_PureSign, nullptr,
    zqxCryptKeyGetSize,      zqxCryptKeyGetType,      zqxCryptKeyGetModulus, zqxCryptKeyGetExponent,
    zqxCryptKeySpare,
};

constexpr ZQXCryptKeyMethod kPublicKeyMethod = {
    ZQXCrypt_PublicEncrypt, ZQXCrypt_PublicDecrypt, nullptr,         ZQXCrypt_PureVerify,
    zqxCryptKeyGetSize,     zqxCryptKeyGetType,     zqxCryptKeyGetModulus, zqxCryptKeyGetExponent,
    zqxCryptKeySpare,
};

}  // namespace

// Both getters return the address of a static table that lives for the whole program. All handles
// share it, and it is never freed.
extern "C" const ZQXCryptKeyMethod* zqxCryptGetPrivateKeyMethod(void) { return &kPrivateKeyMethod; }
extern "C" const ZQXCryptKeyMethod* zqxCryptGetPublicKeyMethod(void) { return &kPublicKeyMethod; }
