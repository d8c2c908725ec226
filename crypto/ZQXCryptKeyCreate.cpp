// Key creation from parts and ECDH. Token keys are legacy RSA / EC_KEY
// objects with their own methods, so this unit works on that API.
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptKeys.h"
#include "platform/ossl/ExData.h"
#include "support/ZQLog.h"

namespace {
constexpr const char* kZqxSource = "ZQXCrypt";

// oid holds only the identifier's content bytes, without tag and length; fieldBytes is the
// coordinate size in bytes.
struct Curve {
  int nid;
  unsigned char oidLength;
  unsigned char oid[8];
  int fieldBytes;
};
// The named curves a caller may give (SEC 2 / X9.62 object identifiers).
constexpr Curve kCurves[] = {
    {NID_X9_62_prime256v1, 8, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32},
    {NID_secp384r1, 5, {0x2B, 0x81, 0x04, 0x00, 0x22}, 48},
    {NID_secp521r1, 5, {0x2B, 0x81, 0x04, 0x00, 0x23}, 66},
};

// The NID of a curve identifier given with its two-byte DER header; 0 when
// it is none of the three.
int curveNid(const unsigned char* der, int length) {
  for (const Curve& c : kCurves) {
    // The buffer must be exactly the content plus two header bytes; the header bytes are skipped,
    // not checked. P-256's identifier passes at length 10 (8 + 2). memcmp runs only after the
    // length matches, so it never reads past a shorter buffer.
    if (length == c.oidLength + 2 && std::memcmp(der + 2, c.oid, c.oidLength) == 0) return c.nid;
  }
  return 0;
}

// BIGNUMs go through BN_clear_free, so secret values such as d and the primes are wiped when
// released.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct EcFree {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Ec = std::unique_ptr<EC_KEY, EcFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Rsa = std::unique_ptr<RSA, RsaFree>;

// The named-curve flag makes encodings of the key carry the curve's identifier instead of explicit
// parameters.
Ec newNamedKey(int nid) {
  Ec key(EC_KEY_new_by_curve_name(nid));
  if (key) EC_KEY_set_asn1_flag(key.get(), OPENSSL_EC_NAMED_CURVE);
  return key;
}

// Puts an EC key into a new EVP_PKEY and wraps it: 5002 / 5065.
int wrapEc(Ec key, uint32_t type, ZQXCryptHandle** out) {
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr) return ZQX_E_NO_MEMORY;
  // The EC_KEY is taken over only on success, so it is released after. On failure the unique_ptr
  // still frees it.
  if (EVP_PKEY_assign_EC_KEY(pkey, key.get()) != 1) {
    EVP_PKEY_free(pkey);
    return ZQX_E_KEYGEN_FAILED;
  }
  key.release();
  // If wrapping fails, freeing pkey also frees the EC key it now owns.
  int rc = zqxCryptWrapKey(out, type, pkey);
  if (rc != 0) EVP_PKEY_free(pkey);
  return rc;
}

// Same ownership steps as wrapEc, for an RSA key.
int wrapRsa(Rsa key, uint32_t type, ZQXCryptHandle** out) {
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr) return ZQX_E_NO_MEMORY;
  if (EVP_PKEY_assign_RSA(pkey, key.get()) != 1) {
    EVP_PKEY_free(pkey);
    return ZQX_E_KEYGEN_FAILED;
  }
  key.release();
  int rc = zqxCryptWrapKey(out, type, pkey);
  if (rc != 0) EVP_PKEY_free(pkey);
  return rc;
}

// Reads unsigned big-endian bytes; a length of 0 gives the value zero.
Bn bnOf(const unsigned char* bytes, int length) { return Bn(BN_bin2bn(bytes, length, nullptr)); }

// The peer's public key is checked before it is used (SP 800-56A 5.6.2.3.3):
// it must name the private key's own curve and its point must lie on that
// curve and not be the point at infinity. A peer key with explicit
// parameters of another curve would otherwise have its point multiplied on
// ours, and the result would give away bits of the private key.
bool peerOnOurCurve(const EC_KEY* priv, const EC_KEY* peer) {
  const EC_GROUP* ours = EC_KEY_get0_group(priv);
  const EC_GROUP* theirs = EC_KEY_get0_group(peer);
  const EC_POINT* point = EC_KEY_get0_public_key(peer);
  const int curve = ours != nullptr ? EC_GROUP_get_curve_name(ours) : NID_undef;
  // Matching names alone is not enough. EC_GROUP_cmp below also compares the parameters, so a
  // group labelled with our name but carrying others is refused.
  if (curve == NID_undef || theirs == nullptr || point == nullptr || EC_GROUP_get_curve_name(theirs) != curve)
    return false;
  BnCtx ctx(BN_CTX_new());
  return ctx != nullptr && EC_GROUP_cmp(ours, theirs, ctx.get()) == 0 && EC_POINT_is_at_infinity(ours, point) == 0 &&
         EC_POINT_is_on_curve(ours, point, ctx.get()) == 1;
}

}  // namespace

