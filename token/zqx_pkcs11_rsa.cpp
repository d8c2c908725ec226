// The token keys' OpenSSL methods. OpenSSL 3 keeps the legacy RSA_METHOD and
// EC_KEY_METHOD API (deprecated) and sends EVP, PKCS#7 and CMS work on keys
// that carry such a method through its legacy code paths; this unit alone
// compiles with -Wno-deprecated-declarations.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <mutex>

#include "platform/ossl/ExData.h"
#include "support/ZQLog.h"
#include "token/TokenKeyMethods.h"
#include "token/ZQP11Crypt.h"

namespace {

// Largest token ECDSA answer we take: a DER signature on P-521 is 139 bytes.
constexpr CK_ULONG kEcdsaAnswerSize = 150;

ZQXP11KeyRef* linkOf(const RSA* rsa) { return static_cast<ZQXP11KeyRef*>(brix::ossl::rsaLink(rsa)); }
ZQXP11KeyRef* linkOf(const EC_KEY* ec) { return static_cast<ZQXP11KeyRef*>(brix::ossl::ecLink(ec)); }

struct HashRow {
  int nid;
  CK_MECHANISM_TYPE hash;
  CK_RSA_PKCS_MGF_TYPE mgf;
  CK_ULONG size;
};

constexpr HashRow kHashes[] = {
    {NID_sha1, CKM_SHA_1, CKG_MGF1_SHA1, 20},         {NID_sha224, CKM_SHA224, CKG_MGF1_SHA224, 28},
    {NID_sha256, CKM_SHA256, CKG_MGF1_SHA256, 32},    {NID_sha384, CKM_SHA384, CKG_MGF1_SHA384, 48},
    {NID_sha512, CKM_SHA512, CKG_MGF1_SHA512, 64},
};

// The digest the crypto library chose for PSS or OAEP (its digest slot);
// without one, PSS goes by the digest's length and OAEP uses SHA-1 (the
// RFC 8017 default).
const HashRow* hashOf(const RSA* rsa, int inputLength, bool byLength) {
  const int nid = brix::ossl::rsaDigestNid(rsa);
  for (const HashRow& h : kHashes) {
    if (nid != 0 ? h.nid == nid : (byLength ? h.size == static_cast<CK_ULONG>(inputLength) : h.nid == NID_sha1)) {
      return &h;
    }
  }
  return nullptr;
}

// The token mechanism for OpenSSL's padding argument (PKCS#11 v2.40 2.1):
// PKCS#1 v1.5 -> CKM_RSA_PKCS, PSS -> CKM_RSA_PKCS_PSS (salt = digest
// length, MGF1 of the same digest), OAEP -> CKM_RSA_PKCS_OAEP (no label),
// none -> CKM_RSA_X_509. False for any other padding.
struct Mechanism {
  CK_MECHANISM mechanism{};
  CK_RSA_PKCS_PSS_PARAMS pss{};
  CK_RSA_PKCS_OAEP_PARAMS oaep{};
};

bool mechanismFor(int padding, const RSA* rsa, int inputLength, Mechanism* m) {
  switch (padding) {
    case RSA_PKCS1_PADDING: m->mechanism = {CKM_RSA_PKCS, nullptr, 0}; return true;
    case RSA_NO_PADDING: m->mechanism = {CKM_RSA_X_509, nullptr, 0}; return true;
    case RSA_PKCS1_PSS_PADDING: {
      const HashRow* h = hashOf(rsa, inputLength, true);
      if (h == nullptr) return false;
      m->pss = {h->hash, h->mgf, h->size};
      m->mechanism = {CKM_RSA_PKCS_PSS, &m->pss, sizeof m->pss};
      return true;
    }
    case RSA_PKCS1_OAEP_PADDING: {
      const HashRow* h = hashOf(rsa, inputLength, false);
      if (h == nullptr) return false;
      m->oaep = {h->hash, h->mgf, CKZ_DATA_SPECIFIED, nullptr, 0};
      m->mechanism = {CKM_RSA_PKCS_OAEP, &m->oaep, sizeof m->oaep};
      return true;
    }
    default: return false;
  }
}

// The object kind in the link, not the slot, decides what the token does:
// the encrypt slots sign with a private key and encrypt with a public one;
// the decrypt slots decrypt or verify-recover.
int rsaSlot(bool encryptSlot, int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  ZQXP11KeyRef* ref = linkOf(rsa);
  if (ref == nullptr || ref->session == nullptr || flen < 0) return -1;
  Mechanism m;
  int status;
  CK_ULONG outLength = static_cast<CK_ULONG>(RSA_size(rsa));
  if (!mechanismFor(padding, rsa, flen, &m)) {
    status = ZQXP11_ErrorCode("rsaSlot", CKR_MECHANISM_INVALID);
  } else if (encryptSlot) {
    status = ZQXP11_EncryptEx(ref->session, ref->object, &m.mechanism, from, static_cast<CK_ULONG>(flen), to, &outLength);
  } else {
    status = ZQXP11_DecryptEx(ref->session, ref->object, &m.mechanism, from, static_cast<CK_ULONG>(flen), to, &outLength);
  }
  if (status != 0) {
    brix::ossl::rsaSetTokenStatus(rsa, status);
    if (encryptSlot) {
      ZQLOG(ZQLOG_DEBUG, "ZQXP11_Encrypt %d", status);
    } else {
      ZQLOG(ZQLOG_DEBUG, "ZQXP11_Decrypt %d", status);
    }
    return -1;
  }
  return static_cast<int>(outLength);
}

int RSA_pkcs11_public_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaSlot(true, flen, from, to, rsa, padding);
}

