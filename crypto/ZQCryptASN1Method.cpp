#include "crypto/ZQCryptASN1Method.h"

#include <openssl/evp.h>

#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"

namespace {

void freeKey(ZQXCryptHandle* handle) {
  if (handle == nullptr) return;
  EVP_PKEY_free(static_cast<EVP_PKEY*>(handle->object));  // wipes private values
  ZQXCrypt_Free(handle);
}

constexpr ZQXCryptObjectMethod kPrivateKeyObjectMethod = {nullptr, nullptr, nullptr, nullptr, freeKey};
constexpr ZQXCryptObjectMethod kPublicKeyObjectMethod = {nullptr, nullptr, nullptr, nullptr, freeKey};

}  // namespace

const ZQXCryptObjectMethod* zqxCryptGetPrivateKeyObjectMethod(void) { return &kPrivateKeyObjectMethod; }
const ZQXCryptObjectMethod* zqxCryptGetPublicKeyObjectMethod(void) { return &kPublicKeyObjectMethod; }

int zqxCryptWrapKey(ZQXCryptHandle** out, std::uint32_t type, EVP_PKEY* key) {
  if (out == nullptr || key == nullptr) return ZQX_E_INVALID_ARG;
  if (type == ZQX_TYPE_PRIVATE_KEY) {
    return zqxCryptCreateHandle(out, type, key, zqxCryptGetPrivateKeyObjectMethod(),
                                zqxCryptGetPrivateKeyMethod());
  }
  if (type == ZQX_TYPE_PUBLIC_KEY) {
    return zqxCryptCreateHandle(out, type, key, zqxCryptGetPublicKeyObjectMethod(),
                                zqxCryptGetPublicKeyMethod());
  }
  return ZQX_E_INVALID_ARG;
}
