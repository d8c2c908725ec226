#pragma once
// A wrong password under which an encrypted PKCS#8 (EncryptedPrivateKeyInfo,
// DER) decrypts with valid CBC padding: about one in 256 does, and its
// garbage then fails only in the parse. Found with OpenSSL's own PBE
// decryption, not the system's.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace brix::testkit {

// Empty if none of the tries gets past the padding (odds about 3e-9).
inline std::string wrongPasswordPastThePadding(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return {};
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* encrypted = nullptr;
  X509_SIG_get0(sig, &algorithm, &encrypted);
  std::string found;
  for (int i = 0; i < 5000 && found.empty(); ++i) {
    std::string password = "wrong-" + std::to_string(i);
    unsigned char* plain = nullptr;
    int plainLength = 0;
    if (PKCS12_pbe_crypt(algorithm, password.c_str(), static_cast<int>(password.size()), encrypted->data,
                         encrypted->length, &plain, &plainLength, 0) != nullptr) {
      OPENSSL_clear_free(plain, static_cast<size_t>(plainLength));
      found = password;
    }
    ERR_clear_error();
  }
  X509_SIG_free(sig);
  return found;
}

}  // namespace brix::testkit
