#include "crypto/ZQXCryptKeyDecodeCost.h"

#include <memory>

#include <openssl/asn1t.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptKdfWeights.h"
#include "crypto/ZQXCryptP12Stacks.h"
#include "crypto/ZQXCryptTypes.h"

namespace {
constexpr const char* kZqxSource = "ZQXCrypt";

struct PbeParamFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
struct Pbe2ParamFree {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2ParamFree {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct ScryptParamFree {
  void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};

// Work is summed in hundredths of a PBKDF2 HMAC-SHA-256 iteration, the
// unit of the weights.
constexpr std::int64_t kBudget = kZqxP12MaxWork * 100;

int refuse(const char* what) {
  ERR_clear_error();
  ZQX_LOG("%s refused: over %lld PBKDF2 HMAC-SHA-256 iterations' work in one file", what,
          static_cast<long long>(kZqxP12MaxWork));
  return ZQX_E_BAD_KEY;
}

int refuseUnweighed(const char* what) {
  ERR_clear_error();
  ZQX_LOG("%s refused: its digest's work is not known", what);
  return ZQX_E_BAD_KEY;
}

// A count that does not fit in 64 bits is over the limit too; an absent
// one is 1.
bool readCount(const ASN1_INTEGER* count, std::int64_t& n) {
  n = 1;
  if (count == nullptr) return true;
  return ASN1_INTEGER_get_int64(&n, count) == 1 && n >= 0 && n <= kBudget;
}

int addWork(std::int64_t work, std::int64_t* spent, const char* what) {
  std::int64_t local = 0;
  if (spent == nullptr) spent = &local;
  if (work > kBudget - *spent) return refuse(what);
  *spent += work;
  return 0;
}

// Blocks of `hashBytes` that make `bytes`; a derivation of nothing still
// computes one.
std::int64_t blocksOf(int bytes, int hashBytes) { return bytes <= hashBytes ? 1 : (bytes + hashBytes - 1) / hashBytes; }

// `count` iterations for each of `blocks` at `percent` each. The count is
// bounded first, so the product fits: at most 10^9 * 8 * 1 000.
int addIterations(const ASN1_INTEGER* count, std::int64_t blocks, std::int64_t percent, std::int64_t* spent,
                  const char* what) {
  std::int64_t n = 0;
  if (!readCount(count, n)) return refuse(what);
  return addWork(n * blocks * percent, spent, what);
}

// The key and IV lengths that OpenSSL derives for a cipher (its default
// ones); a cipher OpenSSL does not name at the longest there are.
int keyBytes(const EVP_CIPHER* cipher) {
  return cipher == nullptr ? EVP_MAX_KEY_LENGTH : EVP_CIPHER_get_key_length(cipher);
}
int ivBytes(const EVP_CIPHER* cipher) {
  return cipher == nullptr ? EVP_MAX_IV_LENGTH : EVP_CIPHER_get_iv_length(cipher);
}

// RFC 7914's parameters, each bounded before they are multiplied, weighed
// by scrypt's parts.
int addScrypt(const ASN1_TYPE* parameter, std::int64_t* spent) {
  std::unique_ptr<SCRYPT_PARAMS, ScryptParamFree> sp(
      static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), parameter)));
  if (!sp) {
    ERR_clear_error();
    return 0;  // OpenSSL refuses what it cannot read
  }
  std::int64_t n = 0;
  std::int64_t r = 0;
  std::int64_t p = 0;
  if (!readCount(sp->costParameter, n) || !readCount(sp->blockSize, r) || !readCount(sp->parallelizationParameter, p) ||
      n > kZqxP12MaxScryptWork || r > kZqxP12MaxScryptWork || p > kZqxP12MaxScryptWork ||
      n * r > kZqxP12MaxScryptWork || n * r * p > kZqxP12MaxScryptWork) {
    ERR_clear_error();
    ZQX_LOG("scrypt key derivation refused: N * r * p over %lld", static_cast<long long>(kZqxP12MaxScryptWork));
    return ZQX_E_BAD_KEY;
  }
  if (r > kZqxScryptMaxBlockSize) {
    ERR_clear_error();
    ZQX_LOG("scrypt key derivation refused: block size r = %lld over %lld", static_cast<long long>(r),
            static_cast<long long>(kZqxScryptMaxBlockSize));
    return ZQX_E_BAD_KEY;
  }
  return addWork(zqxScryptWork(n, r, p), spent, "scrypt key derivation");
}

