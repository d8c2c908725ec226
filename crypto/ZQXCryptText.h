#pragma once
// The library's API for callers that hold texts instead of handles:
// certificates, keys, signer infos and PKCS#7 messages as base64 or PEM
// text, PKCS#12 files as DER bytes. Each function decodes its inputs, calls
// one handle function and hands out texts from ZQXCrypt_Malloc
// (zero-terminated; free with ZQXCrypt_Free). Bytes such as serial numbers
// and digests come out as upper-case hexadecimal text. A null text, content
// or output pointer gives 5005; outputs are set only on success unless told
// otherwise; every handle made is freed before the function returns.
#include <cstdint>

#include "crypto/ZQXCryptTypes.h"

extern "C" {

int ZQXCrypt_SignatureTextGetUserCertificate(const char* pkcs7Text, char** out);
int ZQXCrypt_CertTextGetKeySize(const char* certText, void* ignored, int* out);
int ZQXCrypt_CertTextGetSerialNumber(const char* certText, void* ignored, char** out);
// Required key usage: every bit must be set in a key-usage extension that the
// certificate has (none: passes); else 5017.
int ZQXCrypt_CertTextSign(const char* certText, const char* keyText, const char* password, ZQXCryptHandle* hStore,
                          const unsigned char* data, int dataLength, uint32_t flags, int requiredKeyUsage,
                          uint32_t code, char** out);
int ZQXCrypt_SignatureTextVerify(ZQXCryptHandle* hStore, const char* pkcs7Text, const unsigned char* content,
                                 int contentLength, const char* subjectFilter, uint32_t flags, int requiredKeyUsage,
                                 int64_t checkTime, char** signerInfoText, char** certText);
int ZQXCrypt_SignatureTextCompose(const char* certText, const char* signerInfoText, uint32_t flags, char** out);
int ZQXCrypt_SignatureTextComposeVerify(ZQXCryptHandle* hStore, const char* certText, const char* signerInfoText,
                                        const unsigned char* content, int contentLength, const char* subjectFilter,
                                        uint32_t flags, int64_t checkTime);
// A certificate text that does not decode leaves the decryption without
// certificate and without key-usage filter. The output is set from the
// decryption also when it fails (null and 0 then); outLength may be null.
int ZQXCrypt_CertTextDecrypt(const char* certText, const char* keyText, const char* password,
                             const char* envelopedText, uint32_t flags, int requiredKeyUsage, unsigned char** out,
                             int* outLength);
int ZQXCrypt_HashToHex(const unsigned char* data, int dataLength, uint32_t digestCode, char** out);
int ZQXCrypt_CertTextGetSubject(const char* certText, uint32_t flags, char** out);
int ZQXCrypt_CertTextGetIssuer(const char* certText, uint32_t flags, char** out);
// Caller buffers as for ZQXCrypt_CertGetNotBefore and ZQXCrypt_CertGetVersion.
int ZQXCrypt_CertTextGetNotBefore(const char* certText, uint32_t reserved, char* buffer);
int ZQXCrypt_CertTextGetNotAfter(const char* certText, uint32_t reserved, char* buffer);
int ZQXCrypt_CertTextGetVersion(const char* certText, uint32_t reserved, char* buffer);
// The digest of the certificate's DER.
int ZQXCrypt_CertTextGetFingerprint(const char* certText, uint32_t digestCode, char** out);
// Requestor and responder texts may be null or empty.
int ZQXCrypt_CertTextOCSPVerify(const char* requestorCertText, const char* requestorKeyText, const char* password,
                                const char* certText, const char* issuerCertsText, const char* responderCertText,
                                const char* url);

// PKCS#12 members: the private key at index 0 and the user certificate at
// index 0.
int ZQXCrypt_P12PureSign(const unsigned char* p12, int p12Length, const char* password, const unsigned char* data,
                         int dataLength, void* ignored1, void* ignored2, uint32_t flags, char** signatureText,
                         char** certText);
int ZQXCrypt_P12CountUserCertificates(const unsigned char* p12, int p12Length, const char* password, int* out);
int ZQXCrypt_P12Rebuild(const unsigned char* p12, int p12Length, const char* password, unsigned char** out,
                        int* outLength);
int ZQXCrypt_P12ValidateUserCertificate(const unsigned char* p12, int p12Length, const char* password,
                                        const char* subjectFilter);
// The certificate as base64 text into the caller's blob (the output rule).
int ZQXCrypt_P12GetUserCertificateText(const unsigned char* p12, int p12Length, const char* password,
                                       ZQXCryptBlob* out);

}  // extern "C"
