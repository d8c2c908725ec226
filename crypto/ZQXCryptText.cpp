// Text functions over the handle functions of the library.
#include "crypto/ZQXCryptText.h"

#include <cstdio>
#include <cstring>

#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptKeys.h"
#include "crypto/ZQXCryptOCSP.h"
#include "crypto/ZQXCryptP12.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptStore.h"
#include "crypto/ZQXCryptTextKit.h"

namespace {

using zqx_text::checkUsage;
using zqx_text::decodeText;
using zqx_text::Handle;
using zqx_text::handOut;

// Releases a blob (wiped) on every path.
struct Blob {
  // The blob starts empty, so the destructor can run even if no call ever filled it.
  ZQXCryptBlob b{0, nullptr};
  ~Blob() { ZQXCrypt_FreeBlob(&b); }
};

// "%02X" per byte, zero-terminated.
int hexText(const unsigned char* bytes, int length, char** out) {
  // Two characters per byte plus the terminator. Example: bytes 0A FF give "0AFF" in 5 bytes.
  auto* text = static_cast<char*>(ZQXCrypt_Malloc(static_cast<std::size_t>(length) * 2 + 1));
  if (text == nullptr) return ZQX_E_NO_MEMORY;
  // Each snprintf writes two digits and a NUL. The next byte overwrites that NUL, so only the last
  // one stays as the terminator.
  for (int i = 0; i < length; ++i) std::snprintf(text + 2 * i, 3, "%02X", bytes[i]);
  *out = text;
  return 0;
}

// Encodes a handle as base64 text. The text is handed out only on success, and the Blob releases
// whatever it still holds on every path.
int encodeText(ZQXCryptHandle* h, uint32_t type, char** out) {
  Blob text;
  int rc = ZQXCrypt_EncodeObject(h, type, &text.b, ZQX_FLAG_BASE64, nullptr);
  if (rc == 0) handOut(&text.b, out);
  return rc;
}

// A null or empty string counts as absent.
bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

// A digest of bytes under the digest code.
int digestOf(const unsigned char* data, int length, uint32_t code, Blob* out) {
  // The digest code is passed to Init, Update and Final alike.
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_HashInit(&h, code);
  if (rc == 0) rc = ZQXCrypt_HashUpdate(h, data, length, code);
  if (rc == 0) rc = ZQXCrypt_HashFinal(h, code, &out->b);  // frees the context on success
  // The handle is freed here only when a step failed, since a successful Final already released
  // it.
  if (rc != 0) ZQXCrypt_FreeHandle(h);
  return rc;
}

// A PKCS#12 file unpacked with the password; its key and its certificate.
struct P12 {
  Handle pfx, key, cert;
  // pfx takes the decoded handle even when decoding failed, so its destructor handles cleanup
  // either way. The password is used to unpack.
  int open(const unsigned char* bytes, int length, const char* password) {
    if (bytes == nullptr || length <= 0) return ZQX_E_INVALID_ARG;
    ZQXCryptHandle* raw = nullptr;
    int rc = ZQXCrypt_DecodeObject(&raw, ZQX_TYPE_PKCS12, bytes, length, 0, nullptr);
    pfx.reset(raw);
    return rc != 0 ? rc : ZQXCrypt_P12Unpack(pfx.get(), password);
  }
  int takeKey() {
    ZQXCryptHandle* raw = nullptr;
    // Index 0 selects the first private key in the unpacked file; takeCert likewise takes the
    // first user certificate.
    int rc = ZQXCrypt_P12GetPrivateKey(pfx.get(), 0, nullptr, &raw);
    key.reset(raw);
    return rc;
  }
  int takeCert() {
    ZQXCryptHandle* raw = nullptr;
    int rc = ZQXCrypt_P12GetUserCertificate(pfx.get(), 0, nullptr, &raw);
    cert.reset(raw);
    return rc;
  }
};

using CertGetter = int (*)(ZQXCryptHandle*, uint32_t, char*);
// The getter writes into a caller-sized buffer; only a null buffer is refused here.
int certIntoBuffer(const char* certText, uint32_t reserved, char* buffer, CertGetter get) {
  if (buffer == nullptr) return ZQX_E_INVALID_ARG;
  Handle cert;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  return rc != 0 ? rc : get(cert.get(), reserved, buffer);
}

using NameGetter = int (*)(ZQXCryptHandle*, uint32_t, char**);
int certName(const char* certText, uint32_t flags, char** out, NameGetter get) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  Handle cert;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  return rc != 0 ? rc : get(cert.get(), flags, out);
}

