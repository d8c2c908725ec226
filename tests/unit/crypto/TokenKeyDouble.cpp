// The token double uses OpenSSL's legacy key-method API, as the token layer
// does; this unit compiles with -Wno-deprecated-declarations.
#include "tests/unit/crypto/TokenKeyDouble.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "platform/ossl/ExData.h"

namespace brix::test {

namespace {

// Recovers the double from the back-pointer that makeTokenKey stored on the RSA with rsaSetLink.
TokenKeyDouble* owner(const RSA* rsa) {
  return static_cast<TokenKeyDouble*>(brix::ossl::rsaLink(rsa));
}

// Each callback tags the call with its operation and forwards it, with padding unchanged, to the
// owning double.
int pubEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return owner(rsa)->rsaOp(TokenCall::PublicEncrypt, flen, from, to, rsa, padding);
}
int pubDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return owner(rsa)->rsaOp(TokenCall::PublicDecrypt, flen, from, to, rsa, padding);
}
int privEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return owner(rsa)->rsaOp(TokenCall::PrivateEncrypt, flen, from, to, rsa, padding);
}
int privDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return owner(rsa)->rsaOp(TokenCall::PrivateDecrypt, flen, from, to, rsa, padding);
}

// The nonce inputs are ignored because the double signs with its backing key, which draws its own
// nonce.
int ecSign(int, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
           const BIGNUM*, const BIGNUM*, EC_KEY* eckey) {
  auto* self = static_cast<TokenKeyDouble*>(brix::ossl::ecLink(eckey));
  return self->ecdsaSign(dgst, dlen, sig, siglen, eckey);
}

// Built once per process and shared by every double. Only the four raw RSA operations are
// replaced.
const RSA_METHOD* rsaMethod() {
  static RSA_METHOD* meth = [] {
    RSA_METHOD* m = RSA_meth_new("token double", 0);
    RSA_meth_set_pub_enc(m, pubEnc);
    RSA_meth_set_pub_dec(m, pubDec);
    RSA_meth_set_priv_enc(m, privEnc);
    RSA_meth_set_priv_dec(m, privDec);
    return m;
  }();
  return meth;
}

// Starts from OpenSSL's default EC method and replaces only the byte-output sign entry. The
// default setup and ECDSA_SIG-returning sign functions are kept.
const EC_KEY_METHOD* ecMethod() {
  static EC_KEY_METHOD* meth = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    ECDSA_SIG* (*signSig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
    EC_KEY_METHOD_get_sign(m, nullptr, &setup, &signSig);
    EC_KEY_METHOD_set_sign(m, ecSign, setup, signSig);
    return m;
  }();
  return meth;
}

// nid 0 means the key's digest slot is empty, and SHA-1 is used then.
const EVP_MD* mdOf(int nid) {
  return nid != 0 ? EVP_get_digestbyname(OBJ_nid2sn(nid)) : EVP_sha1();
}

// CKM_RSA_PKCS_OAEP with the same digest for OAEP and MGF1 and no label.
int oaep(EVP_PKEY* key, bool encrypt, const EVP_MD* md, const unsigned char* from, int flen,
         unsigned char* to, int size) {
  // Returns the output length or -1. outLen starts at the key size because it is the capacity of
  // the output buffer.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t outLen = static_cast<std::size_t>(size);
  const std::size_t inLen = static_cast<std::size_t>(flen);
  bool ok = ctx != nullptr && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
            (encrypt ? EVP_PKEY_encrypt(ctx, to, &outLen, from, inLen)
                     : EVP_PKEY_decrypt(ctx, to, &outLen, from, inLen)) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? static_cast<int>(outLen) : -1;
}

}  // namespace

// Takes its own reference so the backing key lives as long as the double, and the destructor drops
// it.
TokenKeyDouble::TokenKeyDouble(EVP_PKEY* backing) : backing_(backing) {
  if (backing_ == nullptr) throw std::invalid_argument("backing key");
  EVP_PKEY_up_ref(backing_);
}

TokenKeyDouble::~TokenKeyDouble() { EVP_PKEY_free(backing_); }

// The token key carries only public material (n and e, or group and point), the double's method,
// and a raw link to this object. Its private operations are done by backing_, so the key must not
// be used after the double is destroyed.
EVP_PKEY* TokenKeyDouble::makeTokenKey() {
  EVP_PKEY* key = EVP_PKEY_new();
  if (EVP_PKEY_get_base_id(backing_) == EVP_PKEY_RSA) {
    const RSA* src = EVP_PKEY_get0_RSA(backing_);
    RSA* rsa = RSA_new();
    RSA_set0_key(rsa, BN_dup(RSA_get0_n(src)), BN_dup(RSA_get0_e(src)), nullptr);
    RSA_set_method(rsa, rsaMethod());
    brix::ossl::rsaSetLink(rsa, this);
    EVP_PKEY_assign_RSA(key, rsa);
  } else {
    const EC_KEY* src = EVP_PKEY_get0_EC_KEY(backing_);
    EC_KEY* ec = EC_KEY_new();
    EC_KEY_set_method(ec, ecMethod());
    EC_KEY_set_group(ec, EC_KEY_get0_group(src));
    EC_KEY_set_public_key(ec, EC_KEY_get0_public_key(src));
    brix::ossl::ecSetLink(ec, this);
    EVP_PKEY_assign_EC_KEY(key, ec);
  }
  return key;
}

