#pragma once
// Owns one crypto-library blob: handed to a function as its output, wiped
// and freed on every path.
#include <string>

#include "crypto/ZQCryptLib.h"

namespace brix::gpki {

struct CryptBlobOwner {
  ZQXCryptBlob b{0, nullptr};
  CryptBlobOwner() = default;
  CryptBlobOwner(const CryptBlobOwner&) = delete;
  CryptBlobOwner& operator=(const CryptBlobOwner&) = delete;
  ~CryptBlobOwner() { ZQXCrypt_FreeBlob(&b); }
  // The bytes as text (empty when none).
  std::string text() const {
    return b.bytes != nullptr && b.length > 0 ? std::string(reinterpret_cast<const char*>(b.bytes), b.length) : "";
  }
};

}  // namespace brix::gpki