// PBKDF2 (RFC 8018 5.2) for the key of `cipher`: HMAC-SHA-1 unless the
// parameters name another PRF.
int addPbkdf2(const ASN1_TYPE* parameter, const X509_ALGOR* cipher, std::int64_t* spent) {
  if (parameter == nullptr) return 0;
  std::unique_ptr<PBKDF2PARAM, Pbkdf2ParamFree> kdf(
      static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), parameter)));
  if (!kdf) {
    ERR_clear_error();
    return 0;
  }
  const int prf = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
  int digest = NID_undef;
  const ZqxKdfWeight* weight = nullptr;
  if (EVP_PBE_find(EVP_PBE_TYPE_PRF, prf, nullptr, &digest, nullptr) == 1) weight = zqxCryptKdfWeight(digest);
  if (weight == nullptr) return refuseUnweighed("PBKDF2 key derivation");
  // OpenSSL derives exactly the cipher's key length (a keyLength that
  // differs is refused before the derivation).
  const int key = keyBytes(cipher != nullptr ? EVP_get_cipherbyobj(cipher->algorithm) : nullptr);
  return addIterations(kdf->iter, blocksOf(key, weight->digestBytes), weight->hmacPercent, spent,
                       "PBKDF2 key derivation");
}

// An OpenSSL object, freed with its own function.
template <class T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
using RsaKey = std::unique_ptr<RSA, Freed<RSA, RSA_free>>;
using DsaParams = std::unique_ptr<DSA, Freed<DSA, DSA_free>>;
using DhParams = std::unique_ptr<DH, Freed<DH, DH_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Freed<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freed<BIGNUM, BN_free>>;

int refuseKey(const char* what, int bits, int most) {
  ERR_clear_error();
  ZQX_LOG("private key refused: %s of %d bits, over %d", what, bits, most);
  return ZQX_E_BAD_KEY;
}

// One number of the key, as OpenSSL read it (unsigned); an absent one
// passes.
int bound(const char* what, const BIGNUM* n, int most) {
  const int bits = n != nullptr ? BN_num_bits(n) : 0;
  return bits > most ? refuseKey(what, bits, most) : 0;
}

// p^2 * x / 2^30 in bits, the exponentiation's units.
std::int64_t powerUnits(int pBits, int xBits) {
  const std::int64_t p = pBits;
  return (p * p * xBits + (1 << 30) - 1) >> 30;
}

// The algorithm's parameters as DER, when they are a SEQUENCE.
bool parameterDer(const X509_ALGOR* algorithm, const unsigned char*& der, long& length) {
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  if (type != V_ASN1_SEQUENCE || value == nullptr) return false;
  const auto* sequence = static_cast<const ASN1_STRING*>(value);
  der = ASN1_STRING_get0_data(sequence);
  length = ASN1_STRING_length(sequence);
  return true;
}

// The private value of a DSA or DH key info, as the decoders read it: an
// INTEGER, unsigned (the decoders refuse a negative one).
Bignum privateValue(const unsigned char* der, int length) {
  Integer x(d2i_ASN1_INTEGER(nullptr, &der, length));
  if (!x || ASN1_STRING_type(x.get()) == V_ASN1_NEG_INTEGER) return nullptr;
  return Bignum(ASN1_INTEGER_to_BN(x.get(), nullptr));
}

// DSA's (p, q, g) with x below q (FIPS 186-4 4.1), PKCS#3 DH's (p, g) and
// X9.42 DH's (p, q, g) with x below p, read by OpenSSL's parameter
// readers (which compute nothing); the exponentiation's units, or a
// refusal. Parameters the readers cannot read count nothing: the decoder
// refuses them too.
int powerKeyUnits(int type, const X509_ALGOR* algorithm, const unsigned char* key, int keyLength,
                  std::int64_t& units) {
  const unsigned char* der = nullptr;
  long length = 0;
  if (!parameterDer(algorithm, der, length)) return 0;
  const BIGNUM* p = nullptr;
  const BIGNUM* q = nullptr;
  const BIGNUM* g = nullptr;
  DsaParams dsa;
  DhParams dh;
  if (type == EVP_PKEY_DSA) {
    dsa.reset(d2i_DSAparams(nullptr, &der, length));
    if (dsa) DSA_get0_pqg(dsa.get(), &p, &q, &g);
  } else {
    dh.reset(type == EVP_PKEY_DHX ? d2i_DHxparams(nullptr, &der, length) : d2i_DHparams(nullptr, &der, length));
    if (dh) DH_get0_pqg(dh.get(), &p, &q, &g);
  }
  if (p == nullptr) return 0;
  const bool isDsa = type == EVP_PKEY_DSA;
  const int pBits = BN_num_bits(p);
  int rc = bound(isDsa ? "DSA prime" : "DH prime", p, kZqxMaxPrimeBits);
  if (rc == 0) rc = bound(isDsa ? "DSA subprime" : "DH subprime", q, isDsa ? kZqxMaxSubprimeBits : pBits);
  if (rc == 0) rc = bound(isDsa ? "DSA generator" : "DH generator", g, pBits);
  if (rc != 0) return rc;
  const int most = isDsa && q != nullptr ? BN_num_bits(q) : pBits;
  const auto x = privateValue(key, keyLength);
  if (rc = bound(isDsa ? "DSA private value" : "DH private value", x.get(), most); rc != 0) return rc;
  units = powerUnits(pBits, x ? BN_num_bits(x.get()) : 0);
  return 0;
}

