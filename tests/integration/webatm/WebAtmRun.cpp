#include "tests/integration/webatm/WebAtmRun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <thread>

#include "tests/integration/pcsc/PcscRun.h"
#include "tests/tools/pcsc/WebAtmCard.h"
#include "token/ZQSCUtil.h"

namespace webatmtest {
namespace {

// C(n) = base64(3DES-CBC(PBKDF2-HMAC-SHA1(base64(SHA-1(id1::id2)), salt, 1))).
void keyIv(unsigned char (&out)[32]) {
  const std::string source = "E487CFB3-5A90-8723-0514-D439A25BBECD::BrixWebATMLM";
  unsigned char digest[20];
  unsigned int n = 0;
  EVP_Digest(source.data(), source.size(), digest, &n, EVP_sha1(), nullptr);
  unsigned char pw[64];
  const int pwLength = EVP_EncodeBlock(pw, digest, 20);
  const unsigned char salt[8] = {0x5A, 0x57, 0x41, 0x54, 0x4D, 0x4C, 0x4D, 0x3C};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw), pwLength, salt, 8, 1, EVP_sha1(), 32, out);
}

std::string cipherText(bool encrypt, const std::string& in) {
  unsigned char k[32];
  keyIv(k);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char out[256];
  int a = 0;
  int b = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, k, k + 24, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, out, &a, reinterpret_cast<const unsigned char*>(in.data()),
                   static_cast<int>(in.size()));
  const bool ok = EVP_CipherFinal_ex(ctx, out + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(a + b)) : "";
}

}  // namespace

std::string gateAnswer(const std::string& challenge) {
  unsigned char raw[256];
  const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(challenge.data()),
                                static_cast<int>(challenge.size()));
  if (n <= 0) return "";
  // EVP_DecodeBlock keeps the padding bytes; 3DES blocks are 8 bytes.
  const std::string plain = cipherText(false, std::string(reinterpret_cast<char*>(raw), static_cast<std::size_t>(n / 8 * 8)));
  if (plain.empty()) return "";
  const std::string next = std::to_string(std::stoul(plain) + 1);
  const std::string c = cipherText(true, next);
  unsigned char out[256];
  const int m = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(c.data()),
                                static_cast<int>(c.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(m));
}

brix::test::Bytes expectedTac(const std::string& data) {
  const std::string& key = brix::test::WebAtmCard::kTacKey;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
  return brix::test::Bytes(mac, mac + 8);
}

std::string hex(const brix::test::Bytes& b) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool cardAnswers(const char* reader) {
  const auto end = std::chrono::steady_clock::now() + pcscrun::kBound;
  while (std::chrono::steady_clock::now() < end) {
    ZQSCCard* c = nullptr;
    if (ZQSCScanCardInReader(reader, 0, &c) == 0) {
      const unsigned char get[] = {0x00, 0x86, 0x00, 0x00, 0x08};
      unsigned char answer[258];
      std::uint32_t n = sizeof answer;
      std::uint32_t sw = 0;
      const int rc = sendRawAPDU(c, get, sizeof get, answer, &n, &sw);
      ZQSCReleaseCard(c);
      if (rc == 0) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace webatmtest
