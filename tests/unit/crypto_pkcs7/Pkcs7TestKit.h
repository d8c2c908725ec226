#pragma once
// Fixture files made by the openssl command line (make-fixtures.sh) and the
// handles the PKCS#7 and store tests build from them.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"
#include "tests/unit/crypto/CryptoTestKit.h"

namespace brix::pkcs7test {

using brix::test::Bytes;
using brix::test::bytesOf;
using brix::test::digestOf;
using brix::test::Handle;
using brix::test::OwnedBlob;

struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using P7 = std::unique_ptr<PKCS7, P7Free>;

// The folder the fixture step filled ($BRIX_PKCS7_FIXTURES).
std::string fixtureDir();
// A fixture file's path; a name that begins with '/' is a path already.
std::string path(const std::string& name);
Bytes readFile(const std::string& name);
std::string readText(const std::string& name);

Handle cert(const std::string& name);    // PEM certificate -> type 1
Handle crl(const std::string& name);     // PEM CRL -> type 3
Handle privateKey(const std::string& name);  // PEM key -> type 6
Handle publicKey(const std::string& name);   // public part of a PEM key -> type 7
Handle pkcs7(const Bytes& der);          // DER -> type 4
Handle pkcs7File(const std::string& name);
// A store from concatenated PEM files ("" for none); asserts success.
Handle store(const std::vector<std::string>& certFiles, const std::vector<std::string>& crlFiles);
int loadStore(const std::vector<std::string>& certFiles, const std::vector<std::string>& crlFiles,
              Handle* out);

// DER of a PKCS#7 handle, and the OpenSSL object parsed back from it.
Bytes der(ZQXCryptHandle* p7);
P7 parse(const Bytes& der);

// A key read from a PEM file, owned by the caller.
EVP_PKEY* readPkey(const std::string& name);
// Seconds since 1970 of a certificate's notBefore / notAfter.
long long notBefore(const std::string& certName);
long long notAfter(const std::string& certName);

}  // namespace brix::pkcs7test