ZQXCryptHandle* TokenKeyDouble::privateHandle() {
  ZQXCryptHandle* h = nullptr;
  EVP_PKEY* key = makeTokenKey();
  // If wrapping fails the key is freed here. On success the handle holds it.
  if (zqxCryptWrapKey(&h, ZQX_TYPE_PRIVATE_KEY, key) != 0) EVP_PKEY_free(key);
  return h;
}

ZQXCryptHandle* TokenKeyDouble::publicHandle() {
  ZQXCryptHandle* h = nullptr;
  EVP_PKEY* key = makeTokenKey();
  if (zqxCryptWrapKey(&h, ZQX_TYPE_PUBLIC_KEY, key) != 0) EVP_PKEY_free(key);
  return h;
}

int TokenKeyDouble::rsaOp(TokenCall::Op op, int flen, const unsigned char* from, unsigned char* to,
                          void* rsaPtr, int padding) {
  RSA* rsa = static_cast<RSA*>(rsaPtr);
  const int digestNid = brix::ossl::rsaDigestNid(rsa);
  // Every call is recorded, with a copy of its input, the padding and the digest slot, before any
  // failure is injected, so tests can inspect refused calls too.
  calls_.push_back({op, std::vector<unsigned char>(from, from + flen), padding, digestNid});
  // A nonzero status is stored on the RSA with rsaSetTokenStatus for the library to read back. The
  // -1 is OpenSSL's failure value for the method.
  auto failed = [&](int status) {
    if (status != 0) brix::ossl::rsaSetTokenStatus(rsa, status);
    return -1;
  };
  // fail_ makes every operation fail with failStatus_.
  if (fail_) return failed(failStatus_);

  RSA* soft = const_cast<RSA*>(EVP_PKEY_get0_RSA(backing_));
  const int size = RSA_size(soft);
  switch (op) {
    case TokenCall::PrivateEncrypt:
      // Raw and PKCS#1 v1.5 operations go straight to the software backing key.
      if (padding == RSA_PKCS1_PADDING || padding == RSA_NO_PADDING) {
        return RSA_private_encrypt(flen, from, to, soft, padding);
      }
      // For PSS the token receives the bare digest and does the whole PSS signing itself, with
      // MGF1 over the same digest and a salt as long as the digest.
      if (padding == RSA_PKCS1_PSS_PADDING) {
        // pssStatus_ lets a test fail only PSS signing, with its own status.
        if (pssStatus_ != 0) return failed(pssStatus_);
        const EVP_MD* md = mdOf(digestNid);
        // With the slot set to SHA-256, flen must be 32, and any other length fails with no status
        // stored.
        if (md == nullptr || flen != EVP_MD_get_size(md)) return failed(0);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(backing_, nullptr);
        std::size_t outLen = static_cast<std::size_t>(size);
        bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                  EVP_PKEY_sign(ctx, to, &outLen, from, static_cast<std::size_t>(flen)) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok ? static_cast<int>(outLen) : failed(0);
      }
      return failed(0x70);  // mechanism not supported
    case TokenCall::PrivateDecrypt:
      if (padding == RSA_PKCS1_PADDING || padding == RSA_NO_PADDING) {
        return RSA_private_decrypt(flen, from, to, soft, padding);
      }
      if (padding == RSA_PKCS1_OAEP_PADDING) {
        // The OAEP digest comes from the key's digest slot, SHA-1 when the slot is empty.
        int n = oaep(backing_, false, mdOf(digestNid), from, flen, to, size);
        return n >= 0 ? n : failed(0);
      }
      return failed(0x70);
    case TokenCall::PublicEncrypt:
      if (padding == RSA_PKCS1_PADDING || padding == RSA_NO_PADDING) {
        return RSA_public_encrypt(flen, from, to, soft, padding);
      }
      if (padding == RSA_PKCS1_OAEP_PADDING) {
        int n = oaep(backing_, true, mdOf(digestNid), from, flen, to, size);
        return n >= 0 ? n : failed(0);
      }
      return failed(0x70);
    case TokenCall::PublicDecrypt:
      if (padding == RSA_PKCS1_PADDING || padding == RSA_NO_PADDING) {
        // Public decryption supports only raw and PKCS#1 v1.5 padding.
        return RSA_public_decrypt(flen, from, to, soft, padding);
      }
      return failed(0x70);
    default:
      return failed(0);
  }
}

int TokenKeyDouble::ecdsaSign(const unsigned char* dgst, int dlen, unsigned char* sig,
                              unsigned int* siglen, void* eckeyPtr) {
  EC_KEY* eckey = static_cast<EC_KEY*>(eckeyPtr);
  // ECDSA calls record the digest with padding and digest slot both 0.
  calls_.push_back({TokenCall::EcdsaSign, std::vector<unsigned char>(dgst, dgst + dlen), 0, 0});
  if (fail_) {
    // The status is stored on the EC key with ecSetEcdsaStatus for the library to read back. A
    // return of 0 is ECDSA_sign's failure value.
    if (failStatus_ != 0) brix::ossl::ecSetEcdsaStatus(eckey, failStatus_);
    return 0;
  }
  EC_KEY* soft = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(backing_));
  // Signs the digest with the software key, writing the DER signature and its length. Returns 1 on
  // success and 0 on failure.
  return ECDSA_sign(0, dgst, dlen, sig, siglen, soft);
}

}  // namespace brix::test
