#pragma once
// Cryptographic service providers, key containers, keys and hashes: the
// CryptoAPI calls the system makes, with OpenSSL underneath. Every call
// returns non-zero on success; on failure it returns 0 and sets the last
// error (GetLastError).
//
// Providers: the software providers of kSoftwareProviders, and the token
// provider whose containers are the key pairs of a PKCS#11 token
// (TokenCsp.h). Containers of software providers live in
//   <capi folder>/csp/<provider>/<container>/     (0700)
//     1.key, 2.key   PKCS#8 private key of AT_KEYEXCHANGE / AT_SIGNATURE (0600)
//     1.cer, 2.cer   the certificate linked to that key (KP_CERTIFICATE)
// where the capi folder is folders::capiDir(machine). Containers opened with
// CRYPT_BRIX_MEMORY_KEYSET live in memory only.
//
// Byte orders are CryptoAPI's: RSA signatures and RSA ciphertexts are
// little-endian, key blobs are the PRIVATEKEYBLOB / PUBLICKEYBLOB layouts
// (OpenSSL's MSBLOB codec writes and reads the same bytes).
#include <cstddef>
#include <string>
#include <vector>

#include "platform/capi/CapiTypes.h"

namespace brix::capi {

struct SoftwareProvider {
  const char* name;
  DWORD type;
};
inline constexpr SoftwareProvider kSoftwareProviders[] = {
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", PROV_RSA_AES},
    {"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL},
};

// Contexts. A null provider name means the first software provider of the
// type. Names are UTF-8 (A) or UTF-16 (W).
BOOL CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider,
                          DWORD provType, DWORD flags);
BOOL CryptAcquireContextW(HCRYPTPROV* prov, const char16_t* container, const char16_t* provider,
                          DWORD provType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// PP_ENUMCONTAINERS (CRYPT_FIRST restarts), PP_NAME, PP_CONTAINER, PP_PROVTYPE,
// PP_BRIX_PIN_STATE.
// data null: only the size; too small: ERROR_MORE_DATA with the size.
BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, unsigned char* data, DWORD* length,
                       DWORD flags);
// PP_SIGNATURE_PIN / PP_KEYEXCHANGE_PIN (zero-terminated text, checked at
// once against the provider's PIN; flags CRYPT_BRIX_PIN_UNTRIED and
// CRYPT_BRIX_PIN_NOT_LAST) and PP_KEYSET_SEC_DESCR (ignored: containers stay
// owner-only). A provider with a PIN has no prompt of its own: a private-key
// operation of a context that holds no accepted PIN is refused
// (SCARD_W_CANCELLED_BY_USER; SCARD_W_CHV_BLOCKED once blocked), and the
// caller asks the person before it.
BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const unsigned char* data, DWORD flags);
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, unsigned char* buffer);

// Keys.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
BOOL CryptImportKey(HCRYPTPROV prov, const unsigned char* blob, DWORD length, HCRYPTKEY wrapKey,
                    DWORD flags, HCRYPTKEY* key);
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY wrapKey, DWORD blobType, DWORD flags,
                    unsigned char* data, DWORD* length);
BOOL CryptDestroyKey(HCRYPTKEY key);
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, unsigned char* data, DWORD* length, DWORD flags);
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const unsigned char* data, DWORD flags);
// Symmetric keys: chaining state is kept between calls; `final` pads
// (PKCS #5) or checks and removes the padding. RSA keys: PKCS #1 v1.5,
// little-endian ciphertext. `length` is the data length in and the result
// length out; `capacity` the buffer size.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, unsigned char* data,
                  DWORD* length, DWORD capacity);
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, unsigned char* data,
                  DWORD* length);

// Hashes.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const unsigned char* data, DWORD length, DWORD flags);
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, unsigned char* data, DWORD* length,
                       DWORD flags);
// HP_HASHVAL: sets the value (the digest was made elsewhere).
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const unsigned char* data, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
// PKCS #1 v1.5 with the key of `keySpec`; CRYPT_NOHASHOID signs the bare
// digest. The signature is little-endian.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, const char* description, DWORD flags,
                    unsigned char* signature, DWORD* length);
BOOL CryptVerifySignatureA(HCRYPTHASH hash, const unsigned char* signature, DWORD length,
                           HCRYPTKEY pubKey, const char* description, DWORD flags);

}  // namespace brix::capi
