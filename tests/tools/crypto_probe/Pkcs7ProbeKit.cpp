/*
 * Supplies the shared input and output steps of the PKCS#7 subcommands: bare flags are removed
 * from the arguments before Options::parse sees them, PEM files become library handles for
 * certificates, private keys and CA/CRL stores, and raw bytes go to stdout. The certificate and
 * key loaders print a message on stderr and return null on failure, so callers only pick an exit
 * code. The store loader gives back the library's own code through rc.
 */
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptStore.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {

std::vector<bool> takeFlags(std::vector<std::string>* args, const std::vector<std::string>& names) {
  std::vector<bool> present;
  for (const std::string& name : names) {
    // Only the first occurrence of each flag is removed, so a repeated flag stays in args and the
    // later Options::parse rejects it.
    auto it = std::find(args->begin(), args->end(), "--" + name);
    present.push_back(it != args->end());
    if (it != args->end()) args->erase(it);
  }
  return present;
}

ZQXCryptHandle* loadCert(const std::string& path) {
  std::vector<unsigned char> pem;
  ZQXCryptHandle* h = nullptr;
  // A file that cannot be read counts as rc -1 and goes through the same message as a decode
  // failure.
  int rc = readFile(path, &pem) ? ZQXCrypt_DecodeObject(&h, ZQX_TYPE_CERT, pem.data(), static_cast<int>(pem.size()),
                                                         0x2000, nullptr)
                                : -1;
  if (rc != 0) std::fprintf(stderr, "crypto_probe: certificate %s: %d\n", path.c_str(), rc);
  return h;
}

ZQXCryptHandle* loadKey(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ZQXCryptHandle* h = nullptr;
  // The EVP_PKEY is freed here only when it could not be wrapped; after a successful wrap it is
  // released through the handle.
  if (key == nullptr || zqxCryptWrapKey(&h, ZQX_TYPE_PRIVATE_KEY, key) != 0) {
    EVP_PKEY_free(key);
    std::fprintf(stderr, "crypto_probe: key %s unreadable\n", path.c_str());
    return nullptr;
  }
  return h;
}

ZQXCryptHandle* loadStoreFiles(const std::string& caPath, const std::string& crlPath, int* rc) {
  std::vector<unsigned char> ca;
  std::vector<unsigned char> crl;
  // An empty crlPath skips the CRL, so crlText becomes an empty string instead of the call
  // failing.
  if (!readFile(caPath, &ca) || (!crlPath.empty() && !readFile(crlPath, &crl))) {
    *rc = -1;
    return nullptr;
  }
  // The bytes are copied into strings so that the library receives NUL-terminated text.
  std::string caText(ca.begin(), ca.end());
  std::string crlText(crl.begin(), crl.end());
  ZQXCryptHandle* h = nullptr;
  *rc = ZQXCrypt_LoadStore(&h, caText.c_str(), crlText.c_str());
  return h;
}

bool writeOut(const unsigned char* bytes, int length) {
  // The flush is part of the result, so buffered output that fails to reach stdout still turns
  // into a failure.
  return std::fwrite(bytes, 1, static_cast<size_t>(length), stdout) == static_cast<size_t>(length) &&
         std::fflush(stdout) == 0;
}

}  // namespace brix::probe
