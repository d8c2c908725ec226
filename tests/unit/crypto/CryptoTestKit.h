#pragma once
// Keys, handles and log capture shared by the crypto tests.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"

namespace brix::test {

using Bytes = std::vector<unsigned char>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct HandleFree {
  void operator()(ZQXCryptHandle* h) const;
};
using Handle = std::unique_ptr<ZQXCryptHandle, HandleFree>;

// A library-allocated blob released on scope exit.
struct OwnedBlob {
  ZQXCryptBlob blob{0, nullptr};
  ~OwnedBlob();
  ZQXCryptBlob* operator&() { return &blob; }
  Bytes bytes() const { return Bytes(blob.bytes, blob.bytes + blob.length); }
};

// Process-wide test keys, generated once: RSA-1024 (two of them) and P-256.
EVP_PKEY* rsaKey();
EVP_PKEY* otherRsaKey();
EVP_PKEY* ecKey();

// New handles around copies of key: the private one holds the whole key, the
// public one only the public part.
Handle privateHandle(EVP_PKEY* key);
Handle publicHandle(EVP_PKEY* key);

// Digest by name with EVP, the test's own oracle.
Bytes digestOf(const char* name, const Bytes& data);
Bytes bytesOf(const std::string& s);
// RSASSA-PSS check with MGF1 of the same digest and a salt of its length.
bool verifyPss(EVP_PKEY* key, const EVP_MD* md, const unsigned char* sig, std::size_t sigLen,
               const Bytes& digest);

// Sends the components' logger to <run dir>/crypto.log at level 5 (once per
// process) and returns everything logged so far.
void enableLog();
std::string logText();

}  // namespace brix::test
