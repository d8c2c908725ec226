// The store's own pieces on OpenSSL: adding certificates and CRLs and the
// two final chain walks that X509_verify_cert calls once it has built a
// chain.

#include <cstring>
#include <ctime>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptCrlIndex.h"
#include "crypto/ZQXCryptCrlIssuer.h"
#include "crypto/ZQXCryptCrlStatus.h"
#include "crypto/ZQXCryptStore.h"

namespace {

// Per-certificate mark of a signature that has been checked: the SHA-1 of the
// issuer key that verified it. Only the signature result is cached; validity
// times are compared on every walk.
constexpr unsigned kMarkLen = SHA_DIGEST_LENGTH;

void freeMark(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { OPENSSL_free(ptr); }

int markIndex() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] { index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, freeMark); });
  return index;
}

bool issuerKeyDigest(X509* issuer, unsigned char out[kMarkLen]) {
  unsigned int len = 0;
  return X509_pubkey_digest(issuer, EVP_sha1(), out, &len) == 1 && len == kMarkLen;
}

bool hasMark(X509* subject, const unsigned char key[kMarkLen]) {
  int idx = markIndex();
  if (idx < 0) return false;
  auto* mark = static_cast<unsigned char*>(X509_get_ex_data(subject, idx));
  return mark != nullptr && std::memcmp(mark, key, kMarkLen) == 0;
}

void setMark(X509* subject, const unsigned char key[kMarkLen]) {
  int idx = markIndex();
  if (idx < 0) return;
  auto* mark = static_cast<unsigned char*>(OPENSSL_malloc(kMarkLen));
  if (mark == nullptr) return;
  std::memcpy(mark, key, kMarkLen);
  OPENSSL_free(X509_get_ex_data(subject, idx));
  if (X509_set_ex_data(subject, idx, mark) != 1) OPENSSL_free(mark);
}

// Reports error e on certificate x; answers what the callback says (0 ends
// the walk).
int report(X509_STORE_CTX* ctx, X509_STORE_CTX_verify_cb cb, int e, X509* x) {
  X509_STORE_CTX_set_error(ctx, e);
  X509_STORE_CTX_set_current_cert(ctx, x);
  return cb(0, ctx);
}

int walkChain(X509_STORE_CTX* ctx, bool withCrl) {
  X509_STORE_CTX_verify_cb cb = X509_STORE_CTX_get_verify_cb(ctx);
  if (cb == nullptr) cb = zqx_verify_cb;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  int n = chain != nullptr ? sk_X509_num(chain) : 0;
  if (n <= 0) return 0;
  int depth = n - 1;
  X509_STORE_CTX_set_error_depth(ctx, depth);
  X509* issuer = sk_X509_value(chain, depth);
  X509* subject = nullptr;

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  bool useCheckTime = (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) != 0;
  // Times carry their zone offsets; CRL times are always compared with now.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const int64_t checkTime = useCheckTime ? static_cast<int64_t>(X509_VERIFY_PARAM_get_time(param)) : now;

  auto checkIssued = X509_STORE_CTX_get_check_issued(ctx);
  if (checkIssued(ctx, issuer, issuer)) {
    subject = issuer;
  } else {
    if (n <= 1) return report(ctx, cb, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, issuer);
    depth = n - 2;
    subject = sk_X509_value(chain, depth);
  }

  while (depth >= 0) {
    X509_STORE_CTX_set_error_depth(ctx, depth);
    unsigned char issuerKey[kMarkLen];
    bool haveKey = issuerKeyDigest(issuer, issuerKey);
    if (!haveKey || !hasMark(subject, issuerKey)) {
      EVP_PKEY* pkey = X509_get0_pubkey(issuer);
      bool signatureOk = false;
      if (pkey == nullptr) {
        if (!report(ctx, cb, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, issuer)) return 0;
      } else if (X509_verify(subject, pkey) <= 0) {
        if (!report(ctx, cb, X509_V_ERR_CERT_SIGNATURE_FAILURE, subject)) return 0;
      } else {
        signatureOk = true;
      }
      if (signatureOk && haveKey) setMark(subject, issuerKey);
    }
    // Validity is checked on every walk, whatever the mark says.
    int c = zqxCryptCmpTime(X509_get0_notBefore(subject), checkTime);
    if (c == 0) {
      if (!report(ctx, cb, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, subject)) return 0;
    } else if (c > 0) {
      if (!report(ctx, cb, X509_V_ERR_CERT_NOT_YET_VALID, subject)) return 0;
    }
    c = zqxCryptCmpTime(X509_get0_notAfter(subject), checkTime);
    if (c == 0) {
      if (!report(ctx, cb, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, subject)) return 0;
    } else if (c < 0) {
      if (!report(ctx, cb, X509_V_ERR_CERT_HAS_EXPIRED, subject)) return 0;
    }

    if (withCrl) {
      // The self-signed top above the certificate verified is the trust
      // anchor: a list that does not answer for it decides nothing about it.
      const bool anchor = subject == issuer && depth > 0;
      ZqxCrlCheck check{ctx, subject, issuer, sk_X509_value(chain, n - 1), now, useCheckTime, checkTime,
                        [&](int e) { return report(ctx, cb, e, subject) != 0; }};
      int code = 0;
      switch (zqxCryptCrlStatus(check, &code)) {
        case ZqxCrlVerdict::kStopped: return 0;
        case ZqxCrlVerdict::kRevoked:
          if (!report(ctx, cb, code, subject)) return 0;
          break;
        case ZqxCrlVerdict::kUndetermined:
          // Lists that cannot be read for what they say, or that do not
          // answer for every reason, leave the status unknown at any level.
          if (!anchor && !report(ctx, cb, X509_V_ERR_UNABLE_TO_GET_CRL, subject)) return 0;
          break;
        case ZqxCrlVerdict::kNoList:
          // Above the certificate verified a missing CRL is no error.
          if (depth == 0 && !report(ctx, cb, X509_V_ERR_UNABLE_TO_GET_CRL, subject)) return 0;
          break;
        case ZqxCrlVerdict::kUnrevoked: break;
      }
    }

    X509_STORE_CTX_set_current_cert(ctx, subject);
    if (!cb(1, ctx)) return 0;
    --depth;
    if (depth < 0) break;
    issuer = subject;
    subject = sk_X509_value(chain, depth);
  }
  return 1;
}

