#pragma once
// Builders of X.509 objects: certificate requests, certificates field by
// field, their version 3 extensions, signing and checking through a key
// handle's object table, key comparison, and the small text helpers the
// builders share (hexadecimal, INTEGER, time texts).
//
// Time text: YYYYMMDDhhmmss+hhmm (19 characters, GeneralizedTime) or
// YYMMDDhhmmss+hhmm (17, UTCTime); an offset of 0000 is stored as "Z".
// Serial text: up to 2048 hexadecimal digits.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "crypto/ZQXCryptTypes.h"

// Value of the authorityKeyIdentifier extension; each field may be null.
struct ZQXCryptAuthorityKeyId {
  ZQXCryptBlob* keyId;
  const char* issuer;  // general-name text
  const char* serial;  // serial text
};

// Purpose bits of the extendedKeyUsage value (a little-endian number).
enum : std::uint32_t {
  ZQX_PURPOSE_SERVER_AUTH = 0x0001,
  ZQX_PURPOSE_CLIENT_AUTH = 0x0002,
  ZQX_PURPOSE_EMAIL_PROTECTION = 0x0004,
  ZQX_PURPOSE_CODE_SIGNING = 0x0008,
  ZQX_PURPOSE_MS_SGC = 0x0010,
  ZQX_PURPOSE_NS_SGC = 0x0020,
  ZQX_PURPOSE_MS_SMARTCARD_LOGIN = 0x0040,
  ZQX_PURPOSE_TIME_STAMPING = 0x0080,
  ZQX_PURPOSE_MS_CODE_IND = 0x0100,
  ZQX_PURPOSE_MS_CODE_COM = 0x0200,
  ZQX_PURPOSE_MS_CTL_SIGN = 0x0400,
  ZQX_PURPOSE_MS_EFS = 0x0800,
  ZQX_PURPOSE_DELTA_CRL = 0x1000,
  ZQX_PURPOSE_CRL_REASON = 0x2000,
  ZQX_PURPOSE_INVALIDITY_DATE = 0x4000,
  ZQX_PURPOSE_SXNET_ID = 0x8000,
};

// Mode bit of ZQXCrypt_GenerateCertRequest: build only, do not sign.
inline constexpr std::uint32_t kZQXReqNoSign = 0x1;

extern "C" {

// ---- Requests ---------------------------------------------------------------
int ZQXCrypt_GenerateCertRequest(ZQXCryptHandle* hPrivateKey, ZQXCryptHandle* hPublicKey, const char* subject,
                                 const char* subjectAltName, const char* challengePassword, std::uint32_t mode,
                                 int keyUsage, int digestCode, ZQXCryptHandle** out);
int ZQXCrypt_CreateCertRequest(ZQXCryptHandle** out);
int ZQXCrypt_CertReqGetPublicKey(ZQXCryptHandle* hReq, ZQXCryptHandle** out);
// The subject as name text in a ZQXCrypt_Malloc buffer; an empty subject: 5001.
int ZQXCrypt_CertReqGetSubject(ZQXCryptHandle* hReq, std::uint32_t reserved, char** out);
int ZQXCrypt_CertReqSetPublicKey(ZQXCryptHandle* hReq, ZQXCryptHandle* hKey);
int ZQXCrypt_CertReqSetSubject(ZQXCryptHandle* hReq, const char* subject);
// Entries in OpenSSL's configuration syntax ("email:a@b,DNS:host"); a request
// that already carries extensions is left as it is.
int ZQXCrypt_CertReqSetSubjectAltNames(ZQXCryptHandle* hReq, const char* text);
int ZQXCrypt_CertReqGetHash(ZQXCryptHandle* hReq, std::uint32_t digest, ZQXCryptBlob* out);
int ZQXCrypt_CertReqSetSignature(ZQXCryptHandle* hReq, const unsigned char* signature, int length,
                                 std::uint32_t reserved);

// ---- Certificates -----------------------------------------------------------
int ZQXCrypt_CreateCertificate(ZQXCryptHandle** out);
int ZQXCrypt_CertSetSerialNumber(ZQXCryptHandle* hCert, const char* serial);
int ZQXCrypt_CertSetIssuer(ZQXCryptHandle* hCert, ZQXCryptHandle* hIssuer);
int ZQXCrypt_CertSetIssuerName(ZQXCryptHandle* hCert, const char* name);
int ZQXCrypt_CertSetSubjectName(ZQXCryptHandle* hCert, const char* name);
int ZQXCrypt_CertSetNotBefore(ZQXCryptHandle* hCert, const char* time);
int ZQXCrypt_CertSetNotAfter(ZQXCryptHandle* hCert, const char* time);
int ZQXCrypt_CertSetPublicKey(ZQXCryptHandle* hCert, ZQXCryptHandle* hPubKey);
int ZQXCrypt_CertSetExtension(ZQXCryptHandle* hCert, const char* name, const void* value, int critical);
int ZQXCrypt_CertSetOIDExtension(ZQXCryptHandle* hCert, const char* oid, const char* hexValue, int critical);
int ZQXCrypt_CertAddExtendedKeyUsage(ZQXCryptHandle* hCert, const char* purpose, int critical);

// ---- Signing and comparing --------------------------------------------------
int ZQXCrypt_SignObject(ZQXCryptHandle* handle, ZQXCryptHandle* hPrivateKey, int digestCode);
int ZQXCrypt_VerifyObject(ZQXCryptHandle* handle, ZQXCryptHandle* hPublicKey);
// 0 when both hold the same public key, 5060 when they differ.
int ZQXCrypt_CompareKeys(ZQXCryptHandle* hKey1, ZQXCryptHandle* hKey2);

// ---- Extension builders (on an extension list) -----------------------------
int zqxCryptSetExtension(STACK_OF(X509_EXTENSION) * list, const char* name, const void* value, int critical);
int zqxCryptSetExtensionByOID(STACK_OF(X509_EXTENSION) * list, const char* oid, const char* hexValue,
                              int critical);
int zqxCryptAddTextExtensionByOID(STACK_OF(X509_EXTENSION) * list, const char* oid, const char* value,
                                  int critical);
int zqxCryptAddKeyPurpose(STACK_OF(X509_EXTENSION) * list, const char* name, const char* purpose, int critical);
X509_EXTENSION* zqxCryptExtensionFromDER(ASN1_OBJECT* object, const unsigned char* der, int length, int critical);

// ---- Text helpers -----------------------------------------------------------
// Byte count, -1 when the capacity is too small, -2 on a bad digit. An odd
// digit count makes the first digit a byte of its own.
int zqxCryptHexToBytes(const char* text, int length, unsigned char* out, int capacity);
// Sets the INTEGER to the bytes without leading zero bytes (one kept);
// copy 0 points the INTEGER at the bytes (detach before freeing them).
int zqxCryptSetInteger(ASN1_INTEGER* integer, const unsigned char* bytes, int length, int copy);
int zqxCryptSetGeneralizedTime(ASN1_TIME* time, const char* text);
int zqxCryptSetUTCTime(ASN1_TIME* time, const char* text);
// "%02X" per byte, separator between bytes when positive, zero-terminated;
// 5003 when the buffer is too small.
int zqxCryptBytesToHex(const unsigned char* bytes, int length, char* out, int capacity, int separator);
// A time text into an ASN1_TIME by its length (19 or 17); else 5045.
int zqxCryptSetTimeText(ASN1_TIME* time, const char* text);

}  // extern "C"

