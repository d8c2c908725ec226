#pragma once
// Ex-data slots that the crypto library and the token layer share on OpenSSL
// RSA and EC_KEY objects. The indexes are allocated once per process by
// OpenSSL (never hard-coded: index 0 is OpenSSL's app data) and read through
// this header by both layers.
//
//   RSA    link          the token layer's key reference; non-null marks a token key
//          tokenStatus   the token error code of the last failed token operation
//          digest        the OpenSSL digest NID chosen for RSASSA-PSS / RSAES-OAEP
//   EC_KEY link          as for RSA
//          ecdsaStatus   the token error code of the last failed ECDSA signing
//          ecdhStatus    the token error code of the last failed ECDH derivation
//
// The status and the digest live in separate slots so that a digest number
// can never be mistaken for a token error code.

#include <openssl/types.h>

namespace brix::ossl {

struct ExDataIndexes {
  int rsaLink = -1;
  int rsaTokenStatus = -1;
  int rsaDigest = -1;
  int ecLink = -1;
  int ecEcdsaStatus = -1;
  int ecEcdhStatus = -1;
};

// Allocates the six indexes on first use (thread-safe) and returns them.
// Every index is -1 when OpenSSL refused an allocation.
const ExDataIndexes& exDataIndexes() noexcept;

// RSA helpers; a null key reads as "not a token key" / 0.
bool rsaIsTokenKey(const RSA* rsa) noexcept;
void* rsaLink(const RSA* rsa) noexcept;
bool rsaSetLink(RSA* rsa, void* link) noexcept;
int rsaTokenStatus(const RSA* rsa) noexcept;
bool rsaSetTokenStatus(RSA* rsa, int status) noexcept;
int rsaDigestNid(const RSA* rsa) noexcept;
bool rsaSetDigestNid(RSA* rsa, int nid) noexcept;

// EC_KEY helpers.
bool ecIsTokenKey(const EC_KEY* key) noexcept;
void* ecLink(const EC_KEY* key) noexcept;
bool ecSetLink(EC_KEY* key, void* link) noexcept;
int ecEcdsaStatus(const EC_KEY* key) noexcept;
bool ecSetEcdsaStatus(EC_KEY* key, int status) noexcept;
int ecEcdhStatus(const EC_KEY* key) noexcept;
bool ecSetEcdhStatus(EC_KEY* key, int status) noexcept;

}  // namespace brix::ossl