extern "C" {

int ZQXCrypt_GenerateKeyPair(int size, void*, ZQXCryptHandle** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // Only 256, 384 and 521 select a curve. Any other size is taken as RSA modulus bits with e =
  // 65537; 2048, for example, gives RSA-2048.
  int nid = size == 256 ? NID_X9_62_prime256v1 : size == 384 ? NID_secp384r1 : size == 521 ? NID_secp521r1 : 0;
  if (nid != 0) {
    Ec key = newNamedKey(nid);
    if (!key || EC_KEY_generate_key(key.get()) != 1) return ZQX_E_KEYGEN_FAILED;
    return wrapEc(std::move(key), ZQX_TYPE_PRIVATE_KEY, out);
  }
  Rsa key(RSA_new());
  Bn e(BN_new());
  if (!key || !e) return ZQX_E_NO_MEMORY;
  if (BN_set_word(e.get(), RSA_F4) != 1 || RSA_generate_key_ex(key.get(), size, e.get(), nullptr) != 1) {
    ERR_clear_error();
    return ZQX_E_KEYGEN_FAILED;
  }
  return wrapRsa(std::move(key), ZQX_TYPE_PRIVATE_KEY, out);
}

int ZQXCrypt_CreateECPublicKey(const unsigned char* point, int pointLength, const unsigned char* curve,
                               int curveLength, void*, ZQXCryptHandle** out) {
  if (out == nullptr || point == nullptr || curve == nullptr || pointLength < 0) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  int nid = curveNid(curve, curveLength);
  if (nid == 0) return ZQX_E_INVALID_ARG;
  Ec key = newNamedKey(nid);
  if (!key) return ZQX_E_NO_MEMORY;
  BnCtx ctx(BN_CTX_new());
  if (!ctx) {
    ZQX_LOG("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE,\tERR_R_MALLOC_FAILURE");
    return ZQX_E_NO_MEMORY;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  Point p(EC_POINT_new(group));
  if (!p) {
    ZQX_LOG("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_MALLOC_FAILURE");
    return ZQX_E_NO_MEMORY;
  }
  // First tried as a bare point encoding, such as 65 uncompressed bytes for P-256. If that fails
  // and the input is longer than two bytes, it is retried after skipping two leading bytes, so a
  // 67-byte point wrapped in a tag and length also decodes.
  if (EC_POINT_oct2point(group, p.get(), point, pointLength, ctx.get()) != 1 &&
      (pointLength <= 2 || EC_POINT_oct2point(group, p.get(), point + 2, pointLength - 2, ctx.get()) != 1)) {
    ERR_clear_error();
    ZQX_LOG("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_EC_LIB");
    ZQX_LOG("");
    ZQLogHex(ZQX_LOG_LEVEL, "ecpoint", point, pointLength);
    return ZQX_E_INVALID_ARG;
  }
  if (EC_KEY_set_public_key(key.get(), p.get()) != 1) return ZQX_E_INVALID_ARG;
  return wrapEc(std::move(key), ZQX_TYPE_PUBLIC_KEY, out);
}

int ZQXCrypt_CreateECPrivateKey(const unsigned char* value, int valueLength, const unsigned char* curve,
                                int curveLength, void*, ZQXCryptHandle** out) {
  if (out == nullptr || value == nullptr || curve == nullptr || valueLength < 0) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  int nid = curveNid(curve, curveLength);
  if (nid == 0) return ZQX_E_INVALID_ARG;
  Ec key = newNamedKey(nid);
  if (!key) return ZQX_E_NO_MEMORY;
  Bn d = bnOf(value, valueLength);
  if (!d) {
    ZQX_LOG("BN_bin2bn,\tERR_R_MALLOC_FAILURE");
    return ZQX_E_NO_MEMORY;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  Point p(EC_POINT_new(group));
  if (!p) {
    ZQX_LOG("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_MALLOC_FAILURE");
    return ZQX_E_NO_MEMORY;
  }
  // The public point is computed as d times the generator, so the private handle carries both
  // halves. Every failure here is reported as out of memory.
  if (EC_KEY_set_private_key(key.get(), d.get()) != 1 ||
      EC_POINT_mul(group, p.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_KEY_set_public_key(key.get(), p.get()) != 1) {
    ERR_clear_error();
    ZQX_LOG("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_MALLOC_FAILURE");
    return ZQX_E_NO_MEMORY;
  }
  return wrapEc(std::move(key), ZQX_TYPE_PRIVATE_KEY, out);
}

int ZQXCrypt_CreateRSAPublicKey(const unsigned char* modulus, int modulusLength, const unsigned char* exponent,
                                int exponentLength, void*, ZQXCryptHandle** out) {
  if (out == nullptr || modulus == nullptr || exponent == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  Rsa key(RSA_new());
  Bn n = bnOf(modulus, modulusLength);
  Bn e = bnOf(exponent, exponentLength);
  // RSA_set0_key takes n and e only on success; they are released just after, and on failure the
  // unique_ptrs free them.
  if (!key || !n || !e || RSA_set0_key(key.get(), n.get(), e.get(), nullptr) != 1) return ZQX_E_NO_MEMORY;
  n.release();
  e.release();
  return wrapRsa(std::move(key), ZQX_TYPE_PUBLIC_KEY, out);
}

// Builds a full CRT key: n = pq, phi = (p-1)(q-1), d = e^-1 mod phi, dmp1 = d mod (p-1), dmq1 = d
// mod (q-1), iqmp = q^-1 mod p. Example: p = 11, q = 3, e = 3 gives n = 33, phi = 20, d = 7, dmp1
// = 7, dmq1 = 1, iqmp = 4.
int zqxCryptRSAKeyFromPrimes(const unsigned char* pBytes, int pLength, const unsigned char* qBytes, int qLength,
                             const unsigned char* eBytes, int eLength, void*, EVP_PKEY** out) {
  if (pBytes == nullptr || qBytes == nullptr || eBytes == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  Rsa key(RSA_new());
  BnCtx ctx(BN_CTX_new());
  BnCtx ctx2(BN_CTX_new());
  if (!key || !ctx || !ctx2) return ZQX_E_NO_MEMORY;
  Bn p = bnOf(pBytes, pLength), q = bnOf(qBytes, qLength), e = bnOf(eBytes, eLength);
  Bn n(BN_new()), d(BN_new()), phi(BN_new()), p1(BN_new()), q1(BN_new());
  Bn dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new());
  if (!p || !q || !e || !n || !d || !phi || !p1 || !q1 || !dmp1 || !dmq1 || !iqmp) return ZQX_E_NO_MEMORY;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // The order matters because iqmp is computed as the inverse of q modulo p.
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);  // p is the larger prime
  bool ok = BN_mul(n.get(), p.get(), q.get(), ctx.get()) == 1 && BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
            BN_sub(q1.get(), q.get(), BN_value_one()) == 1 && BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
            BN_mod_inverse(d.get(), e.get(), phi.get(), ctx2.get()) != nullptr &&
            BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) == 1 &&
            BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()) == 1 &&
            BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx2.get()) != nullptr &&
            RSA_set0_key(key.get(), n.get(), e.get(), d.get()) == 1;
  if (!ok) {
    ERR_clear_error();
    return ZQX_E_KEYGEN_FAILED;
  }
  // Once RSA_set0_key has succeeded, the key owns n, e and d, so the unique_ptrs must let go or
  // they would be freed twice. The same step follows each set0 call below.
  n.release(), e.release(), d.release();
  if (RSA_set0_factors(key.get(), p.get(), q.get()) != 1) return ZQX_E_KEYGEN_FAILED;
  p.release(), q.release();
  if (RSA_set0_crt_params(key.get(), dmp1.get(), dmq1.get(), iqmp.get()) != 1) return ZQX_E_KEYGEN_FAILED;
  dmp1.release(), dmq1.release(), iqmp.release();
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr) return ZQX_E_NO_MEMORY;
  if (EVP_PKEY_assign_RSA(pkey, key.get()) != 1) {
    EVP_PKEY_free(pkey);
    return ZQX_E_KEYGEN_FAILED;
  }
  key.release();
  *out = pkey;
  return 0;
}

