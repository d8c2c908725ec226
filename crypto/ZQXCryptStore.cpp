// Certificate store handles: loading from PEM text, adding certificates and
// CRLs, chain verification with one of the two walks, and issuer lookups.

#include "crypto/ZQXCryptStore.h"

#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCrlIdentity.h"
#include "crypto/ZQXCryptCrlIndex.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt";

constexpr char kCertLabel[] = "CERTIFICATE";
constexpr char kCrlLabel[] = "X509 CRL";

struct StoreCtx {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ~StoreCtx() { X509_STORE_CTX_free(ctx); }
  bool init(X509_STORE* store, X509* cert) { return ctx != nullptr && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1; }
};

// What the next block of a label in a store's text gave.
enum class Block { Object, SetAside, None };

// Reads the next PEM block with the label (text outside the label's blocks
// is passed over). A block set aside is one that cannot be read, or whose
// bytes are not one object of the label; *obj then holds the object where
// the bytes begin with one, for its name.
template <typename T>
Block readBlock(const char** cursor, const char* end, const char* label, T* (*d2i)(T**, const unsigned char**, long),
                T** obj) {
  *obj = nullptr;
  unsigned char* der = nullptr;
  int len = 0;
  const int rc = zqxCryptReadPEMBlock(cursor, end, label, &der, &len);
  if (rc < 0) return Block::None;
  if (rc != 0) return Block::SetAside;
  const unsigned char* p = der;
  *obj = d2i(nullptr, &p, len);
  const bool whole = p == der + len;
  ZQXCrypt_Free(der);
  return *obj != nullptr && whole ? Block::Object : Block::SetAside;
}

// Checks a CRL against its issuer from the store: 0, 5401, 5001 or 5034.
int checkCrl(X509_STORE* store, X509_CRL* crl, bool logModulus) {
  StoreCtx sc;
  if (!sc.init(store, nullptr)) return ZQX_E_NO_MEMORY;
  X509* issuer = nullptr;
  if (zqx_get_crl_issuer(&issuer, sc.ctx, crl) != 1 || issuer == nullptr) return ZQX_E_CRL_ISSUER_MISSING;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  int rc = 0;
  if (key == nullptr) {
    rc = ZQX_E_OPENSSL;
  } else if (X509_CRL_verify(crl, key) <= 0) {
    rc = ZQX_E_CRL_SIGNATURE;
    if (logModulus) {
      std::string modulus = "(no RSA key)";
      BIGNUM* n = nullptr;
      if (EVP_PKEY_get_bn_param(key, "n", &n) == 1) {
        if (char* hex = BN_bn2hex(n)) {
          modulus = hex;
          OPENSSL_free(hex);
        }
      }
      BN_free(n);
      ZQX_LOG("CRL verify failed, N of public key = %s", modulus.c_str());
    }
  }
  X509_free(issuer);
  return rc;
}

// Every certificate block of the text enters the store; one that cannot be
// read is set aside alone, with a log line. The text is refused only when
// no certificate enters.
int loadCerts(X509_STORE* store, const char* text) {
  const char* cursor = text;
  const char* end = text + std::strlen(text);
  int count = 0;
  for (;;) {
    X509* cert = nullptr;
    const Block got = readBlock<X509>(&cursor, end, kCertLabel, d2i_X509, &cert);
    if (got == Block::None) break;
    if (got == Block::Object) {
      X509_STORE_add_cert(store, cert);  // a certificate already there is skipped
      ++count;
    } else {
      ZQX_LOG("certificate block set aside: it cannot be read as one certificate");
    }
    X509_free(cert);
  }
  return count > 0 ? 0 : ZQX_E_BAD_CERT;
}

// How the log names a list: its issuer and CRL number.
std::string listName(X509_CRL* crl) {
  std::string name = "(unreadable name)";
  if (char* line = X509_NAME_oneline(X509_CRL_get_issuer(crl), nullptr, 0)) {
    name = line;
    OPENSSL_free(line);
  }
  const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
  return name + (id->number != nullptr ? " number " + std::to_string(ASN1_INTEGER_get(id->number)) : " without number");
}

