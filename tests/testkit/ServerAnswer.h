#pragma once
// The bank's server side of a component's gate, made with OpenSSL directly
// (not by the components' code): the challenge C(n) decrypts to n, and the
// answer is C(n + 1), where C(x) = base64(3DES-CBC(key, iv, decimal x)) and
// key/iv = PBKDF2-HMAC-SHA1(base64(SHA-1(source)), salt, 1 iteration).
#include <openssl/evp.h>

#include <string>

namespace brix::testkit {

inline std::string serverCrypt(const std::string& source, const unsigned char (&salt)[8], bool encrypt,
                               const std::string& in) {
  unsigned char digest[20];
  unsigned int dl = 0;
  EVP_Digest(source.data(), source.size(), digest, &dl, EVP_sha1(), nullptr);
  unsigned char pw[32];
  const int pl = EVP_EncodeBlock(pw, digest, 20);
  unsigned char ki[32];
  PKCS5_PBKDF2_HMAC(reinterpret_cast<char*>(pw), pl, salt, 8, 1, EVP_sha1(), 32, ki);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char out[256];
  int a = 0;
  int b = 0;
  const bool ok = in.size() <= 200 && EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, ki, ki + 24, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out, &a, reinterpret_cast<const unsigned char*>(in.data()),
                                   static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(a + b)) : "";
}

// The answer to the challenge; "" when it does not decrypt to a number.
inline std::string serverAnswer(const std::string& source, const unsigned char (&salt)[8],
                                const std::string& challenge) {
  unsigned char raw[256];
  if (challenge.empty() || challenge.size() > 300) return "";
  const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(challenge.data()),
                                static_cast<int>(challenge.size()));
  if (n <= 0) return "";
  // EVP_DecodeBlock keeps the padding bytes; 3DES blocks are 8 bytes.
  const std::string plain =
      serverCrypt(source, salt, false, std::string(reinterpret_cast<char*>(raw), static_cast<std::size_t>(n / 8 * 8)));
  if (plain.empty() || plain.find_first_not_of("0123456789") != std::string::npos) return "";
  const std::string next = serverCrypt(source, salt, true, std::to_string(std::stoul(plain) + 1));
  unsigned char out[256];
  const int m = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(next.data()),
                                static_cast<int>(next.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(m));
}

}  // namespace brix::testkit
