#pragma once
// Owners of what the crypto library and the CryptoAPI library hand out
// (handles, texts, blobs): each freed on every path by its library's own
// function; and the certificate decoding the certificate methods share.
#include <memory>
#include <string>

#include "crypto/ZQCryptLib.h"
#include "token/ZQXCAPI.h"

namespace brix::gpki {

struct CapiHandleFree {
  void operator()(ZQXCAPIHandle* h) const { ZQXCAPI_FreeHandle(h); }
};
using CapiHandle = std::unique_ptr<ZQXCAPIHandle, CapiHandleFree>;
struct CapiFree {
  void operator()(void* p) const { ZQXCAPI_Free(p); }
};
struct CryptHandleFree {
  void operator()(ZQXCryptHandle* h) const { ZQXCrypt_FreeHandle(h); }
};
using CryptHandle = std::unique_ptr<ZQXCryptHandle, CryptHandleFree>;
struct CryptFree {
  void operator()(void* p) const { ZQXCrypt_Free(p); }
};
using CryptText = std::unique_ptr<char, CryptFree>;
struct CryptBlob {
  ZQXCryptBlob blob{0, nullptr};
  CryptBlob() = default;
  CryptBlob(const CryptBlob&) = delete;
  CryptBlob& operator=(const CryptBlob&) = delete;
  ~CryptBlob() { ZQXCrypt_FreeBlob(&blob); }
};

// The certificate text (PEM or base64) decoded by the crypto library, and
// its public key (GpkiCertFieldWork.cpp).
int decodeCryptCert(const std::string& cert, CryptHandle& out);
int certPublicKey(const std::string& cert, CryptHandle& key);

}  // namespace brix::gpki
