#pragma once
// Fixture files made by the openssl command line (make-fixtures.sh) and the
// handles the PKCS#7 and store tests build from them.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"

namespace brix::pkcs7test {

using Bytes = std::vector<unsigned char>;

struct HandleFree {
  void operator()(ZQXCryptHandle* h) const;
};
using Handle = std::unique_ptr<ZQXCryptHandle, HandleFree>;

struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using P7 = std::unique_ptr<PKCS7, P7Free>;

struct OwnedBlob {
  ZQXCryptBlob blob{0, nullptr};
  ~OwnedBlob();
  Bytes bytes() const { return Bytes(blob.bytes, blob.bytes + blob.length); }
};

// The folder the fixture step filled ($BRIX_PKCS7_FIXTURES).
std::string fixtureDir();
std::string path(const std::string& name);
Bytes readFile(const std::string& name);
std::string readText(const std::string& name);
Bytes bytesOf(const std::string& s);

Handle cert(const std::string& name);    // PEM certificate -> type 1
Handle crl(const std::string& name);     // PEM CRL -> type 3
Handle privateKey(const std::string& name);  // PEM key -> type 6
Handle pkcs7(const Bytes& der);          // DER -> type 4
Handle pkcs7File(const std::string& name);
// A store from concatenated PEM files ("" for none); asserts success.
Handle store(const std::vector<std::string>& certFiles, const std::vector<std::string>& crlFiles);
int loadStore(const std::vector<std::string>& certFiles, const std::vector<std::string>& crlFiles,
              Handle* out);

// DER of a PKCS#7 handle, and the OpenSSL object parsed back from it.
Bytes der(ZQXCryptHandle* p7);
P7 parse(const Bytes& der);

Bytes digestOf(const char* name, const Bytes& data);
// Seconds since 1970 of a certificate's notBefore / notAfter.
long long notBefore(const std::string& certName);
long long notAfter(const std::string& certName);

}  // namespace brix::pkcs7test
