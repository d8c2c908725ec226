#pragma once
// Object codecs: the generic DER/base64/PEM steps, the per-kind object-method
// tables and the two entry points that use them.

#include "crypto/ZQCryptLib.h"

#include <openssl/evp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

#include <cstdint>

// Armour labels and label lists of the kinds.
inline constexpr char kZQXLabelCert[] = "CERTIFICATE";
inline constexpr char kZQXLabelsCert[] = "CERTIFICATE;X509 CERTIFICATE";
inline constexpr char kZQXLabelReq[] = "CERTIFICATE REQUEST";
inline constexpr char kZQXLabelNewReq[] = "NEW CERTIFICATE REQUEST";
inline constexpr char kZQXLabelsReq[] = "CERTIFICATE REQUEST;NEW CERTIFICATE REQUEST";
inline constexpr char kZQXLabelCRL[] = "X509 CRL";
inline constexpr char kZQXLabelPKCS7[] = "PKCS7";
inline constexpr char kZQXLabelsPrivateKey[] = "RSA PRIVATE KEY;DSA PUBLIC KEY;EC PRIVATE KEY";
inline constexpr char kZQXLabelPublicKey[] = "PUBLIC KEY";
inline constexpr char kZQXLabelsPublicKey[] = "PUBLIC KEY;RSA PUBLIC KEY;DSA PUBLIC KEY";
inline constexpr char kZQXLabelOCSPReq[] = "OCSP REQUEST";
inline constexpr char kZQXLabelOCSPRsp[] = "OCSP RESPONSE";
inline constexpr char kZQXLabelEncryptedKey[] = "ENCRYPTED PRIVATE KEY";
inline constexpr char kZQXLabelPKCS8[] = "PRIVATE KEY";

// DER writer and reader of one kind, over untyped objects.
using zqxCryptI2D = int (*)(const void* object, unsigned char** out);
using zqxCryptD2I = void* (*)(const unsigned char** in, long length);

DEFINE_STACK_OF(EVP_PKEY)

// Unpacked PKCS#12 contents, kept in the key-method field of a PKCS#12 handle.
struct ZQXCryptP12Contents {
  STACK_OF(EVP_PKEY)* privateKeys;
  STACK_OF(X509)* caCerts;    // certificate bags without a localKeyID
  STACK_OF(X509)* userCerts;  // certificate bags with one
};
extern "C" {

void zqxCryptFreeP12Contents(ZQXCryptP12Contents* contents);

int zqxCrypt_ASN1_Encode(const void* object, zqxCryptI2D encode, int base64, const char* label,
                         ZQXCryptBlob* out);
int zqxCrypt_ASN1_Decode(void** object, const unsigned char* bytes, int length, zqxCryptD2I decode,
                         int text, const char* labels);
int zqxCryptPasswordCallback(char* buffer, int size, int readWrite, void* password);

int ZQXCrypt_DecodeObject(ZQXCryptHandle** out, uint32_t type, const unsigned char* bytes, int length,
                          uint32_t flags, const char* password);
int ZQXCrypt_EncodeObject(ZQXCryptHandle* handle, uint32_t type, ZQXCryptBlob* out, uint32_t flags,
                          void* extra);

int zqxCryptReqGetHash(ZQXCryptHandle* hReq, uint32_t digest, ZQXCryptBlob* out);
int zqxCryptReqSetSignature(ZQXCryptHandle* hReq, void* ignored, const unsigned char* signature,
                            int length);

// The object-method tables of the kinds.
const ZQXCryptObjectMethod* zqxCryptCertMethod();
const ZQXCryptObjectMethod* zqxCryptReqMethod();
const ZQXCryptObjectMethod* zqxCryptCRLMethod();
const ZQXCryptObjectMethod* zqxCryptPKCS7Method();
const ZQXCryptObjectMethod* zqxCryptSignerInfoMethod();
const ZQXCryptObjectMethod* zqxCryptGetPrivateKeyObjectMethod(void);
const ZQXCryptObjectMethod* zqxCryptGetPublicKeyObjectMethod(void);
const ZQXCryptObjectMethod* zqxCryptOCSPReqMethod();
const ZQXCryptObjectMethod* zqxCryptOCSPRspMethod();
const ZQXCryptObjectMethod* zqxCryptP12Method();
const ZQXCryptObjectMethod* zqxCryptEncryptedKeyMethod();
const ZQXCryptObjectMethod* zqxCryptPKCS8Method();

// The encode and decode slots of the private-key and public-key tables.
int zqxCrypt_ASN1_EncodePrivateKey(ZQXCryptHandle* handle, ZQXCryptBlob* out, uint32_t flags, void* extra);
int zqxCrypt_ASN1_DecodePrivateKey(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t flags,
                                   const char* password);
int zqxCrypt_ASN1_EncodePublicKey(ZQXCryptHandle* handle, ZQXCryptBlob* out, uint32_t flags, void* extra);
int zqxCrypt_ASN1_DecodePublicKey(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t flags,
                                  const char* password);

// Wraps key in a new key handle of type 6 (private) or 7 (public) with the
// matching object and key method tables; the handle owns the key on
// success. 0, 5002, or 5005 for a null key or another type.
int zqxCryptWrapKey(ZQXCryptHandle** out, uint32_t type, EVP_PKEY* key);

}  // extern "C"
