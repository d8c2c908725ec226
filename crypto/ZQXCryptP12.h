#pragma once
// PKCS#12 contents as handles, PKCS#12 creation, and the text functions the
// GPKI component calls (envelope for a certificate text, certificate and
// signature readings from text, signing with the key of a PKCS#12 file).
#include <cstdint>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQXCryptTypes.h"

extern "C" {

// ---- PKCS#12 contents (handle type 11) --------------------------------------
// Checks the MAC and sorts the bags into keys, CA certificates (no
// localKeyID) and user certificates (with one). A null or empty password is
// no password. On failure the handle keeps its previous contents.
int ZQXCrypt_P12Unpack(ZQXCryptHandle* hP12, const char* password);
int ZQXCrypt_P12GetPrivateKeyCount(ZQXCryptHandle* hP12, void* ignored, int* count);
int ZQXCrypt_P12GetCACertificateCount(ZQXCryptHandle* hP12, void* ignored, int* count);
int ZQXCrypt_P12GetUserCertificateCount(ZQXCryptHandle* hP12, void* ignored, int* count);
// New handles that hold their own reference: they outlive the PKCS#12 handle.
int ZQXCrypt_P12GetPrivateKey(ZQXCryptHandle* hP12, int index, void* ignored, ZQXCryptHandle** out);
int ZQXCrypt_P12GetCACertificate(ZQXCryptHandle* hP12, int index, void* ignored, ZQXCryptHandle** out);
int ZQXCrypt_P12GetUserCertificate(ZQXCryptHandle* hP12, int index, void* ignored, ZQXCryptHandle** out);

// Sorts the bags of one safe into the three stacks; 0, 5093 (a shrouded
// key that does not decrypt) or 5043 (a shrouded key refused by
// zqxCryptCheckKeyCost, whose work is added to `spent` before it is
// decoded; the plain keys are counted with their safe beforehand).
int zqxCryptParseP12Bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int passwordLength,
                         STACK_OF(EVP_PKEY) * keys, STACK_OF(X509) * caCerts, STACK_OF(X509) * userCerts,
                         std::int64_t* spent);

// ---- Text functions ---------------------------------------------------------
// Text outputs come from ZQXCrypt_Malloc, zero-terminated; free with
// ZQXCrypt_Free. Nothing is handed out on failure.
int ZQXCrypt_CertTextEncrypt(const char* certText, const unsigned char* data, int dataLength, uint32_t cipher,
                             int requiredKeyUsage, uint32_t padding, char** out);
int ZQXCrypt_CertTextGetExtension(const char* certText, int selector, char** out);
int ZQXCrypt_CertTextGetSignatureAlgorithm(const char* certText, void* ignored, char** out);
int ZQXCrypt_SignatureTextGetAlgorithm(const char* pkcs7Text, void* ignored, int signerIndex, char** out);
// Signs with the first key and the first user certificate of the PKCS#12;
// the SignedData comes back as base64 text.
int ZQXCrypt_P12Sign(const unsigned char* p12, int p12Length, const char* password, const unsigned char* data,
                     int dataLength, uint32_t flags, void* ignored, uint32_t code, char** out);

}  // extern "C"
