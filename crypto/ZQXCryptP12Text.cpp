// Text functions of the GPKI component: inputs are zero-terminated base64 or
// PEM texts, outputs zero-terminated texts from ZQXCrypt_Malloc. Every handle
// made here is freed here, on success and on failure.
#include <cctype>
#include <cstring>
#include <memory>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptExtensions.h"
#include "crypto/ZQXCryptP12.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptStore.h"
#include "crypto/ZQXCryptTextKit.h"

namespace {

using zqx_text::checkUsage;
using zqx_text::decodeText;
using zqx_text::Handle;
using zqx_text::handOut;

// Recipient certificates collected from a text; the handles are freed with
// the list. The array starts at 10 entries and doubles when full.
class CertList {
 public:
  // The list owns every handle passed to add and frees them all here; items() only lends the
  // array.
  ~CertList() {
    for (int i = 0; i < count_; ++i) ZQXCrypt_FreeHandle(items_[i]);
    ZQXCrypt_Free(items_);
  }
  int add(ZQXCryptHandle* h) {
    // Capacity grows 0, 10, 20, 40. If growing fails, items_ keeps the old array, the destructor
    // still frees it, and the rejected handle stays with the caller.
    if (count_ == capacity_) {
      int next = capacity_ == 0 ? 10 : capacity_ * 2;
      void* grown = items_ == nullptr ? ZQXCrypt_Malloc(sizeof(ZQXCryptHandle*) * next)
                                      : ZQXCrypt_Realloc(items_, sizeof(ZQXCryptHandle*) * next);
      if (grown == nullptr) return ZQX_E_NO_MEMORY;
      items_ = static_cast<ZQXCryptHandle**>(grown);
      capacity_ = next;
    }
    items_[count_++] = h;
    return 0;
  }
  ZQXCryptHandle** items() { return items_; }
  int count() const { return count_; }

 private:
  ZQXCryptHandle** items_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

int collectCerts(const char* text, int requiredUsage, CertList* list) {
  const char* cursor = text;
  const char* end = text + std::strlen(text);
  while (cursor < end) {
    unsigned char* der = nullptr;
    int derLength = 0;
    ZQXCryptHandle* h = nullptr;
    int rc = 0;
    // Text between the blocks is passed over; a block that cannot be read
    // is never passed over here: every certificate given is a recipient,
    // under either label a certificate is written with (RFC 7468 section 5.1).
    const int read = zqxCryptReadPEMBlock(&cursor, end, kZQXLabelsCert, &der, &derLength);
    // A result of 0 means one block was decoded to DER and the cursor now stands past it.
    if (read == 0) {
      rc = ZQXCrypt_DecodeObject(&h, ZQX_TYPE_CERT, der, derLength, 0, nullptr);
      ZQXCrypt_Free(der);
    } else if (list->count() > 0) {
      if (read == kZQXCryptPemSetAside) return ZQX_E_BAD_CERT;
      while (cursor < end && std::isspace(static_cast<unsigned char>(*cursor))) ++cursor;
      if (cursor == end) break;
      return ZQX_E_BAD_CERT;  // something other than a block after the blocks
    } else {
      rc = ZQXCrypt_DecodeObject(&h, ZQX_TYPE_CERT, reinterpret_cast<const unsigned char*>(text),
                                 static_cast<int>(end - text), ZQX_FLAG_TEXT_INPUT, nullptr);
      cursor = end;
    }
    // When decoding fails, no handle exists yet. When the usage check or add fails, the list has
    // not taken h, so it is freed here.
    if (rc != 0) return rc;
    if (requiredUsage != 0) rc = checkUsage(h, requiredUsage);
    if (rc == 0) rc = list->add(h);
    if (rc != 0) {
      ZQXCrypt_FreeHandle(h);
      return rc;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int ZQXCrypt_CertTextEncrypt(const char* certText, const unsigned char* data, int dataLength, uint32_t cipher,
                             int requiredKeyUsage, uint32_t padding, char** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  CertList certs;
  // A null or empty text leaves the list empty, so ZQXCrypt_Encrypt receives a count of 0.
  if (certText != nullptr && certText[0] != '\0') {
    int rc = collectCerts(certText, requiredKeyUsage, &certs);
    if (rc != 0) return rc;
  }
  ZQXCryptBlob der{0, nullptr};
  int rc = ZQXCrypt_Encrypt(certs.items(), certs.count(), data, dataLength, cipher, padding, &der);
  ZQXCryptBlob text{0, nullptr};
  if (rc == 0) rc = ZQXCrypt_Encode(der.bytes, der.length, &text, nullptr);
  // The DER blob is freed whether or not encoding succeeded; text is handed out only on success.
  ZQXCrypt_FreeBlob(&der);
  if (rc == 0) handOut(&text, out);
  return rc;
}

int ZQXCrypt_CertTextGetExtension(const char* certText, int selector, char** out) {
  Handle cert;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  return rc != 0 ? rc : ZQXCrypt_CertGetExtensionByType(cert.get(), selector, out);
}

int ZQXCrypt_CertTextGetSignatureAlgorithm(const char* certText, void*, char** out) {
  Handle cert;
  int rc = decodeText(certText, ZQX_TYPE_CERT, &cert);
  return rc != 0 ? rc : ZQXCrypt_CertGetSignatureAlgorithm(cert.get(), 0, out);
}

int ZQXCrypt_SignatureTextGetAlgorithm(const char* pkcs7Text, void*, int signerIndex, char** out) {
  Handle p7;
  int rc = decodeText(pkcs7Text, ZQX_TYPE_PKCS7, &p7);
  return rc != 0 ? rc : ZQXCrypt_SignatureGetAlgorithm(p7.get(), nullptr, signerIndex, out);
}

int ZQXCrypt_P12Sign(const unsigned char* p12, int p12Length, const char* password, const unsigned char* data,
                     int dataLength, uint32_t flags, void*, uint32_t code, char** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptHandle* raw = nullptr;
  int rc = ZQXCrypt_DecodeObject(&raw, ZQX_TYPE_PKCS12, p12, p12Length, 0, nullptr);
  Handle pfx(raw);
  // Each step runs only after the previous one succeeded. Every Handle wraps raw even when raw is
  // null, so anything made along the way is freed on every path.
  if (rc == 0) rc = ZQXCrypt_P12Unpack(pfx.get(), password);
  // raw is reset before each call so that a failed step cannot leave the previous pointer to be
  // wrapped twice.
  raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_P12GetPrivateKey(pfx.get(), 0, nullptr, &raw);
  Handle key(raw);
  raw = nullptr;
  // A file with no user certificate fails here with ZQX_E_INDEX, because index 0 is not below a
  // count of 0.
  if (rc == 0) rc = ZQXCrypt_P12GetUserCertificate(pfx.get(), 0, nullptr, &raw);
  Handle cert(raw);
  raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_LoadStore(&raw, nullptr, nullptr);
  Handle store(raw);
  raw = nullptr;
  if (rc == 0) rc = ZQXCrypt_Sign(cert.get(), key.get(), store.get(), data, dataLength, flags, code, &raw);
  Handle signature(raw);
  ZQXCryptBlob text{0, nullptr};
  // The SignedData is written with ZQX_FLAG_BASE64, and that text is what reaches out.
  if (rc == 0) rc = ZQXCrypt_EncodeObject(signature.get(), ZQX_TYPE_PKCS7, &text, ZQX_FLAG_BASE64, nullptr);
  if (rc == 0) handOut(&text, out);
  return rc;
}

}  // extern "C"
