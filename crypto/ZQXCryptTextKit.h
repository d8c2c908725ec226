#pragma once
// Helpers of the text functions: handles released on every path, objects
// decoded from text, the key-usage filter and text hand-out.
#include <cstring>
#include <memory>

#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptExtensions.h"

namespace zqx_text {

struct HandleFree {
  void operator()(ZQXCryptHandle* h) const { ZQXCrypt_FreeHandle(h); }
};
using Handle = std::unique_ptr<ZQXCryptHandle, HandleFree>;

// An object of the type from base64 or PEM text (private keys with the
// password); a null text is 5005.
inline int decodeText(const char* text, uint32_t type, Handle* out, const char* password = nullptr) {
  if (text == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_DecodeObject(&h, type, reinterpret_cast<const unsigned char*>(text),
                                 static_cast<int>(std::strlen(text)), ZQX_FLAG_TEXT_INPUT, password);
  out->reset(h);
  return rc;
}

// A certificate passes when it has no key-usage extension or every required
// bit is set.
inline int checkUsage(ZQXCryptHandle* cert, int required) {
  int usage = 0;
  int rc = ZQXCrypt_CertGetKeyUsage(cert, &usage);
  if (rc == ZQX_E_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  return (required & usage) != required ? ZQX_E_KEY_USAGE : 0;
}

// Hands out the text of a blob (zero-terminated) and leaves the blob empty.
inline void handOut(ZQXCryptBlob* blob, char** out) {
  *out = reinterpret_cast<char*>(blob->bytes);
  blob->bytes = nullptr;
  blob->length = 0;
}

}  // namespace zqx_text
