// A CRL's issuer and a certificate's entry on a CRL: the issuer is found by
// name and authority key identifier (RFC 5280 section 5.2.1), or by name and
// signature where the list names no key; entries by serial number and, on
// an indirect list, certificate issuer (section 5.3.3).

#include "crypto/ZQXCryptCrlIssuer.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "crypto/ZQXCryptCrlIdentity.h"
#include "crypto/ZQXCryptCrlIndex.h"
#include "crypto/ZQXCryptCrlScope.h"

namespace {


// Looks a name up through the store context; answers 1 with a new reference
// in out, 0 not found, -1 on a lookup error.
int lookUp(X509_STORE_CTX* ctx, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT** out) {
  X509_OBJECT* obj = X509_OBJECT_new();
  if (obj == nullptr) {
    ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  int r = X509_STORE_CTX_get_by_subject(ctx, type, const_cast<X509_NAME*>(name), obj);
  if (r <= 0) {
    X509_OBJECT_free(obj);
    if (r < 0) {
      ERR_raise(ERR_LIB_X509, X509_R_SHOULD_RETRY);
      return -1;
    }
    return 0;
  }
  *out = obj;
  return 1;
}

}  // namespace

int zqx_check_crl_issuer(X509_CRL* crl, X509* cert, int checkName) {
  if (checkName && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(cert)) != 0) return -1;
  if (X509_CRL_get_version(crl) <= 0) return 0;
  X509_check_purpose(cert, -1, 0);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  if (ski == nullptr) return 0;
  // The authority key identifier is what a conforming CA should write
  // (RFC 5280 section 5.2.1), not a condition for using the list: without
  // one the name decides here and the signature where the key matters.
  const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
  const AUTHORITY_KEYID* akid = id->akid;
  if (akid == nullptr) return 0;
  if (akid->keyid != nullptr && ASN1_OCTET_STRING_cmp(akid->keyid, ski) != 0) return -1;
  if (akid->serial != nullptr && ASN1_INTEGER_cmp(akid->serial, X509_get0_serialNumber(cert)) != 0) return -1;
  for (int i = 0; akid->issuer != nullptr && i < sk_GENERAL_NAME_num(akid->issuer); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(akid->issuer, i);
    if (gn->type != GEN_DIRNAME) continue;
    X509_NAME* dn = gn->d.directoryName;
    return dn != nullptr && X509_NAME_entry_count(dn) > 0 && X509_NAME_cmp(dn, X509_get_issuer_name(cert)) != 0 ? -1
                                                                                                                : 0;
  }
  return 0;
}

bool zqxCryptCrlFromKey(X509_CRL* crl, X509* cert) {
  if (zqx_check_crl_issuer(crl, cert, 0) != 0) return false;
  const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
  const AUTHORITY_KEYID* akid = id->akid;
  if (akid != nullptr && akid->keyid != nullptr) return true;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  return key != nullptr && X509_CRL_verify(crl, key) > 0;
}

bool zqxCryptMaySignCrls(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_CRL_SIGN) != 0;
}

std::string zqxCryptCrlSignerKey(X509_STORE* store, X509_CRL* crl) {
  const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
  const AUTHORITY_KEYID* akid = id->akid;
  if (akid != nullptr && akid->keyid != nullptr) return {};
  using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
  StoreCtxPtr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509* issuer = nullptr;
  if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr) != 1 ||
      zqx_get_crl_issuer(&issuer, ctx.get(), crl) != 1)
    return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = X509_pubkey_digest(issuer, EVP_sha1(), digest, &length) == 1;
  X509_free(issuer);
  return ok ? std::string(reinterpret_cast<const char*>(digest), length) : std::string();
}