// RSAPrivateKey (RFC 8017 A.1.2) as OpenSSL's reader gives it: the modulus
// and every number of the private key bounded, since the private operation
// works with each (the CRT's p, q, dP, dQ, qInv; the blinding exponentiates
// with e, which FIPS 186-4 B.3.1 keeps below 2^256).
int rsaBounds(const unsigned char* der, int length) {
  const RsaKey key(d2i_RSAPrivateKey(nullptr, &der, length));
  if (!key) return 0;  // the decoder refuses it too
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  const BIGNUM* d = nullptr;
  const BIGNUM* p = nullptr;
  const BIGNUM* q = nullptr;
  const BIGNUM* dP = nullptr;
  const BIGNUM* dQ = nullptr;
  const BIGNUM* qInv = nullptr;
  RSA_get0_key(key.get(), &n, &e, &d);
  RSA_get0_factors(key.get(), &p, &q);
  RSA_get0_crt_params(key.get(), &dP, &dQ, &qInv);
  const struct {
    const char* what;
    const BIGNUM* number;
    int most;
  } numbers[] = {{"RSA modulus", n, kZqxMaxRsaBits},   {"RSA public exponent", e, kZqxMaxRsaExponentBits},
                 {"RSA private exponent", d, kZqxMaxRsaBits}, {"RSA prime p", p, kZqxMaxRsaBits},
                 {"RSA prime q", q, kZqxMaxRsaBits},   {"RSA exponent dP", dP, kZqxMaxRsaBits},
                 {"RSA exponent dQ", dQ, kZqxMaxRsaBits}, {"RSA coefficient qInv", qInv, kZqxMaxRsaBits}};
  for (const auto& number : numbers)
    if (const int rc = bound(number.what, number.number, number.most); rc != 0) return rc;
  // More primes than two (RFC 8017 A.1.2's otherPrimeInfos): the CRT works
  // with each of them as well.
  if (RSA_get_multi_prime_extra_count(key.get()) > 0) {
    ERR_clear_error();
    ZQX_LOG("private key refused: an RSA key of more than two primes");
    return ZQX_E_BAD_KEY;
  }
  return 0;
}

int checkBags(const STACK_OF(PKCS12_SAFEBAG) * bags, std::int64_t* spent) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    int rc = 0;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        rc = zqxCryptCheckPbeCost(algorithm, spent);
        break;
      }
      case NID_keyBag:
        rc = zqxCryptCheckKeyCost(PKCS12_SAFEBAG_get0_p8inf(bag), spent);
        break;
      case NID_safeContentsBag:
        rc = checkBags(PKCS12_SAFEBAG_get0_safes(bag), spent);
        break;
      default:
        break;
    }
    if (rc != 0) return rc;
  }
  return 0;
}
}  // namespace

int zqxCryptCheckKeyCost(const PKCS8_PRIV_KEY_INFO* key, std::int64_t* spent) {
  if (key == nullptr) return 0;
  const ASN1_OBJECT* oid = nullptr;
  const unsigned char* der = nullptr;
  int length = 0;
  const X509_ALGOR* algorithm = nullptr;
  if (PKCS8_pkey_get0(&oid, &der, &length, &algorithm, key) != 1) return 0;
  // The key type as OpenSSL's decoders take the OID, its aliases included
  // (dsaWithSHA1 is read as a DSA key).
  const int type = EVP_PKEY_type(OBJ_obj2nid(oid));
  std::int64_t units = 0;
  int rc = 0;
  switch (type) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      rc = rsaBounds(der, length);
      break;
    case EVP_PKEY_DSA:
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      rc = powerKeyUnits(type, algorithm, der, length, units);
      break;
    default:
      break;  // named curves and fixed-size keys: their decoding only
  }
  ERR_clear_error();
  if (rc != 0) return rc;
  // units is at most 4096^2 * 4096 / 2^30 = 64.
  return addWork((kZqxKeyDecodeWork + kZqxKeyPowerWork * units) * 100, spent, "private key");
}