// Every list of the text that can be used enters the store. One that
// cannot (no issuer among the store's certificates, a key that cannot be
// read, a signature that does not verify, a block that cannot be read or
// does not hold one list) is set aside with a log line naming it, and the
// rest of the text is used; the text is refused, with the first such
// list's code, only when none of its lists can be used. The store
// remembers each list it set aside: a certificate of that issuer has a
// list, one that cannot answer, and its status stays unknown unless
// another list answers for it. A block whose issuer cannot be read may be
// any issuer's list.
int loadCrls(X509_STORE* store, const char* text) {
  const char* cursor = text;
  const char* end = text + std::strlen(text);
  int count = 0;
  int firstRefusal = 0;
  bool remembered = true;
  for (;;) {
    X509_CRL* crl = nullptr;
    const Block got = readBlock<X509_CRL>(&cursor, end, kCrlLabel, d2i_X509_CRL, &crl);
    if (got == Block::None) break;
    if (got == Block::SetAside) {
      if (crl != nullptr) {
        ZQX_LOG("CRL of %s set aside: its block holds more than the list", listName(crl).c_str());
      } else {
        ZQX_LOG("CRL block set aside: it cannot be read, so any issuer's certificates may be its");
      }
      remembered = zqxCryptCrlIndexSetAside(store, crl) && remembered;
      X509_CRL_free(crl);
      continue;
    }
    const int rc = checkCrl(store, crl, false);
    if (rc == 0 && zqx_X509_STORE_add_crl(store, crl) != 1) {
      X509_CRL_free(crl);
      return ZQX_E_NO_MEMORY;
    }
    if (rc != 0) {
      ZQX_LOG("CRL of %s set aside (%d): %s", listName(crl).c_str(), rc,
              rc == ZQX_E_CRL_ISSUER_MISSING ? "no certificate of the store issued it"
              : rc == ZQX_E_CRL_SIGNATURE    ? "its signature does not verify"
                                             : "its issuer's key cannot be read");
      remembered = zqxCryptCrlIndexSetAside(store, crl) && remembered;
      if (firstRefusal == 0) firstRefusal = rc;
    } else {
      // Kept, so that its issuer's status stays unknown, but never read.
      if (!zqxCryptCrlIdentity(crl)->readable)
        ZQX_LOG("CRL of %s carries a critical extension the check does not follow: it answers for nothing",
                listName(crl).c_str());
      ++count;
    }
    X509_CRL_free(crl);
  }
  if (!remembered) return ZQX_E_NO_MEMORY;
  if (count > 0) return 0;
  return firstRefusal != 0 ? firstRefusal : ZQX_E_BAD_CRL;
}

}  // namespace

extern "C" int ZQXCrypt_LoadStore(ZQXCryptHandle** phStore, const char* certText, const char* crlText) {
  if (phStore == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  *phStore = nullptr;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return ZQX_E_NO_MEMORY;
  X509_STORE_set_verify(store, zqx_internal_verify_crl);
  int rc = 0;
  if (certText != nullptr && *certText != '\0') rc = loadCerts(store, certText);
  if (rc == 0 && crlText != nullptr && *crlText != '\0') rc = loadCrls(store, crlText);
  if (rc == 0) rc = zqxCryptCreateHandle(phStore, ZQX_TYPE_STORE, store, nullptr, nullptr);
  if (rc != 0) {
    X509_STORE_free(store);
    *phStore = nullptr;
  }
  return rc;
}

extern "C" int ZQXCrypt_AddCertToStore(ZQXCryptHandle* hStore, ZQXCryptHandle* hCert) {
  ZQX_CHECK_HANDLE(hStore, ZQX_TYPE_STORE, "hStore");
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  auto* cert = static_cast<X509*>(hCert->object);
  zqx_X509_STORE_add_cert(static_cast<X509_STORE*>(hStore->object), cert);
  // The store holds its own reference; the handle gives the certificate up.
  X509_free(cert);
  hCert->object = nullptr;
  return 0;
}

extern "C" int ZQXCrypt_AddCRLToStore(ZQXCryptHandle* hStore, ZQXCryptHandle* hCRL) {
  ZQX_CHECK_HANDLE(hStore, ZQX_TYPE_STORE, "hStore");
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  auto* store = static_cast<X509_STORE*>(hStore->object);
  auto* crl = static_cast<X509_CRL*>(hCRL->object);
  int rc = checkCrl(store, crl, true);
  if (rc != 0) return rc;
  if (zqx_X509_STORE_add_crl(store, crl) != 1) return ZQX_E_NO_MEMORY;
  X509_CRL_free(crl);
  hCRL->object = nullptr;
  return 0;
}

extern "C" int ZQXCrypt_VerifyCertChain(ZQXCryptHandle* hCert, ZQXCryptHandle* hStore, uint32_t flags,
                                        int32_t checkTime) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  ZQX_CHECK_HANDLE(hStore, ZQX_TYPE_STORE, "hStore");
  zqxCryptEnsureInit();
  auto* store = static_cast<X509_STORE*>(hStore->object);
  X509_STORE_set_verify(store, (flags & 0x2) != 0 ? zqx_internal_verify_crl : zqx_internal_verify);
  StoreCtx sc;
  if (!sc.init(store, static_cast<X509*>(hCert->object))) return ZQX_E_NO_MEMORY;
  if (checkTime > 0) X509_STORE_CTX_set_time(sc.ctx, 0, static_cast<time_t>(checkTime));
  if (X509_verify_cert(sc.ctx) > 0) return 0;
  return zqxCryptMapVerifyError(X509_STORE_CTX_get_error(sc.ctx), ZQX_E_REVOKED_REMOVE);
}