int zqx_get_crl_issuer(X509** issuer, X509_STORE_CTX* ctx, X509_CRL* crl) {
  const X509_NAME* name = X509_CRL_get_issuer(crl);
  X509_OBJECT* found = nullptr;
  int r = lookUp(ctx, X509_LU_X509, name, &found);
  if (r <= 0) return r;
  X509* first = X509_OBJECT_get0_X509(found);
  if (zqxCryptCrlFromKey(crl, first)) {
    X509_up_ref(first);
    *issuer = first;
    X509_OBJECT_free(found);
    return 1;
  }
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  STACK_OF(X509)* holders = zqxCryptCrlKeyHolders(store, crl);
  int result = 0;
  if (sk_X509_num(holders) > 0) {
    *issuer = sk_X509_shift(holders);
    result = 1;
  }
  sk_X509_pop_free(holders, X509_free);
  // No certificate of the name has the list's key: the first one stands in
  // while the store holds no CRL yet (its signature check then decides);
  // once it holds one, such a list has no issuer.
  if (result == 0 && zqxCryptCrlIndexCount(store) == 0) {
    X509_up_ref(first);
    *issuer = first;
    result = 1;
  }
  X509_OBJECT_free(found);
  return result;
}

STACK_OF(X509) * zqxCryptCrlKeyHolders(X509_STORE* store, X509_CRL* crl) {
  STACK_OF(X509)* holders = sk_X509_new_null();
  if (holders == nullptr) return nullptr;
  const X509_NAME* name = X509_CRL_get_issuer(crl);
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* list = X509_STORE_get0_objects(store);
  // The store's certificates are sorted by subject: those of the name
  // follow the first one in a run.
  int idx = X509_OBJECT_idx_by_subject(list, X509_LU_X509, const_cast<X509_NAME*>(name));
  // Where the list names its key, a certificate with another key
  // identifier is passed by that alone.
  const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
  const ASN1_OCTET_STRING* keyId = id->akid != nullptr ? id->akid->keyid : nullptr;
  for (int i = idx < 0 ? sk_X509_OBJECT_num(list) : idx; i < sk_X509_OBJECT_num(list); ++i) {
    X509_OBJECT* obj = sk_X509_OBJECT_value(list, i);
    X509* candidate = X509_OBJECT_get0_X509(obj);
    if (X509_OBJECT_get_type(obj) != X509_LU_X509 || X509_NAME_cmp(X509_get_subject_name(candidate), name) != 0)
      break;
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(candidate);
    if (keyId != nullptr && ski != nullptr && ASN1_OCTET_STRING_cmp(keyId, ski) != 0) continue;
    if (!zqxCryptCrlFromKey(crl, candidate)) continue;
    if (sk_X509_push(holders, candidate) <= 0) break;
    X509_up_ref(candidate);
  }
  X509_STORE_unlock(store);
  return holders;
}

int zqx_get_crl(X509_CRL** crl, X509_STORE_CTX* ctx, X509* issuer) {
  STACK_OF(X509_CRL)* family = zqxCryptCrlIndexFind(X509_STORE_CTX_get0_store(ctx), X509_get_subject_name(issuer));
  int result = 0;
  for (int i = 0; i < sk_X509_CRL_num(family) && result == 0; ++i) {
    X509_CRL* candidate = sk_X509_CRL_value(family, i);
    if (zqx_check_crl_issuer(candidate, issuer, 0) != 0) continue;
    X509_CRL_up_ref(candidate);
    *crl = candidate;
    result = 1;
  }
  sk_X509_CRL_pop_free(family, X509_CRL_free);
  return result;
}

int zqx_check_revoked(X509_CRL* crl, X509* cert, ASN1_TIME** revocationDate) {
  X509_REVOKED* entry = zqxCryptCrlEntryFor(crl, cert);
  if (entry == nullptr) return 0;
  if (revocationDate != nullptr) {
    ASN1_TIME_free(*revocationDate);
    *revocationDate = ASN1_STRING_dup(X509_REVOKED_get0_revocationDate(entry));
  }
  auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
  if (reason == nullptr) return X509_V_ERR_CERT_REVOKED;
  long code = ASN1_ENUMERATED_get(reason);
  ASN1_ENUMERATED_free(reason);
  if ((code >= 0 && code <= 6) || code == 8) return kZqxVerifyRevokedBase + static_cast<int>(code);
  return X509_V_ERR_CERT_REVOKED;
}
