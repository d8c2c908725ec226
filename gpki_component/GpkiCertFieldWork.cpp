/*
 * Works out, inside the worker, the certificate or PKCS #7 field that a wire request names, and
 * puts the value in a SecretBuffer next to a status code. certFieldRequest packs the field, text,
 * flags, index and oid as five fields in that order, and serveCertField reads them back by those
 * same positions before picking a helper for each field. The Capi fields go through the CAPI-style
 * library and the rest through the crypto library. Each helper wraps the library's objects in
 * owner types, so they are released on every return.
 */
#include "gpki_component/GpkiCertFieldWork.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptExtensions.h"
#include "crypto/ZQXCryptP12.h"
#include "gpki_component/LibraryOwners.h"
#include "token/ZQXCAPI.h"

namespace brix::gpki {
namespace {

// kMissing covers a request with fewer than five fields or an unknown field number; kFailed covers
// a non-RSA key whose OpenSSL object cannot be read.
constexpr int kMissing = 5005;
constexpr int kFailed = 5001;

constexpr std::uint32_t kCapiCertType = 1;
constexpr std::uint32_t kCapiPublicKeyType = 7;
constexpr std::uint32_t kCapiFromText = 0x2000;
constexpr std::uint32_t kCapiBase64 = 0x1000;
// The longest serial number shown, in bytes.
constexpr std::uint32_t kSerialMaxBytes = 128;
// Room for the validity texts.
constexpr std::size_t kTimeTextRoom = 32;

// The handle goes into `out` whatever the status, so the owner frees anything the library made;
// callers check rc before using it.
int decodeCapiCert(const std::string& cert, CapiHandle& out) {
  ZQXCAPIHandle* raw = nullptr;
  const int rc = ZQXCAPI_DecodeObject(&raw, kCapiCertType, reinterpret_cast<const unsigned char*>(cert.data()),
                                      static_cast<int>(cert.size()), kCapiFromText, nullptr);
  out.reset(raw);
  return rc;
}

void putText(const char* text, SecretBuffer& out) {
  if (text != nullptr) out.assign(text, std::strlen(text));
}

// Stores the raw UTF-16 units as bytes, two for each unit, so "CN" gives 4 bytes; wideField on the
// other side rebuilds the text from them.
void putWide(const char16_t* text, SecretBuffer& out) {
  std::size_t n = 0;
  while (text != nullptr && text[n] != u'\0') ++n;
  out.assign(text, n * sizeof(char16_t));
}

void putNumber(long long value, SecretBuffer& out) {
  // 24 chars hold any long long in decimal, even -9223372036854775808 (20 chars), plus the NUL.
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%lld", value);
  out.assign(digits, static_cast<std::size_t>(n));
}

int capiSerial(const std::string& cert, SecretBuffer& out) {
  CapiHandle handle;
  int rc = decodeCapiCert(cert, handle);
  if (rc != 0) return rc;
  ZQXCAPIBlob serial{0, nullptr};
  rc = ZQXCAPI_CertGetSerialNumber(handle.get(), nullptr, &serial);
  if (rc != 0) return rc;
  // At most 128 serial bytes are shown, each as two uppercase hex digits: bytes 0x01 0xAB give
  // "01AB", and the longest text is 256 chars.
  const std::uint32_t shown = serial.length < kSerialMaxBytes ? serial.length : kSerialMaxBytes;
  std::string hex;
  hex.reserve(shown * 2);
  for (std::uint32_t i = 0; i < shown; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", serial.data[i]);
    hex += two;
  }
  ZQXCAPI_FreeBlob(&serial);
  out.assign(hex.data(), hex.size());
  return 0;
}

int capiName(const std::string& cert, bool issuer, std::int64_t flags, SecretBuffer& out) {
  char16_t* text = nullptr;
  // The issuer ignores flags; the subject uses the CN form, with flags as its selector, only when
  // flags is nonzero.
  const int rc = issuer      ? ZQXCAPI_CertTextGetIssuer(cert.c_str(), nullptr, &text)
                 : flags != 0 ? ZQXCAPI_CertTextGetSubjectCNU(cert.c_str(), static_cast<std::uint32_t>(flags), &text)
                              : ZQXCAPI_CertTextGetSubject(cert.c_str(), nullptr, &text);
  // Owns the library's text from here on, so it is freed on success and on failure.
  const std::unique_ptr<char16_t, CapiFree> owned(text);
  if (rc == 0) putWide(text, out);
  return rc;
}

int capiPublicKey(const std::string& cert, SecretBuffer& out) {
  CapiHandle handle;
  int rc = decodeCapiCert(cert, handle);
  if (rc != 0) return rc;
  ZQXCAPIHandle* raw = nullptr;
  rc = ZQXCAPI_GetCertPublicKey(handle.get(), &raw);
  // Wrapped before the status check so that a key handed back with an error is still released.
  const CapiHandle key(raw);
  if (rc != 0) return rc;
  ZQXCAPIBlob text{0, nullptr};
  int armour = 0;
  rc = ZQXCAPI_EncodeObject(key.get(), kCapiPublicKeyType, &text, kCapiBase64, &armour);
  if (rc != 0) return rc;
  out.assign(text.data, text.length);
  ZQXCAPI_FreeBlob(&text);
  return 0;
}

int capiTime(const std::string& cert, bool notAfter, std::int64_t flags, SecretBuffer& out) {
  // Starts as an empty terminated text, so putText always reads a bounded string within the 32
  // chars.
  char time[kTimeTextRoom] = "";
  const int rc = notAfter ? ZQXCAPI_CertTextGetNotAfter(cert.c_str(), static_cast<int>(flags), time)
                          : ZQXCAPI_CertTextGetNotBefore(cert.c_str(), static_cast<int>(flags), time);
  if (rc == 0) putText(time, out);
  return rc;
}

int capiVersion(const std::string& cert, SecretBuffer& out) {
  CapiHandle handle;
  int rc = decodeCapiCert(cert, handle);
  if (rc != 0) return rc;
  char version[8] = "";
  rc = ZQXCAPI_CertGetVersion(handle.get(), nullptr, version);
  if (rc == 0) putText(version, out);
  return rc;
}

// A text the crypto library allocates, as the field.
int cryptText(int rc, char* text, SecretBuffer& out) {
  // Takes ownership first, so the library's text is freed even when rc reports a failure.
  const CryptText owned(text);
  if (rc == 0) putText(text, out);
  return rc;
}

// RSA keys: the key's size in bytes times 8. Other keys (EC) report their
// size in bits as such: their byte size is that of a signature, which would
// give P-256 a length of 576 bits.
int keyLength(const std::string& cert, SecretBuffer& out) {
  CryptHandle key;
  const int rc = certPublicKey(cert, key);
  if (rc != 0) return rc;
  long long bits = 0;
  if (zqxCryptKeyGetType(key.get()) == EVP_PKEY_RSA) {
    bits = static_cast<long long>(zqxCryptKeyGetSize(key.get())) * 8;
  } else {
    void* pkey = nullptr;
    // Non-RSA keys ask OpenSSL for the bits of the EVP_PKEY the handle wraps; for P-256 that gives
    // 256.
    if (zqxCryptGetHandleObject(&pkey, key.get(), ZQX_TYPE_PUBLIC_KEY) != 0 || pkey == nullptr) return kFailed;
    bits = EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(pkey));
  }
  putNumber(bits, out);
  return 0;
}

int keyUsage(const std::string& cert, SecretBuffer& out) {
  CryptHandle handle;
  int rc = decodeCryptCert(cert, handle);
  if (rc != 0) return rc;
  int bits = 0;
  rc = ZQXCrypt_CertGetKeyUsage(handle.get(), &bits);
  if (rc == 0) putNumber(bits, out);
  return rc;
}

int directoryAttr(const std::string& cert, const std::string& oid, SecretBuffer& out) {
  CryptHandle handle;
  int rc = decodeCryptCert(cert, handle);
  if (rc != 0) return rc;
  CryptBlob value;
  rc = ZQXCrypt_CertGetSubjectDirectoryAttrs(handle.get(), oid.c_str(), 0, &value.blob);
  if (rc != 0) return rc;
  const char* text = reinterpret_cast<const char*>(value.blob.bytes);
  // Reads up to the first NUL or the blob's length, whichever comes first, so an unterminated
  // value never reads past the blob.
  if (text != nullptr) out.assign(text, strnlen(text, value.blob.length));
  return 0;
}

}  // namespace