int ZQXCrypt_CreateRSAPrivateKey(const unsigned char* p, int pLength, const unsigned char* q, int qLength,
                                 const unsigned char* e, int eLength, void* reserved, ZQXCryptHandle** out) {
  if (out == nullptr || p == nullptr || q == nullptr || e == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  EVP_PKEY* pkey = nullptr;
  int rc = zqxCryptRSAKeyFromPrimes(p, pLength, q, qLength, e, eLength, reserved, &pkey);
  // If zqxCryptRSAKeyFromPrimes fails, pkey is still null and EVP_PKEY_free accepts it.
  if (rc == 0) rc = zqxCryptWrapKey(out, ZQX_TYPE_PRIVATE_KEY, pkey);
  if (rc != 0) EVP_PKEY_free(pkey);
  return rc;
}

int ZQXCrypt_GetPublicKey(ZQXCryptHandle* hPriKey, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hPriKey, ZQX_TYPE_PRIVATE_KEY, "hPriKey");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  auto* pkey = static_cast<EVP_PKEY*>(hPriKey->object);
  if (const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey)) {
    // Only the curve and the public point: the public handle never carries
    // the private value or a token link.
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    // A curve without a name gives NID_undef and newNamedKey fails. A bare EC_KEY then gets a copy
    // of the private key's group.
    Ec pub = newNamedKey(EC_GROUP_get_curve_name(group));
    if (!pub) pub.reset(EC_KEY_new());
    if (!pub || (EC_KEY_get0_group(pub.get()) == nullptr && EC_KEY_set_group(pub.get(), group) != 1))
      return ZQX_E_NO_MEMORY;
    EC_KEY_set_asn1_flag(pub.get(), OPENSSL_EC_NAMED_CURVE);
    if (EC_KEY_get0_public_key(ec) == nullptr || EC_KEY_set_public_key(pub.get(), EC_KEY_get0_public_key(ec)) != 1)
      return ZQX_E_KEYGEN_FAILED;
    return wrapEc(std::move(pub), ZQX_TYPE_PUBLIC_KEY, out);
  }
  if (const RSA* rsa = EVP_PKEY_get0_RSA(pkey)) {
    // Bound to the default software method whatever the private key uses,
    // so a token key's public half works without the token.
    Rsa pub(RSA_new_method(nullptr));
    RSA_set_method(pub.get(), RSA_PKCS1_OpenSSL());
    // n and e are duplicated, so the public key does not depend on the private key's lifetime.
    Bn n(BN_dup(RSA_get0_n(rsa))), e(BN_dup(RSA_get0_e(rsa)));
    if (!pub || !n || !e || RSA_set0_key(pub.get(), n.get(), e.get(), nullptr) != 1) return ZQX_E_NO_MEMORY;
    n.release(), e.release();
    return wrapRsa(std::move(pub), ZQX_TYPE_PUBLIC_KEY, out);
  }
  return ZQX_E_BAD_KEY;
}