extern "C" int ZQXCrypt_GetCertIssuer(ZQXCryptHandle* hSubject, ZQXCryptHandle* hStore,
                                      ZQXCryptHandle** phIssuer) {
  ZQX_CHECK_HANDLE(hSubject, ZQX_TYPE_CERT, "hSubject");
  ZQX_CHECK_HANDLE(hStore, ZQX_TYPE_STORE, "hStore");
  if (phIssuer == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  auto* subject = static_cast<X509*>(hSubject->object);
  StoreCtx sc;
  if (!sc.init(static_cast<X509_STORE*>(hStore->object), subject)) return ZQX_E_NO_MEMORY;
  X509* issuer = nullptr;
  if (X509_STORE_CTX_get_get_issuer(sc.ctx)(&issuer, sc.ctx, subject) != 1 || issuer == nullptr)
    return ZQX_E_ISSUER_NOT_FOUND;
  int rc = zqxCryptCreateHandle(phIssuer, ZQX_TYPE_CERT, issuer, zqxCryptCertMethod(), nullptr);
  if (rc != 0) X509_free(issuer);
  return rc;
}

int zqxCryptBuildCertChain(X509_STORE* store, X509* cert, uint32_t flags, STACK_OF(X509) * *chain, int* count) {
  if (chain == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(X509)* list = sk_X509_new_null();
  if (list == nullptr) return ZQX_E_NO_MEMORY;
  StoreCtx sc;
  if (!sc.init(store, cert) || X509_up_ref(cert) != 1 || sk_X509_push(list, cert) <= 0) {
    sk_X509_pop_free(list, X509_free);
    return ZQX_E_NO_MEMORY;
  }
  auto getIssuer = X509_STORE_CTX_get_get_issuer(sc.ctx);
  auto checkIssued = X509_STORE_CTX_get_check_issued(sc.ctx);
  bool complete = checkIssued(sc.ctx, cert, cert) != 0;
  // The walk is bounded: a certificate met again (issuers that certify each
  // other) or too many links leave the chain incomplete.
  while (!complete && sk_X509_num(list) < kZqxMaxChainLinks) {
    X509* last = sk_X509_value(list, sk_X509_num(list) - 1);
    X509* issuer = nullptr;
    if (getIssuer(&issuer, sc.ctx, last) != 1 || issuer == nullptr) break;
    bool repeat = false;
    for (int i = 0; i < sk_X509_num(list); ++i) repeat = repeat || X509_cmp(sk_X509_value(list, i), issuer) == 0;
    if (repeat || sk_X509_push(list, issuer) <= 0) {
      X509_free(issuer);
      break;
    }
    complete = checkIssued(sc.ctx, issuer, issuer) != 0;
  }
  if (!complete && (flags & 0x200) != 0) {
    sk_X509_pop_free(list, X509_free);
    return 0;
  }
  *chain = list;
  if (count != nullptr) *count = sk_X509_num(list);
  return 0;
}