// Takes the text with its full length; the handle is kept even on failure, as in decodeCapiCert.
int decodeCryptCert(const std::string& cert, CryptHandle& out) {
  ZQXCryptHandle* raw = nullptr;
  const int rc = ZQXCrypt_DecodeObject(&raw, ZQX_TYPE_CERT, reinterpret_cast<const unsigned char*>(cert.data()),
                                       static_cast<int>(cert.size()), ZQX_FLAG_TEXT_INPUT, nullptr);
  out.reset(raw);
  return rc;
}

// The certificate handle is released on return; only the key handle goes back to the caller, set
// even when rc is nonzero.
int certPublicKey(const std::string& cert, CryptHandle& key) {
  CryptHandle handle;
  int rc = decodeCryptCert(cert, handle);
  if (rc != 0) return rc;
  ZQXCryptHandle* raw = nullptr;
  rc = ZQXCrypt_CertGetPublicKey(handle.get(), &raw);
  key.reset(raw);
  return rc;
}

// The positions 0 to 4 used here are the ones serveCertField reads; changing the order breaks
// every field.
wire::Message certFieldRequest(CertField field, const std::string& text, std::int64_t flags, std::int64_t index,
                               const std::string& oid) {
  wire::Message request;
  request.kind = wire::Kind::CertField;
  request.addNumber(static_cast<std::int64_t>(field));
  request.add(text);
  request.addNumber(flags);
  request.addNumber(index);
  request.add(oid);
  return request;
}