// A detached SignedData from a certificate text and a signer-info text.
int compose(const char* certText, const char* signerInfoText, Handle* p7) {
  Handle cert, info;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  if (rc == 0) rc = decodeText(signerInfoText, ZQX_TYPE_SIGNER_INFO, &info);
  ZQXCryptHandle* raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_ComposeSignature(cert.get(), info.get(), nullptr, &raw);
  p7->reset(raw);
  return rc;
}

}  // namespace

extern "C" {

// Returns the PKCS#7 text's user certificate as base64 text. The intermediate handles are released
// on every path.
int ZQXCrypt_SignatureTextGetUserCertificate(const char* pkcs7Text, char** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  Handle p7;
  int rc = decodeText(pkcs7Text, ZQX_TYPE_PKCS7, &p7);
  ZQXCryptHandle* raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_PKCS7GetUserCertificate(p7.get(), &raw);
  Handle cert(raw);
  return rc != 0 ? rc : encodeText(cert.get(), ZQX_TYPE_CERT, out);
}

int ZQXCrypt_CertTextGetKeySize(const char* certText, void*, int* out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  Handle cert;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  ZQXCryptHandle* raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_CertGetPublicKey(cert.get(), &raw);
  Handle key(raw);
  if (rc != 0) return rc;
  // The key handle must supply a size method; without one the call fails with ZQX_E_BAD_KEY.
  if (key->keyMethods == nullptr || key->keyMethods->size == nullptr) return ZQX_E_BAD_KEY;
  *out = key->keyMethods->size(key.get());
  return 0;
}

// The serial number is returned as uppercase hex. Example: bytes 01 A2 give "01A2".
int ZQXCrypt_CertTextGetSerialNumber(const char* certText, void*, char** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  Handle cert;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  Blob serial;
  if (rc == 0) rc = ZQXCrypt_CertGetSerialNumber(cert.get(), 0, &serial.b);
  return rc != 0 ? rc : hexText(serial.b.bytes, serial.b.length, out);
}

// The key-usage check on the certificate runs before signing, so a certificate that fails it never
// reaches the key. The signature comes back as base64 PKCS#7.
int ZQXCrypt_CertTextSign(const char* certText, const char* keyText, const char* password, ZQXCryptHandle* hStore,
                          const unsigned char* data, int dataLength, uint32_t flags, int requiredKeyUsage,
                          uint32_t code, char** out) {
  if (out == nullptr || data == nullptr) return ZQX_E_INVALID_ARG;
  Handle cert, key;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  if (rc == 0) rc = decodeText(keyText, ZQX_TYPE_PRIVATE_KEY, &key, password);
  if (rc == 0) rc = checkUsage(cert.get(), requiredKeyUsage);
  ZQXCryptHandle* raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_Sign(cert.get(), key.get(), hStore, data, dataLength, flags, code, &raw);
  Handle signature(raw);
  return rc != 0 ? rc : encodeText(signature.get(), ZQX_TYPE_PKCS7, out);
}

int ZQXCrypt_SignatureTextVerify(ZQXCryptHandle* hStore, const char* pkcs7Text, const unsigned char* content,
                                 int contentLength, const char* subjectFilter, uint32_t flags, int requiredKeyUsage,
                                 int64_t checkTime, char** signerInfoText, char** certText) {
  Handle p7;
  int rc = decodeText(pkcs7Text, ZQX_TYPE_PKCS7, &p7);
  ZQXCryptHandle* rawInfo = nullptr;
  ZQXCryptHandle* rawCert = nullptr;
  // The signer info is requested only if the caller wants it. The signer certificate is always
  // fetched, because the usage check needs it.
  if (rc == 0)
    rc = ZQXCrypt_Verify(hStore, p7.get(), content, contentLength, subjectFilter, 0, flags, checkTime,
                         signerInfoText != nullptr ? &rawInfo : nullptr, &rawCert);
  Handle info(rawInfo), cert(rawCert);
  if (rc == 0) rc = checkUsage(cert.get(), requiredKeyUsage);
  char* infoOut = nullptr;
  // The signer-info text is kept local until the certificate text also succeeds. That way the
  // caller receives both outputs or neither.
  if (rc == 0 && signerInfoText != nullptr) rc = encodeText(info.get(), ZQX_TYPE_SIGNER_INFO, &infoOut);
  if (rc == 0 && certText != nullptr) rc = encodeText(cert.get(), ZQX_TYPE_CERT, certText);
  if (rc != 0) {
    ZQXCrypt_Free(infoOut);
    return rc;
  }
  if (signerInfoText != nullptr) *signerInfoText = infoOut;
  return 0;
}

int ZQXCrypt_SignatureTextCompose(const char* certText, const char* signerInfoText, uint32_t, char** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  Handle p7;
  int rc = compose(certText, signerInfoText, &p7);
  return rc != 0 ? rc : encodeText(p7.get(), ZQX_TYPE_PKCS7, out);
}

// Rebuilds a detached signature from its parts and verifies it against the content. Only the
// result code is returned.
int ZQXCrypt_SignatureTextComposeVerify(ZQXCryptHandle* hStore, const char* certText, const char* signerInfoText,
                                        const unsigned char* content, int contentLength, const char* subjectFilter,
                                        uint32_t flags, int64_t checkTime) {
  if (content == nullptr) return ZQX_E_INVALID_ARG;
  Handle p7;
  int rc = compose(certText, signerInfoText, &p7);
  if (rc != 0) return rc;
  return ZQXCrypt_Verify(hStore, p7.get(), content, contentLength, subjectFilter, 0, flags | ZQX_VERIFY_DETACHED,
                         checkTime, nullptr, nullptr);
}

int ZQXCrypt_CertTextDecrypt(const char* certText, const char* keyText, const char* password,
                             const char* envelopedText, uint32_t flags, int requiredKeyUsage, unsigned char** out,
                             int* outLength) {
  if (out == nullptr || envelopedText == nullptr) return ZQX_E_INVALID_ARG;
  Handle cert, key;
  // The certificate is optional. One that fails to decode is dropped, and with it the key-usage
  // check.
  if (certText != nullptr && decodeText(certText, ZQX_TYPE_CERT, &cert) != 0) cert.reset();
  int rc = decodeText(keyText, ZQX_TYPE_PRIVATE_KEY, &key, password);
  Blob der;
  if (rc == 0)
    rc = ZQXCrypt_Decode(envelopedText, static_cast<int>(std::strlen(envelopedText)), &der.b, nullptr);
  if (rc == 0 && cert != nullptr) rc = checkUsage(cert.get(), requiredKeyUsage);
  if (rc != 0) return rc;
  ZQXCryptBlob plain{0, nullptr};
  // The handle for a dropped or absent certificate is null here. On failure the plaintext blob is
  // freed before its fields are copied to the caller.
  rc = ZQXCrypt_Decrypt(cert.get(), key.get(), der.b.bytes, der.b.length, flags, &plain);
  if (rc != 0) ZQXCrypt_FreeBlob(&plain);
  *out = plain.bytes;
  if (outLength != nullptr) *outLength = plain.length;
  return rc;
}

// The digest is computed under the given code and returned as uppercase hex text.
int ZQXCrypt_HashToHex(const unsigned char* data, int dataLength, uint32_t digestCode, char** out) {
  if (out == nullptr || data == nullptr) return ZQX_E_INVALID_ARG;
  Blob digest;
  int rc = digestOf(data, dataLength, digestCode, &digest);
  return rc != 0 ? rc : hexText(digest.b.bytes, digest.b.length, out);
}

int ZQXCrypt_CertTextGetSubject(const char* certText, uint32_t flags, char** out) {
  return certName(certText, flags, out, ZQXCrypt_CertGetSubject);
}

int ZQXCrypt_CertTextGetIssuer(const char* certText, uint32_t flags, char** out) {
  return certName(certText, flags, out, ZQXCrypt_CertGetIssuer);
}

int ZQXCrypt_CertTextGetNotBefore(const char* certText, uint32_t reserved, char* buffer) {
  return certIntoBuffer(certText, reserved, buffer, ZQXCrypt_CertGetNotBefore);
}

int ZQXCrypt_CertTextGetNotAfter(const char* certText, uint32_t reserved, char* buffer) {
  return certIntoBuffer(certText, reserved, buffer, ZQXCrypt_CertGetNotAfter);
}

int ZQXCrypt_CertTextGetVersion(const char* certText, uint32_t reserved, char* buffer) {
  return certIntoBuffer(certText, reserved, buffer, ZQXCrypt_CertGetVersion);
}

// The fingerprint is taken over the certificate's DER bytes, decoded from text under the
// "CERTIFICATE" label. A 20-byte digest gives 40 hex characters.
int ZQXCrypt_CertTextGetFingerprint(const char* certText, uint32_t digestCode, char** out) {
  if (out == nullptr || certText == nullptr) return ZQX_E_INVALID_ARG;
  Blob der, digest;
  int rc = ZQXCrypt_Decode(certText, static_cast<int>(std::strlen(certText)), &der.b, "CERTIFICATE");
  if (rc == 0) rc = digestOf(der.b.bytes, der.b.length, digestCode, &digest);
  return rc != 0 ? rc : hexText(digest.b.bytes, digest.b.length, out);
}

int ZQXCrypt_CertTextOCSPVerify(const char* requestorCertText, const char* requestorKeyText, const char* password,
                                const char* certText, const char* issuerCertsText, const char* responderCertText,
                                const char* url) {
  // The issuer text is loaded into a store. The requestor certificate, requestor key and responder
  // are decoded only when given.
  if (certText == nullptr || issuerCertsText == nullptr || url == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptHandle* raw = nullptr;
  int rc = ZQXCrypt_LoadStore(&raw, issuerCertsText, nullptr);
  Handle store(raw);
  Handle cert, requestor, requestorKey, responder;
  if (rc == 0) rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  if (rc == 0 && given(requestorCertText)) rc = decodeText(requestorCertText, ZQX_TYPE_CERT, &requestor);
  if (rc == 0 && given(requestorKeyText))
    rc = decodeText(requestorKeyText, ZQX_TYPE_PRIVATE_KEY, &requestorKey, password);
  if (rc == 0 && given(responderCertText)) rc = decodeText(responderCertText, ZQX_TYPE_CERT, &responder);
  if (rc != 0) return rc;
  Blob response;
  // The response blob is discarded, so only the check's result code reaches the caller.
  return ZQXCrypt_OCSPVerifyCert(requestor.get(), requestorKey.get(), cert.get(), store.get(), responder.get(), url,
                                 0, &response.b);
}

// Signs the data with the file's first key, returning base64 signature text and the first
// certificate's text. Both outputs are set only when every step succeeds.
int ZQXCrypt_P12PureSign(const unsigned char* p12, int p12Length, const char* password, const unsigned char* data,
                         int dataLength, void*, void*, uint32_t flags, char** signatureText, char** certText) {
  if (signatureText == nullptr || certText == nullptr || data == nullptr) return ZQX_E_INVALID_ARG;
  P12 file;
  int rc = file.open(p12, p12Length, password);
  if (rc == 0) rc = file.takeKey();
  if (rc == 0) rc = file.takeCert();
  Blob signature, text;
  if (rc == 0) rc = ZQXCrypt_PureSign(file.key.get(), data, dataLength, flags, &signature.b);
  if (rc == 0) rc = ZQXCrypt_Encode(signature.b.bytes, signature.b.length, &text.b, nullptr);
  char* certOut = nullptr;
  if (rc == 0) rc = encodeText(file.cert.get(), ZQX_TYPE_CERT, &certOut);
  if (rc != 0) return rc;
  handOut(&text.b, signatureText);
  *certText = certOut;
  return 0;
}

int ZQXCrypt_P12CountUserCertificates(const unsigned char* p12, int p12Length, const char* password, int* out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  P12 file;
  int rc = file.open(p12, p12Length, password);
  return rc != 0 ? rc : ZQXCrypt_P12GetUserCertificateCount(file.pfx.get(), nullptr, out);
}

// Rebuilds the PKCS#12 file from its first key and certificate, under the same password it was
// opened with.
int ZQXCrypt_P12Rebuild(const unsigned char* p12, int p12Length, const char* password, unsigned char** out,
                        int* outLength) {
  if (out == nullptr || outLength == nullptr) return ZQX_E_INVALID_ARG;
  P12 file;
  int rc = file.open(p12, p12Length, password);
  if (rc == 0) rc = file.takeKey();
  if (rc == 0) rc = file.takeCert();
  return rc != 0 ? rc
                 : ZQXCrypt_CreatePKCS12(file.key.get(), file.cert.get(), nullptr, 0, out, outLength, password);
}

// The first certificate is checked against the subject filter; -1 is passed through as given.
int ZQXCrypt_P12ValidateUserCertificate(const unsigned char* p12, int p12Length, const char* password,
                                        const char* subjectFilter) {
  P12 file;
  int rc = file.open(p12, p12Length, password);
  if (rc == 0) rc = file.takeCert();
  return rc != 0 ? rc : ZQXCrypt_ValidateCertificate(file.cert.get(), subjectFilter, -1);
}

// A store loaded with no texts must succeed before the certificate is written into the caller's
// blob as base64.
int ZQXCrypt_P12GetUserCertificateText(const unsigned char* p12, int p12Length, const char* password,
                                       ZQXCryptBlob* out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  P12 file;
  int rc = file.open(p12, p12Length, password);
  if (rc == 0) rc = file.takeKey();  // a file without its key is refused
  if (rc == 0) rc = file.takeCert();
  ZQXCryptHandle* raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_LoadStore(&raw, nullptr, nullptr);
  Handle store(raw);
  return rc != 0 ? rc : ZQXCrypt_EncodeObject(file.cert.get(), ZQX_TYPE_CERT, out, ZQX_FLAG_BASE64, nullptr);
}

}  // extern "C"
