#pragma once
// Plain fields of a certificate handle, the printed name text, the 19-character
// time text and the checks of a certificate against filter texts and a time.
//
// Name text: "name=value" entries in certificate order separated by CR LF.
// Time text: "%04d%02d%02d%02d%02d%02d%c%02d%02d" (date, time, zone offset);
// the caller's buffer holds 20 bytes. Version text: "V1", "V2", "V3" (3 bytes).

#include "crypto/ZQCryptLib.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>

// Selectors of one subject field for ZQXCrypt_CertGetSubject, in precedence order.
inline constexpr uint32_t kZQXSubjectCN = 0x10000;
inline constexpr uint32_t kZQXSubjectEmail = 0x20000;
inline constexpr uint32_t kZQXSubjectO = 0x40000;
inline constexpr uint32_t kZQXSubjectOU = 0x80000;
inline constexpr uint32_t kZQXSubjectC = 0x100000;
// ZQXCrypt_ValidateCertificateEx: prefix comparisons; validity check at now.
inline constexpr uint32_t kZQXValidatePrefix = 0x80000;
inline constexpr uint32_t kZQXValidateTime = 0x10;

inline constexpr int kZQXTimeTextSize = 20;
inline constexpr int kZQXVersionTextSize = 3;

extern "C" {

int ZQXCrypt_CertGetPublicKey(ZQXCryptHandle* hCert, ZQXCryptHandle** out);
int ZQXCrypt_CertGetSignatureAlgorithm(ZQXCryptHandle* hCert, uint32_t reserved, char** out);
int ZQXCrypt_CertGetSubject(ZQXCryptHandle* hCert, uint32_t flags, char** out);
int ZQXCrypt_CertGetIssuer(ZQXCryptHandle* hCert, uint32_t flags, char** out);
int ZQXCrypt_CertGetNotBefore(ZQXCryptHandle* hCert, uint32_t reserved, char* buffer);
int ZQXCrypt_CertGetNotAfter(ZQXCryptHandle* hCert, uint32_t reserved, char* buffer);
int ZQXCrypt_CertGetSerialNumber(ZQXCryptHandle* hCert, uint32_t reserved, ZQXCryptBlob* out);
int ZQXCrypt_CertGetVersion(ZQXCryptHandle* hCert, uint32_t reserved, char* buffer);
int ZQXCrypt_CertGetDigest(ZQXCryptHandle* hCert, uint32_t flags, ZQXCryptBlob* out);
// time: seconds since 1970 UTC; 0 now; negative: no time check.
int ZQXCrypt_ValidateCertificate(ZQXCryptHandle* hCert, const char* subjectFilter, int32_t time);
int ZQXCrypt_ValidateCertificateEx(ZQXCryptHandle* hCert, const char* subjectFilter, const char* issuerFilter,
                                   uint32_t flags);

int zqxCryptNameToText(const X509_NAME* name, uint32_t flags, char** out);
int zqxCryptTimeToText(const ASN1_TIME* time, uint32_t reserved, char* buffer);
// 0 within the validity period, 5012 not yet valid, 5011 expired; time 0: now.
int zqxCryptCheckValidity(X509* cert, int64_t time);
// Seconds since 1970 UTC of a UTCTime or GeneralizedTime, its zone offset
// ("+hhmm", "-hhmm") applied; false when the time is unreadable.
bool zqxCryptTimeToEpoch(const ASN1_TIME* time, int64_t* out);
// The one time comparison of validity and CRL checks: -1 when the time is
// earlier than or equal to t (seconds since 1970 UTC), 1 when later, 0 when
// it is unreadable.
int zqxCryptCmpTime(const ASN1_TIME* time, int64_t t);
X509* zqxCryptFindUserCert(STACK_OF(X509) * certs);
int zqxCryptGetHandleObject(void** out, const ZQXCryptHandle* handle, uint32_t type);
int zqxCryptGetHandleKeyMethod(const ZQXCryptKeyMethod** out, const ZQXCryptHandle* handle, uint32_t type);

}  // extern "C"
