// A store set built from the certificates that a named provider's key
// containers hold with their keys (a card's CSP, or the token provider).
#include <cstring>
#include <string>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/core/Utf16.h"
#include "support/ZQLog.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"

using namespace brix::capi;

namespace {

// Name of the container that is made when the provider will not give a verification context
// without one.
constexpr char kTemporaryContainer[] = "zqMemContainer";
// The bit in `options` that skips each container's AT_SIGNATURE key, so only exchange-key
// certificates are read.
constexpr DWORD kLeaveOutSignatureKeys = 0x20;
constexpr DWORD kMaxContainerName = 260;
// Size of the buffer for one DER certificate read from a key.
constexpr DWORD kMaxCertificate = 4096;
constexpr DWORD kInvalidCardHandle = 0x80100003;  // SCARD_E_INVALID_HANDLE

// Maps an acquisition error to the library's codes: a blocked PIN to 5072, a cancelled prompt to
// 5070, and anything else to 5203.
int acquireFailure(DWORD e) {
  if (e == SCARD_W_CHV_BLOCKED) return 5072;
  if (e == ERROR_CANCELLED) return 5070;
  return 5203;
}

// The provider's verification context; `temporary` tells that the
// temporary container was made for it (and must go again).
int acquireProvider(const char* provider, HCRYPTPROV* prov, bool* temporary) {
  *temporary = false;
  // A verification context needs no container; a provider that refuses it with NTE_BAD_KEYSET gets
  // the temporary container instead.
  if (CryptAcquireContextA(prov, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
  DWORD e = GetLastError();
  if (e == NTE_BAD_KEYSET) {
    if (CryptAcquireContextA(prov, kTemporaryContainer, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
      *temporary = true;
      return 0;
    }
    e = GetLastError();
    // A temporary container left behind is opened instead, and `temporary` stays false then, so
    // this call does not delete it.
    if (e == NTE_EXISTS && CryptAcquireContextA(prov, kTemporaryContainer, provider, PROV_RSA_FULL, 0)) return 0;
    // When that open fails, its own error replaces NTE_EXISTS, so the mapping below reports the
    // open's error.
    if (e == NTE_EXISTS) e = GetLastError();
  } else if (e == NTE_KEYSET_NOT_DEF) {
    // NTE_KEYSET_NOT_DEF gets one more try of the same verification request.
    if (CryptAcquireContextA(prov, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
    ZQXCAPI_LOG_LASTERROR("CryptAcquireContextA");
    return 5203;
  }
  ZQXCAPI_LOG_CALL("CryptAcquireContextA", e);
  return acquireFailure(e);
}

// Opens a named container, creating it on NTE_BAD_KEYSET or falling back to a verification context
// on NTE_KEYSET_NOT_DEF; any other failure gives 5203.
int openContainer(const char* container, const char* provider, HCRYPTPROV* prov) {
  if (CryptAcquireContextA(prov, container, provider, PROV_RSA_FULL, 0)) return 0;
  const DWORD e = GetLastError();
  bool ok = false;
  if (e == NTE_BAD_KEYSET) ok = CryptAcquireContextA(prov, container, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET);
  if (e == NTE_KEYSET_NOT_DEF)
    ok = CryptAcquireContextA(prov, container, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  if (ok) return 0;
  ZQXCAPI_LOG_LASTERROR("CryptAcquireContextA");
  return 5203;
}

// Adds the certificate of each key of the open container, linked to it.
int addContainerCertificates(HCRYPTPROV prov, const char* container, const char* provider, DWORD options,
                             HCERTSTORE store) {
  // Takes the exchange key first, then the signature key; a container without a key of a kind, or
  // a key without a certificate, adds nothing.
  for (const DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    if (spec == AT_SIGNATURE && (options & kLeaveOutSignatureKeys) != 0) continue;
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, spec, &key)) continue;
    unsigned char der[kMaxCertificate];
    DWORD length = sizeof der;
    const BOOL read = CryptGetKeyParam(key, KP_CERTIFICATE, der, &length, 0);
    CryptDestroyKey(key);
    if (!read) continue;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (cert == nullptr) {
      ZQLogHex(ZQLOG_DEBUG, "Cert", der, length);
      // Bytes that do not parse as a certificate are logged, and the whole load then ends with
      // 5040.
      return 5040;
    }
    // The wide strings live until the property call below, which reads them through `info`.
    std::u16string containerW = brix::utf8ToUtf16(container);
    std::u16string providerW = brix::utf8ToUtf16(provider);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = containerW.data();
    info.pwszProvName = providerW.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = spec;
    const bool added = CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
                       CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!added) ZQXCAPI_LOG_LASTERROR("CertAddCertificateContextToStore");
    CertFreeCertificateContext(cert);
    if (!added) return 5001;
  }
  return 0;
}

int fillFromProvider(HCRYPTPROV prov, const char* provider, DWORD options, HCERTSTORE store) {
  // CRYPT_FIRST restarts the enumeration, so it is passed only on the first call and cleared
  // afterwards.
  DWORD flags = CRYPT_FIRST;
  while (true) {
    // One spare zero byte keeps the name terminated whatever the provider writes into the
    // kMaxContainerName bytes.
    char name[kMaxContainerName + 1] = {};
    DWORD length = kMaxContainerName;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<unsigned char*>(name), &length, flags)) {
      const DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_ITEMS) return 0;
      ZQXCAPI_LOG_CALL("CryptGetProvParam", e);
      // A card handle that has become invalid gives 5902; any other error gives 5001.
      return e == kInvalidCardHandle ? 5902 : 5001;
    }
    flags = 0;
    HCRYPTPROV container = 0;
    if (const int rc = openContainer(name, provider, &container); rc != 0) return rc;
    const int rc = addContainerCertificates(container, name, provider, options, store);
    // Each container context is released before the next one is enumerated, including when adding
    // failed.
    CryptReleaseContext(container, 0);
    if (rc != 0) return rc;
  }
}

}  // namespace

// Builds a one-store set holding a memory store filled from every container of `provider`, and
// returns it through a new handle in *out.
extern "C" int ZQXCAPI_LoadStoreFromCSP(ZQXCAPIHandle** out, const char* provider, std::uint32_t options) {
  if (out == nullptr || provider == nullptr || *provider == '\0') return 5005;
  auto* set = static_cast<ZQXCAPIStoreSet*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIStoreSet)));
  if (set == nullptr) return 5002;
  HCRYPTPROV prov = 0;
  bool temporary = false;
  int rc = acquireProvider(provider, &prov, &temporary);
  if (rc == 0) {
    const HCERTSTORE store = CertOpenStore(StoreProvider::Memory, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0,
                                           nullptr);
    if (store == 0) {
      rc = 5201;
    } else {
      // The store is recorded in the set before filling, so the set holds it whatever
      // fillFromProvider returns.
      set->stores[0] = store;
      set->kinds[0] = 8;
      set->count = 1;
      rc = fillFromProvider(prov, provider, options, store);
    }
    CryptReleaseContext(prov, 0);
    // Deletes the temporary container only when this call made it.
    if (temporary) {
      HCRYPTPROV gone = 0;
      CryptAcquireContextA(&gone, kTemporaryContainer, provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
  }
  if (rc == 0 && zqxCAPICreateHandle(out, ZQXCAPI_TYPE_STORE_SET, set, nullptr, nullptr) != 0) rc = 5002;
  // On any failure the set is released.
  if (rc != 0) zqxCAPIFreeStoreSet(set);
  return rc;
}
