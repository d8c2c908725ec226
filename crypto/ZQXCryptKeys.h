#pragma once
// Key handles made from parts and from each other: key pairs, EC and RSA keys
// from their components, the public half of a private key, ECDH, PKCS#8
// conversions and PKCS#12 files.
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptTypes.h"

extern "C" {

// Size 256, 384 or 521: an EC key on P-256, P-384 or P-521; any other size
// an RSA key of that many bits with exponent 65537.
int ZQXCrypt_GenerateKeyPair(int size, void* reserved, ZQXCryptHandle** out);
// Curves are given as the DER of their object identifier (06 len bytes);
// the point may arrive inside a two-byte OCTET STRING header.
int ZQXCrypt_CreateECPublicKey(const unsigned char* point, int pointLength, const unsigned char* curve,
                               int curveLength, void* reserved, ZQXCryptHandle** out);
int ZQXCrypt_CreateECPrivateKey(const unsigned char* value, int valueLength, const unsigned char* curve,
                                int curveLength, void* reserved, ZQXCryptHandle** out);
// Big numbers are big-endian unsigned bytes.
int ZQXCrypt_CreateRSAPublicKey(const unsigned char* modulus, int modulusLength, const unsigned char* exponent,
                                int exponentLength, void* reserved, ZQXCryptHandle** out);
int ZQXCrypt_CreateRSAPrivateKey(const unsigned char* p, int pLength, const unsigned char* q, int qLength,
                                 const unsigned char* e, int eLength, void* reserved, ZQXCryptHandle** out);
int zqxCryptRSAKeyFromPrimes(const unsigned char* p, int pLength, const unsigned char* q, int qLength,
                             const unsigned char* e, int eLength, void* reserved, EVP_PKEY** out);
// A software public key, also for a token key.
int ZQXCrypt_GetPublicKey(ZQXCryptHandle* hPriKey, ZQXCryptHandle** out);

// ECDH flags (low four bits): derive with SHA-1 or SHA-256 through the NIST
// concatenation KDF; any other value gives the raw secret (field length).
enum : uint32_t {
  ZQX_ECDH_KDF_SHA1 = 2,
  ZQX_ECDH_KDF_SHA256 = 4,
};
// The bytes come from ZQXCrypt_Malloc; free with ZQXCrypt_Free.
int ZQXCrypt_ECDHComputeKey(ZQXCryptHandle* hPriKey, ZQXCryptHandle* hEphemeralPubKey, const unsigned char* info,
                            int infoLength, int outLength, uint32_t flags, unsigned char** out);
// NIST SP 800-56A single-step KDF (counter first): 1 on success, 0 on failure.
int zqxECDH_KDF_NIST(unsigned char* out, size_t outLength, const unsigned char* secret, size_t secretLength,
                     const unsigned char* info, size_t infoLength, const EVP_MD* md);

// PKCS#8 (RFC 5208): private-key info (type 13) and its encrypted form
// (type 12, PBES1 pbeWithSHA1AndDES-CBC).
int ZQXCrypt_PKCS8InfoToPrivateKey(ZQXCryptHandle* hP8Info, void* reserved, ZQXCryptHandle** out);
int ZQXCrypt_PrivateKeyToPKCS8Info(ZQXCryptHandle* hKey, void* reserved, ZQXCryptHandle** out);
int ZQXCrypt_PKCS8Encrypt(ZQXCryptHandle* hP8Info, const char* password, const unsigned char* salt,
                          int saltLength, int iterations, void* reserved, ZQXCryptHandle** out);
int ZQXCrypt_PKCS8Decrypt(ZQXCryptHandle* hP8, const char* password, void* reserved, ZQXCryptHandle** out);

// A PKCS#12 file with the key, its certificate and optional CA certificates:
// key bag pbeWithSHA1And3-KeyTripleDES-CBC, certificates
// pbeWithSHA1And40BitRC2-CBC, 2048 iterations, SHA-1 MAC with 1 iteration.
// The DER comes from ZQXCrypt_Malloc.
int ZQXCrypt_CreatePKCS12(ZQXCryptHandle* hKey, ZQXCryptHandle* hCert, ZQXCryptHandle** caCerts, int caCount,
                          unsigned char** out, int* outLength, const char* password);
int ZQXCrypt_GetModulus(ZQXCryptHandle* hKey, ZQXCryptBlob* out);

}  // extern "C"

// The PKCS#12 builder behind ZQXCrypt_CreatePKCS12: 0, 5060 (key and
// certificate differ), 5043 (other failure) or 5002.
int zqxCryptBuildPKCS12(EVP_PKEY* key, X509* cert, STACK_OF(X509) * caCerts, const char* password,
                        unsigned char** out, int* outLength);
