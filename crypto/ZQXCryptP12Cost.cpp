/*
 * Refuses a PKCS#12 file when any password-based derivation it names carries an iteration count
 * above kZqxP12MaxIterations, before any key is derived from the password. zqxCryptCheckP12Cost
 * checks the MAC count first, then unpacks the authenticated safes on its own. For a plain safe,
 * checkBags walks the bags, recursing into nested safes, and passes each shrouded key's algorithm
 * to zqxCryptCheckPbeCost. For an encrypted safe only the safe's own encryption algorithm is
 * checked. Each check answers 0 or ZQX_E_BAD_KEY, and parameters that cannot be parsed are let
 * through.
 */
#include "crypto/ZQXCryptP12Cost.h"

#include <memory>

#include <openssl/asn1t.h>
#include <openssl/err.h>

#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptP12Stacks.h"
#include "crypto/ZQXCryptTypes.h"

namespace {
constexpr const char* kZqxSource = "ZQXCrypt";

// These deleters let unique_ptr free each decoded parameter structure on every return path of
// zqxCryptCheckPbeCost.
struct PbeParamFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
struct Pbe2ParamFree {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2ParamFree {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};

// A count that does not fit in 64 bits is over the limit too.
int checkCount(const ASN1_INTEGER* count, const char* what) {
  if (count == nullptr) return 0;  // absent: 1
  std::int64_t n = 0;
  // ASN1_INTEGER_get_int64 fails for a value that does not fit in int64_t, and that failure is
  // treated like a count over the limit; the queued error is then cleared.
  if (ASN1_INTEGER_get_int64(&n, count) != 1 || n > kZqxP12MaxIterations) {
    ERR_clear_error();
    ZQX_LOG("%s iteration count over %lld refused", what, static_cast<long long>(kZqxP12MaxIterations));
    return ZQX_E_BAD_KEY;
  }
  return 0;
}

// Key bags and certificate bags involve no derivation, so only shrouded keys and nested safes are
// examined; the first nonzero result stops the walk.
int checkBags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    int rc = 0;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        rc = zqxCryptCheckPbeCost(algorithm);
        break;
      }
      case NID_safeContentsBag:
        rc = checkBags(PKCS12_SAFEBAG_get0_safes(bag));
        break;
      default:
        break;
    }
    if (rc != 0) return rc;
  }
  return 0;
}
}  // namespace

int zqxCryptCheckPbeCost(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return 0;
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  // A parameter that is not a SEQUENCE cannot hold a PBEPARAM or PBE2PARAM, so there is no count
  // to read.
  if (type != V_ASN1_SEQUENCE) return 0;
  const auto* parameter = reinterpret_cast<const ASN1_TYPE*>(algorithm->parameter);
  const int nid = OBJ_obj2nid(oid);
  // Under PBES2 the count sits two levels deep: inside the PBKDF2 parameters of the
  // keyDerivationFunc in PBE2PARAM.
  if (nid == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, Pbe2ParamFree> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameter)));
    if (!pbe2 || pbe2->keyfunc == nullptr || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 ||
        pbe2->keyfunc->parameter == nullptr) {
      ERR_clear_error();
      return 0;  // OpenSSL refuses what it cannot read
    }
    std::unique_ptr<PBKDF2PARAM, Pbkdf2ParamFree> kdf(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!kdf) {
      ERR_clear_error();
      return 0;
    }
    return checkCount(kdf->iter, "PBKDF2");
  }
  // Any other OID is checked only when OpenSSL's table lists it as an outer PBE, whose parameters
  // are PBEPARAM with salt and iteration count; ciphers that are not password-based return 0 here.
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) return 0;
  std::unique_ptr<PBEPARAM, PbeParamFree> pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameter)));
  if (!pbe) {
    ERR_clear_error();
    return 0;
  }
  return checkCount(pbe->iter, "PBE");
}

int zqxCryptCheckP12Cost(const PKCS12* p12) {
  if (p12 == nullptr) return 0;
  const ASN1_INTEGER* macIterations = nullptr;
  // A file without MacData yields a null count, and checkCount accepts that.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
  if (const int rc = checkCount(macIterations, "MAC"); rc != 0) return rc;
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
        rc = bags ? checkBags(bags.get()) : 0;
        break;
      }
      case NID_pkcs7_encrypted:
        // The bags of an encrypted safe cannot be read before the password is applied, so this
        // loop never reaches their shrouded keys.
        if (p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr)
          rc = zqxCryptCheckPbeCost(p7->d.encrypted->enc_data->algorithm);
        break;
      default:
        break;
    }
    if (rc != 0) return rc;
  }
  return 0;
}
