// The CryptoAPI library's DER readers over any bytes: RSA private and
// public keys, certificates, PKCS #7 messages and signer infos, as DER and
// as text. A decode either fails with the type's code and leaves nothing,
// or gives an object that encodes again.
#include <cstddef>
#include <cstdint>

#include "token/ZQXCAPI.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  // The first byte picks the type and the text flag.
  const std::uint32_t types[] = {ZQXCAPI_TYPE_PRIVATE_KEY, ZQXCAPI_TYPE_PUBLIC_KEY, ZQXCAPI_TYPE_CERT,
                                 ZQXCAPI_TYPE_PKCS7, ZQXCAPI_TYPE_SIGNER_INFO};
  const std::uint32_t type = types[data[0] % 5];
  const std::uint32_t flags = (data[0] & 0x80) != 0 ? 0x2000 : 0;
  ZQXCAPIHandle* h = nullptr;
  const int rc = ZQXCAPI_DecodeObject(&h, type, data + 1, static_cast<int>(size - 1), flags, nullptr);
  if (rc != 0) {
    if (h != nullptr) __builtin_trap();
    return 0;
  }
  ZQXCAPIBlob out{0, nullptr};
  if (ZQXCAPI_EncodeObject(h, type, &out, 0, nullptr) != 0) __builtin_trap();
  ZQXCAPI_FreeBlob(&out);
  ZQXCAPI_FreeHandle(h);
  return 0;
}
