#pragma once
// Certificate contexts with properties, and certificate stores: the
// system stores of the current user and of the machine (folders), memory
// stores and store files (a PEM bundle, a DER certificate or a PKCS #7
// certificate bag, read once). Same return convention as Csp.h.
//
// A system store is the folder <capi folder>/<store name>/ holding
// <sha1 hex>.cer (DER) and <sha1 hex>.props (the properties). The current
// user's "Root" and "CA" also show the machine's, as on the platform the
// callers were written for; the current user's "My" also shows the
// certificates of the token provider's containers (TokenCsp.h).
#include <openssl/x509.h>

#include <cstdint>

#include "platform/capi/CapiTypes.h"

namespace brix::capi {

using HCERTSTORE = std::uintptr_t;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  unsigned char* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;  // not kept: callers read the DER (certificateX509)
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_INFO {
  char16_t* pwszContainerName;
  char16_t* pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;  // CRYPT_MACHINE_KEYSET
  DWORD cProvParam;
  void* rgProvParam;
  DWORD dwKeySpec;
};

inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

enum class StoreProvider { Memory, System, File };
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x8000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;

inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
inline constexpr DWORD CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x20000;

inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

// The store names a system store may have.
inline constexpr const char* kSystemStores[] = {"My", "Root", "CA", "AddressBook", "Request"};

// `location`: CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE, plus
// CERT_STORE_READONLY_FLAG / CERT_STORE_OPEN_EXISTING_FLAG. `name` is the
// system store's name or the store file's path (UTF-16).
HCERTSTORE CertOpenStore(StoreProvider provider, DWORD encoding, HCRYPTPROV prov, DWORD flags,
                         const char16_t* name);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV prov, const char16_t* name);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// Frees `previous` and gives the next context (null at the end, with
// CRYPT_E_NOT_FOUND).
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const unsigned char* der, DWORD length);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const unsigned char* der,
                                      DWORD length, DWORD disposition, PCCERT_CONTEXT* added);
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added);
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);
// CERT_KEY_PROV_INFO_PROP_ID gives a CRYPT_KEY_PROV_INFO followed by its
// texts; CERT_SHA1_HASH_PROP_ID the 20-byte thumbprint; size queries as in
// Csp.h. Setting writes through to a system store's folder.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop, void* data,
                                       DWORD* length);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop, DWORD flags,
                                       const void* data);
// Opens the container that the context's key-provider property names.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* reserved,
                                       HCRYPTPROV* prov, DWORD* keySpec, BOOL* callerFree);

// The parsed certificate of a context (owned by the context).
const X509* certificateX509(PCCERT_CONTEXT context);

}  // namespace brix::capi