// ---- CRLs (RFC 5280 5.1) and PKCS#7 certificate bags ----------------------
// Revocation codes: 0 no reason extension; 5020-5026 and 5028 the reasons
// 0-6 and 8; any other non-negative value is stored as the reason itself.
// Lookup status: 0 not listed, 5020 listed (no reason or 0), 5021-5026,
// 5028, 5001 for another reason. Time buffers hold at least 20 bytes.
extern "C" {

int ZQXCrypt_CreateCRL(ZQXCryptHandle** out);
int ZQXCrypt_CRLSetIssuer(ZQXCryptHandle* hCRL, ZQXCryptHandle* hIssuer);
int ZQXCrypt_CRLSetIssuerName(ZQXCryptHandle* hCRL, const char* name);
int ZQXCrypt_CRLSetLastUpdate(ZQXCryptHandle* hCRL, const char* time);
int ZQXCrypt_CRLSetNextUpdate(ZQXCryptHandle* hCRL, const char* time);
int ZQXCrypt_CRLSetExtension(ZQXCryptHandle* hCRL, const char* name, const void* value, int critical);
int ZQXCrypt_CRLAddCertRevoked(ZQXCryptHandle* hCRL, ZQXCryptHandle* hCert, const char* time, int code);
int ZQXCrypt_CRLAddRevoked(ZQXCryptHandle* hCRL, const char* serial, const char* time, int code);
int ZQXCrypt_CRLSortRevoked(ZQXCryptHandle* hCRL);
int ZQXCrypt_CRLGetRevokedCount(ZQXCryptHandle* hCRL, int* count);
int ZQXCrypt_CRLGetRevokedInfo(ZQXCryptHandle* hCRL, int index, ZQXCryptBlob* serial, char* time, int* status);
int ZQXCrypt_CRLGetCertRevoked(ZQXCryptHandle* hCRL, ZQXCryptHandle* hCert, char* time, int* status,
                               std::uint32_t reserved);
int ZQXCrypt_CRLGetRevoked(ZQXCryptHandle* hCRL, const char* serial, char* time, int* status,
                           std::uint32_t reserved);
int ZQXCrypt_CRLGetIssuer(ZQXCryptHandle* hCRL, std::uint32_t reserved, char** out);
int ZQXCrypt_CRLGetLastUpdate(ZQXCryptHandle* hCRL, std::uint32_t reserved, char* time);
int ZQXCrypt_CRLGetNextUpdate(ZQXCryptHandle* hCRL, std::uint32_t reserved, char* time);
// out is a ZQXCryptExtValue (the reading of ZQXCrypt_CertGetExtension).
int ZQXCrypt_CRLGetExtension(ZQXCryptHandle* hCRL, const char* name, std::uint32_t reserved, void* out,
                             int* critical);
int zqxCryptCRLAddRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, const char* time, int code);
int zqxCryptCRLFindRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, char* time, int* status);

// Bags: signedData (or signedAndEnvelopedData) messages used for their
// certificate list. Handed-out certificate handles share the certificates.
int ZQXCrypt_CreatePKCS7(ZQXCryptHandle** out);
int ZQXCrypt_PKCS7AddCertificate(ZQXCryptHandle* hCerts, ZQXCryptHandle* hCert);
// -1 for a message without a certificate list.
int ZQXCrypt_PKCS7GetCertificateCount(ZQXCryptHandle* hCerts, int* count);
int ZQXCrypt_PKCS7GetCertificate(ZQXCryptHandle* hCerts, int index, ZQXCryptHandle** out);
// The end-entity certificate and an array (ZQXCrypt_Malloc) of the others.
int ZQXCrypt_PKCS7GetCertificates(ZQXCryptHandle* hCerts, ZQXCryptHandle** user, ZQXCryptHandle*** others,
                                  int* count);

}  // extern "C"