int RSA_pkcs11_public_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaSlot(false, flen, from, to, rsa, padding);
}

int RSA_pkcs11_private_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaSlot(true, flen, from, to, rsa, padding);
}

int RSA_pkcs11_private_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  ZQLogHex(ZQLOG_DEBUG, "Data", from, flen > 0 ? static_cast<unsigned int>(flen) : 0);
  return rsaSlot(false, flen, from, to, rsa, padding);
}

// A token's ECDSA answer: DER ECDSA-Sig-Value (any length form) when it
// parses as one to the last byte, else r || s split in the middle.
ECDSA_SIG* decodeEcdsaAnswer(const unsigned char* answer, CK_ULONG length) {
  if (length >= 8 && answer[0] == 0x30) {
    const unsigned char* p = answer;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    if (sig != nullptr && p == answer + length) return sig;
    ECDSA_SIG_free(sig);
  }
  if (length < 2) return nullptr;
  const CK_ULONG half = length / 2;
  BIGNUM* r = BN_bin2bn(answer, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(answer + half, static_cast<int>(length - half), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

ECDSA_SIG* ECDSA_pkcs11_do_sign(const unsigned char* digest, int length, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
  ZQXP11KeyRef* ref = linkOf(key);
  if (ref == nullptr || ref->session == nullptr || length < 0) return nullptr;
  unsigned char answer[kEcdsaAnswerSize] = {};
  CK_ULONG answerLength = sizeof answer;
  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  const int status = ZQXP11_EncryptEx(ref->session, ref->object, &mechanism, digest, static_cast<CK_ULONG>(length),
                                      answer, &answerLength);
  if (status != 0) {
    brix::ossl::ecSetEcdsaStatus(key, status);
    ZQLOG(ZQLOG_DEBUG, "ZQXP11_Encrypt %d", status);
    return nullptr;
  }
  return decodeEcdsaAnswer(answer, answerLength);
}

// OpenSSL 3's compute_key: allocates the field-size secret, 1 on success.
int ecdh_pkcs11_compute_key(unsigned char** secret, std::size_t* secretLength, const EC_POINT* peer,
                            const EC_KEY* key) {
  ZQXP11KeyRef* ref = linkOf(key);
  if (ref == nullptr || ref->session == nullptr) {
    ZQLOG(ZQLOG_DEBUG, "pKey = NULL");
    return 0;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key);
  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr) {
    ZQLOG(ZQLOG_DEBUG, "bn_ctx = NULL");
    return 0;
  }
  const std::size_t pointLength = EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx);
  if (pointLength == 0) {
    ZQLOG(ZQLOG_DEBUG, "ulEphemeralPubKeyLen = 0");
    BN_CTX_free(ctx);
    return 0;
  }
  auto* point = static_cast<unsigned char*>(OPENSSL_malloc(pointLength));
  if (point == nullptr) {
    ZQLOG(ZQLOG_DEBUG, "ucpEphemeralPubKey = NULL");
    BN_CTX_free(ctx);
    return 0;
  }
  EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED, point, pointLength, ctx);
  BN_CTX_free(ctx);

  CK_ULONG valueLength = static_cast<CK_ULONG>((EC_GROUP_get_degree(group) + 7) / 8);
  auto* value = static_cast<unsigned char*>(OPENSSL_zalloc(valueLength));
  int status = value == nullptr ? ZQXP11_NO_MEMORY
                                : ZQXP11_ECDHComputeKey(ref->session, ref->object, point, pointLength, nullptr, 0, 0,
                                                        value, &valueLength);
  OPENSSL_free(point);
  if (status != 0) {
    ZQLOG(ZQLOG_DEBUG, "ZQXP11_ECDHComputeKey %d", status);
    brix::ossl::ecSetEcdhStatus(const_cast<EC_KEY*>(key), status);
    OPENSSL_clear_free(value, valueLength);
    return 0;
  }
  *secret = value;
  *secretLength = valueLength;
  return 1;
}

}  // namespace

namespace brix::token {

const RSA_METHOD* tokenRsaMethod() {
  static RSA_METHOD* method = [] {
    RSA_METHOD* m = RSA_meth_new("QuillmoraTec PKCS#11 PKCS#1 RSA", 0);
    if (m == nullptr) return m;
    RSA_meth_set_pub_enc(m, RSA_pkcs11_public_encrypt);
    RSA_meth_set_pub_dec(m, RSA_pkcs11_public_decrypt);
    RSA_meth_set_priv_enc(m, RSA_pkcs11_private_encrypt);
    RSA_meth_set_priv_dec(m, RSA_pkcs11_private_decrypt);
    return m;
  }();
  return method;
}

const EC_KEY_METHOD* tokenEcMethod() {
  static EC_KEY_METHOD* method = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    if (m == nullptr) return m;
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                EC_KEY*) = nullptr;
    EC_KEY_METHOD_get_sign(m, &sign, nullptr, nullptr);
    // OpenSSL's own sign wraps sign_sig in DER; there is no setup step.
    EC_KEY_METHOD_set_sign(m, sign, nullptr, ECDSA_pkcs11_do_sign);
    EC_KEY_METHOD_set_compute_key(m, ecdh_pkcs11_compute_key);
    return m;
  }();
  return method;
}

}  // namespace brix::token
