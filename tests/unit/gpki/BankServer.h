#pragma once
// What the bank's server does with a challenge of a component: decrypt it to
// its number. Computed with EVP directly (SHA-1, PBKDF2, triple-DES CBC),
// not with the component's builder.
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brix::gpki {

inline std::vector<unsigned char> unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// What the bank's server does: decrypt the challenge to its number.
inline long serverDecrypt(const std::string& source, const unsigned char salt[8], const std::string& c) {
  unsigned char digest[20];
  unsigned int dl = 0;
  EVP_Digest(source.data(), source.size(), digest, &dl, EVP_sha1(), nullptr);
  unsigned char pw[32];
  const int pl = EVP_EncodeBlock(pw, digest, 20);
  unsigned char ki[32];
  PKCS5_PBKDF2_HMAC(reinterpret_cast<char*>(pw), pl, salt, 8, 1, EVP_sha1(), 32, ki);
  const std::vector<unsigned char> cipher = unbase64(c);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char out[64];
  int n = 0;
  int tail = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, ki, ki + 24) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &n, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return -1;
  const std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n + tail));
  return text.find_first_not_of("0123456789") == std::string::npos && !text.empty()
             ? std::strtol(text.c_str(), nullptr, 10)
             : -1;
}

}  // namespace brix::gpki