bool sameKind(X509_OBJECT* a, X509_OBJECT* b) { return X509_OBJECT_get_type(a) == X509_OBJECT_get_type(b); }

const X509_NAME* objectName(X509_OBJECT* obj) {
  switch (X509_OBJECT_get_type(obj)) {
    case X509_LU_X509: return X509_get_subject_name(X509_OBJECT_get0_X509(obj));
    case X509_LU_CRL: return X509_CRL_get_issuer(X509_OBJECT_get0_X509_CRL(obj));
    default: return nullptr;
  }
}

}  // namespace

int zqx_verify_cb(int ok, X509_STORE_CTX*) { return ok; }

int zqx_internal_verify(X509_STORE_CTX* ctx) { return walkChain(ctx, false); }

int zqx_internal_verify_crl(X509_STORE_CTX* ctx) { return walkChain(ctx, true); }

X509_OBJECT* zqx_X509_OBJECT_retrieve_match(STACK_OF(X509_OBJECT) * list, X509_OBJECT* entry) {
  const X509_NAME* name = objectName(entry);
  if (list == nullptr || name == nullptr) return nullptr;
  int idx = X509_OBJECT_idx_by_subject(list, X509_OBJECT_get_type(entry), const_cast<X509_NAME*>(name));
  if (idx < 0) return nullptr;
  for (int i = idx; i < sk_X509_OBJECT_num(list); ++i) {
    X509_OBJECT* obj = sk_X509_OBJECT_value(list, i);
    if (!sameKind(obj, entry)) continue;
    if (X509_OBJECT_get_type(obj) == X509_LU_X509) {
      if (X509_cmp(X509_OBJECT_get0_X509(obj), X509_OBJECT_get0_X509(entry)) == 0) return obj;
    } else if (zqx_crl_cmp(X509_OBJECT_get0_X509_CRL(obj), X509_OBJECT_get0_X509_CRL(entry)) == 0) {
      return obj;
    }
  }
  return nullptr;
}

int zqx_X509_STORE_add_cert(X509_STORE* store, X509* cert) {
  if (store == nullptr || cert == nullptr) return 0;
  X509_OBJECT* obj = X509_OBJECT_new();
  if (obj == nullptr || X509_OBJECT_set1_X509(obj, cert) != 1) {
    X509_OBJECT_free(obj);
    ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  int added = 0;
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* list = X509_STORE_get0_objects(store);
  if (zqx_X509_OBJECT_retrieve_match(list, obj) != nullptr) {
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  } else if (sk_X509_OBJECT_push(list, obj) > 0) {
    added = 1;
    obj = nullptr;
  } else {
    ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
  }
  X509_STORE_unlock(store);
  X509_OBJECT_free(obj);
  return added;
}

int zqx_X509_STORE_add_crl(X509_STORE* store, X509_CRL* crl) {
  if (store == nullptr || crl == nullptr) return 0;
  // A newer CRL of the same identity (and, for lists that name no key, the
  // same signer) replaces the older one; a CRL that is not newer than the
  // one held is dropped, so that an older list cannot take a revocation
  // back.
  if (!zqxCryptCrlIndexAdd(store, crl, zqxCryptCrlSignerKey(store, crl))) {
    ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

int zqxCryptMapVerifyError(int error, int removeFromCrl) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return 5015;
    case X509_V_ERR_UNABLE_TO_GET_CRL: return 5032;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return 5016;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: return 5012;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return 5011;
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD: return 5031;
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD: return 5030;
    case X509_V_ERR_CERT_REVOKED:
    case kZqxVerifyRevokedBase: return 5020;
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED: return 5014;
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: return 5017;
    case kZqxVerifyRevokedBase + 8: return removeFromCrl;
    default: break;
  }
  if (error >= kZqxVerifyRevokedBase + 1 && error <= kZqxVerifyRevokedBase + 6)
    return 5020 + (error - kZqxVerifyRevokedBase);
  return 5001;
}