// Output = H(counter || secret || info) for counter = 1, 2, …, written as four big-endian bytes,
// with the blocks joined and cut to outLength. Forty bytes with SHA-256 take all 32 bytes of block
// 1 and 8 of block 2. The 2^30 limits keep the counter far from wrapping. Returns 1 on success, 0
// on failure.
int zqxECDH_KDF_NIST(unsigned char* out, size_t outLength, const unsigned char* secret, size_t secretLength,
                     const unsigned char* info, size_t infoLength, const EVP_MD* md) {
  constexpr size_t kLimit = 1u << 30;
  if (out == nullptr || md == nullptr || outLength > kLimit || secretLength > kLimit || infoLength > kLimit) return 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t done = 0;
  bool ok = true;
  for (uint32_t counter = 1; ok && done < outLength; ++counter) {
    const unsigned char c[4] = {static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                                static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    unsigned int size = 0;
    ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, c, 4) == 1 &&
         EVP_DigestUpdate(ctx, secret, secretLength) == 1 && EVP_DigestUpdate(ctx, info, infoLength) == 1 &&
         EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    if (!ok) break;
    size_t take = outLength - done < size ? outLength - done : size;
    std::memcpy(out + done, digest, take);
    done += take;
  }
  // The last block is wiped too, including the part not copied out.
  OPENSSL_cleanse(digest, sizeof digest);
  EVP_MD_CTX_free(ctx);
  return ok ? 1 : 0;
}