int zqxCryptCheckBagsCost(const STACK_OF(PKCS12_SAFEBAG) * bags, std::int64_t* spent) {
  return checkBags(bags, spent);
}

int zqxCryptCheckPbeCost(const X509_ALGOR* algorithm, std::int64_t* spent) {
  if (algorithm == nullptr) return 0;
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  if (type != V_ASN1_SEQUENCE) return 0;
  const auto* parameter = reinterpret_cast<const ASN1_TYPE*>(algorithm->parameter);
  const int nid = OBJ_obj2nid(oid);
  if (nid == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, Pbe2ParamFree> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameter)));
    if (!pbe2 || pbe2->keyfunc == nullptr) {
      ERR_clear_error();
      return 0;  // OpenSSL refuses what it cannot read
    }
    switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
      case NID_id_pbkdf2:
        return addPbkdf2(pbe2->keyfunc->parameter, pbe2->encryption, spent);
      case NID_id_scrypt:
        return addScrypt(pbe2->keyfunc->parameter, spent);
      default:
        ZQX_LOG("PBES2 key derivation function other than PBKDF2 or scrypt refused");
        return ZQX_E_BAD_KEY;
    }
  }
  int cipherNid = NID_undef;
  int digestNid = NID_undef;
  EVP_PBE_KEYGEN* keygen = nullptr;
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipherNid, &digestNid, &keygen) != 1) return 0;
  // PKCS#12's own schemes derive the key and then the IV (RFC 7292 B.2,
  // C); PBES1 takes both from one PBKDF1 digest (RFC 8018 6.1).
  const bool pkcs12 = keygen == PKCS12_PBE_keyivgen;
  if (!pkcs12 && keygen != PKCS5_PBE_keyivgen) return 0;
  std::unique_ptr<PBEPARAM, PbeParamFree> pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameter)));
  if (!pbe) {
    ERR_clear_error();
    return 0;
  }
  const ZqxKdfWeight* weight = zqxCryptKdfWeight(digestNid);
  if (weight == nullptr) return refuseUnweighed("PBE key derivation");
  std::int64_t blocks = 1;
  if (pkcs12) {
    const EVP_CIPHER* cipher = EVP_get_cipherbynid(cipherNid);
    blocks = blocksOf(keyBytes(cipher), weight->digestBytes) + blocksOf(ivBytes(cipher), weight->digestBytes);
  }
  return addIterations(pbe->iter, blocks, weight->hashPercent, spent, "PBE key derivation");
}

int zqxCryptCheckP12Cost(const PKCS12* p12, std::int64_t* spent, int macTries) {
  if (p12 == nullptr) return 0;
  std::int64_t local = 0;
  if (spent == nullptr) spent = &local;
  const X509_ALGOR* macDigest = nullptr;
  const ASN1_INTEGER* macIterations = nullptr;
  PKCS12_get0_mac(nullptr, &macDigest, nullptr, &macIterations, p12);
  if (macDigest != nullptr) {
    // One block: the MAC key is as long as the digest (RFC 7292 B.4).
    const ZqxKdfWeight* weight = zqxCryptKdfWeight(OBJ_obj2nid(macDigest->algorithm));
    if (weight == nullptr) return refuseUnweighed("MAC key derivation");
    if (const int rc = addIterations(macIterations, macTries, weight->hashPercent, spent, "MAC key derivation");
        rc != 0)
      return rc;
  }
  ZqxP12Safes safes(PKCS12_unpack_authsafes(p12));
  if (!safes) {
    ERR_clear_error();
    return 0;  // the unpacking that follows reports it
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    int rc = 0;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data: {
        ZqxP12Bags bags(PKCS12_unpack_p7data(p7));
        if (!bags) ERR_clear_error();
        rc = bags ? checkBags(bags.get(), spent) : 0;
        break;
      }
      case NID_pkcs7_encrypted:
        if (p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr)
          rc = zqxCryptCheckPbeCost(p7->d.encrypted->enc_data->algorithm, spent);
        break;
      default:
        break;
    }
    if (rc != 0) return rc;
  }
  return 0;
}