int serveCertField(const wire::Message& request, SecretBuffer& result) {
  // Checked before any field is read, so a short request never reaches text(1) through text(4).
  if (request.fields.size() < 5) return kMissing;
  // Keeps the field's full length: the decoders take data and size, while the text getters below
  // pass c_str and stop at the first NUL.
  const std::string text(request.text(1), request.fields[1].size());
  const std::int64_t flags = request.number(2, 0);
  const std::int64_t index = request.number(3, 0);
  const std::string oid = request.text(4);
  char* out = nullptr;
  // A number that matches no case falls out of the switch and is answered with kMissing.
  switch (static_cast<CertField>(request.number(0))) {
    case CertField::CapiSerialNumber: return capiSerial(text, result);
    case CertField::CapiIssuer: return capiName(text, true, flags, result);
    case CertField::CapiSubject: return capiName(text, false, flags, result);
    case CertField::CapiPublicKey: return capiPublicKey(text, result);
    case CertField::CapiNotBefore: return capiTime(text, false, flags, result);
    case CertField::CapiNotAfter: return capiTime(text, true, flags, result);
    case CertField::CapiVersion: return capiVersion(text, result);
    case CertField::SignatureAlgorithm: {
      const int rc = ZQXCrypt_CertTextGetSignatureAlgorithm(text.c_str(), nullptr, &out);
      return cryptText(rc, out, result);
    }
    case CertField::PkcsSignatureAlgorithm: {
      // `index` picks which signer of the PKCS #7 gives its algorithm.
      const int rc = ZQXCrypt_SignatureTextGetAlgorithm(text.c_str(), nullptr, static_cast<int>(index), &out);
      return cryptText(rc, out, result);
    }
    case CertField::Extension: {
      const int rc = ZQXCrypt_CertTextGetExtension(text.c_str(), static_cast<int>(flags), &out);
      return cryptText(rc, out, result);
    }
    case CertField::KeyLength: return keyLength(text, result);
    case CertField::KeyUsage: return keyUsage(text, result);
    case CertField::SubjectDirectoryAttrs: return directoryAttr(text, oid, result);
  }
  return kMissing;
}

}  // namespace brix::gpki