int ZQXCrypt_ECDHComputeKey(ZQXCryptHandle* hPriKey, ZQXCryptHandle* hEphemeralPubKey, const unsigned char* info,
                            int infoLength, int outLength, uint32_t flags, unsigned char** out) {
  ZQX_CHECK_HANDLE(hPriKey, ZQX_TYPE_PRIVATE_KEY, "hPriKey");
  ZQX_CHECK_HANDLE(hEphemeralPubKey, ZQX_TYPE_PUBLIC_KEY, "hEphemeralPubKey");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // EVP_PKEY_get0_EC_KEY hands out the key itself (the token layer's methods
  // and ex-data stay with it).
  auto* priv = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(hPriKey->object)));
  const EC_KEY* peer = EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(hEphemeralPubKey->object));
  if (priv == nullptr || peer == nullptr || EC_KEY_get0_public_key(peer) == nullptr) {
    ERR_clear_error();
    return ZQX_E_BAD_KEY;
  }
  if (!peerOnOurCurve(priv, peer)) {
    ERR_clear_error();
    ZQX_LOG("the peer key is not a point of the private key's curve");
    return ZQX_E_INVALID_ARG;
  }
  int degree = EC_GROUP_get_degree(EC_KEY_get0_group(priv));
  if (degree <= 0) {
    ZQX_LOG("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_ECDH_LIB");
    return ZQX_E_OPENSSL;
  }
  // Rounds bits up to bytes: degree 521 gives 66, degree 256 gives 32.
  int fieldLength = (degree + 7) / 8;
  auto* secret = static_cast<unsigned char*>(ZQXCrypt_Malloc(fieldLength));
  if (secret == nullptr) return ZQX_E_NO_MEMORY;
  bool token = brix::ossl::ecIsTokenKey(priv);
  // The status is reset first, so a value left by an earlier call is never read as this one's.
  if (token) brix::ossl::ecSetEcdhStatus(priv, 0);
  if (ECDH_compute_key(secret, fieldLength, EC_KEY_get0_public_key(peer), priv, nullptr) <= 0) {
    ERR_clear_error();
    // The token layer's own code is returned when it set one; otherwise the generic OpenSSL error.
    int status = token ? brix::ossl::ecEcdhStatus(priv) : 0;
    int rc = status != 0 ? status : ZQX_E_OPENSSL;
    ZQX_LOG("ECDH_compute_key %d", rc);
    OPENSSL_cleanse(secret, fieldLength);
    ZQXCrypt_Free(secret);
    return rc;
  }
  // The low four bits select a KDF. Any other value returns the raw secret of fieldLength bytes,
  // ignoring outLength and info, and the caller then owns that buffer.
  uint32_t kdf = flags & 0x0F;
  if (kdf != ZQX_ECDH_KDF_SHA1 && kdf != ZQX_ECDH_KDF_SHA256) {
    *out = secret;
    return 0;
  }
  const EVP_MD* md = EVP_get_digestbyname(kdf == ZQX_ECDH_KDF_SHA1 ? "SHA1" : "SHA256");
  auto* derived = outLength > 0 ? static_cast<unsigned char*>(ZQXCrypt_Malloc(outLength)) : nullptr;
  int rc = 0;
  if (derived == nullptr) {
    // outLength of 0 or less is an argument error only on the KDF path.
    rc = outLength > 0 ? ZQX_E_NO_MEMORY : ZQX_E_INVALID_ARG;
  } else if (infoLength < 0 || (info == nullptr && infoLength > 0) ||
             zqxECDH_KDF_NIST(derived, outLength, secret, fieldLength, info, infoLength, md) != 1) {
    ZQX_LOG("zqxECDH_KDF_NIST error");
    OPENSSL_cleanse(derived, outLength);
    ZQXCrypt_Free(derived);
    rc = ZQX_E_OPENSSL;
  } else {
    *out = derived;
  }
  // The raw secret is wiped and freed after the KDF, whether it succeeded or not.
  OPENSSL_cleanse(secret, fieldLength);
  ZQXCrypt_Free(secret);
  return rc;
}

int ZQXCrypt_GetModulus(ZQXCryptHandle* hKey, ZQXCryptBlob* out) { return zqxCryptKeyGetModulus(hKey, out); }

}  // extern "C"
