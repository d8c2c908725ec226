#include "webatm_component/ServerChallenge.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/core/IniFile.h"
#include "platform/core/Random.h"
#include "platform/core/Wipe.h"

namespace brix::webatm {
namespace {

constexpr std::uint8_t kDefaultSalt[8] = {0x5A, 0x57, 0x41, 0x54, 0x4D, 0x4C, 0x4D, 0x3C};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseSalt(const std::string& hex, std::uint8_t (&salt)[8]) {
  if (hex.size() != 16) return false;
  std::uint8_t parsed[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    parsed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  std::memcpy(salt, parsed, sizeof parsed);
  return true;
}

std::string base64(const unsigned char* data, int length) {
  std::string out(static_cast<std::size_t>(4 * ((length + 2) / 3)) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, length);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The format with its two "%s" replaced (plain substitution, no printf);
// "" when it does not hold exactly two.
std::string joinIdentifiers(const ChallengeSettings& s) {
  const std::string& f = s.joinFormat;
  const std::size_t first = f.find("%s");
  if (first == std::string::npos) return {};
  const std::size_t second = f.find("%s", first + 2);
  if (second == std::string::npos || f.find("%s", second + 2) != std::string::npos) return {};
  return f.substr(0, first) + s.identifier1 + f.substr(first + 2, second - first - 2) +
         s.identifier2 + f.substr(second + 2);
}

bool password(const ChallengeSettings& s, std::string& out) {
  const std::string source = joinIdentifiers(s);
  if (source.empty()) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(source.data(), source.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    return false;
  }
  out = base64(digest, static_cast<int>(length));
  return true;
}

}  // namespace

ChallengeSettings defaultChallengeSettings() {
  ChallengeSettings s;
  s.identifier1 = "E487CFB3-5A90-8723-0514-D439A25BBECD";
  s.identifier2 = "BrixWebATMLM";
  s.joinFormat = "%s::%s";
  std::memcpy(s.salt, kDefaultSalt, sizeof s.salt);
  return s;
}

ChallengeSettings readChallengeSettings(const std::string& iniPath) {
  ChallengeSettings s = defaultChallengeSettings();
  constexpr std::size_t kCapacity = 256;
  std::string value;
  if (ini::readValue(iniPath, "ServerChallenge", "Identifier1", kCapacity, value) == 0 &&
      !value.empty()) {
    s.identifier1 = value;
  }
  if (ini::readValue(iniPath, "ServerChallenge", "Identifier2", kCapacity, value) == 0 &&
      !value.empty()) {
    s.identifier2 = value;
  }
  if (ini::readValue(iniPath, "ServerChallenge", "JoinFormat", kCapacity, value) == 0 &&
      !value.empty()) {
    s.joinFormat = value;
  }
  if (ini::readValue(iniPath, "ServerChallenge", "SaltHex", kCapacity, value) == 0) {
    parseSalt(value, s.salt);
  }
  return s;
}

bool encryptChallengeNumber(const ChallengeSettings& s, unsigned n, std::string& out) {
  out.clear();
  std::string pw;
  if (!password(s, pw)) return false;
  unsigned char keyIv[32];  // 24-byte triple-DES key, then the 8-byte IV
  const bool derived = PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), s.salt,
                                         sizeof s.salt, 1, EVP_sha1(), sizeof keyIv, keyIv) == 1;
  secureZero(pw.data(), pw.size());
  if (!derived) return false;
  const std::string text = std::to_string(n);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  unsigned char cipher[64];
  int length = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, keyIv, keyIv + 24) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &length,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + length, &tail) == 1;
  secureZero(keyIv, sizeof keyIv);
  if (!ok) return false;
  out = base64(cipher, length + tail);
  return true;
}

bool makeServerChallenge(const ChallengeSettings& s, std::string& challenge,
                         std::string& expected) {
  challenge.clear();
  expected.clear();
  std::uint16_t r = 0;
  if (!randomBytes(&r, sizeof r)) return false;
  const unsigned n = r & 0x7FFFu;
  std::string c;
  std::string e;
  if (!encryptChallengeNumber(s, n, c) || !encryptChallengeNumber(s, n + 1, e)) return false;
  challenge = std::move(c);
  expected = std::move(e);
  return true;
}

}  // namespace brix::webatm
