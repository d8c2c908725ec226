/*
 * Builds the texts a component uses to check that a server knows its shared secret. The settings
 * hold two identifiers, a join format and an 8-byte salt, and readChallengeSettings can override
 * each of them from an ini section. joinIdentifiers substitutes the identifiers into the format,
 * password hashes the result with SHA-1 and base64-encodes it, and PBKDF2 turns that password and
 * the salt into a triple-DES key and IV. encryptChallengeNumber encrypts a decimal number with
 * that key, and makeServerChallenge produces a random number's encryption together with its
 * successor's.
 */
#include "support/ServerChallenge.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/core/IniFile.h"
#include "platform/core/Random.h"
#include "platform/core/Wipe.h"

namespace brix::support {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool parseSalt(const std::string& hex, std::uint8_t (&salt)[8]) {
  // Only exactly 16 hex digits are accepted, in either letter case, and decoding goes into a local
  // array first, so a bad digit leaves the caller's salt untouched. For example, "7f" decodes to
  // 127.
  if (hex.size() != 16) return false;
  std::uint8_t parsed[8];
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned v = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    parsed[i] = static_cast<std::uint8_t>(v);
  }
  std::memcpy(salt, parsed, sizeof parsed);
  return true;
}

std::string base64(const unsigned char* data, int length) {
  // Room for 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes: a
  // 20-byte SHA-1 digest needs 4 * 7 + 1 = 29 bytes and encodes to 28 characters.
  std::string out(static_cast<std::size_t>(4 * ((length + 2) / 3)) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, length);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// base64(SHA-1(joined identifiers)).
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

ChallengeSettings challengeSettings(const char* identifier1, const char* identifier2,
                                    const std::uint8_t (&salt)[8]) {
  ChallengeSettings s;
  s.identifier1 = identifier1;
  s.identifier2 = identifier2;
  s.joinFormat = "%s::%s";
  std::memcpy(s.salt, salt, sizeof s.salt);
  return s;
}

ChallengeSettings readChallengeSettings(const std::string& iniPath, const ChallengeSettings& defaults) {
  ChallengeSettings s = defaults;
  constexpr std::size_t kCapacity = 256;
  std::string value;
  // A read that succeeds but yields an empty text still keeps the default.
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
  // No empty check is needed here, because parseSalt rejects anything that is not 16 hex digits.
  if (ini::readValue(iniPath, "ServerChallenge", "SaltHex", kCapacity, value) == 0) {
    parseSalt(value, s.salt);
  }
  return s;
}

bool sameChallengeValues(const ChallengeSettings& a, const ChallengeSettings& b) {
  // Only the joined text is compared, not each field: "ab" and "c" with "%s%s" equal "a" and "bc"
  // with the same format.
  return joinIdentifiers(a) == joinIdentifiers(b) && std::memcmp(a.salt, b.salt, sizeof a.salt) == 0;
}

std::string joinIdentifiers(const ChallengeSettings& s) {
  const std::string& f = s.joinFormat;
  const std::size_t first = f.find("%s");
  if (first == std::string::npos) return {};
  const std::size_t second = f.find("%s", first + 2);
  // The format needs exactly two "%s": "%s-%s-%s" gives "". An empty result then makes password,
  // and so every challenge, fail.
  if (second == std::string::npos || f.find("%s", second + 2) != std::string::npos) return {};
  // With "%s::%s" and the identifiers X and Y this yields X::Y.
  return f.substr(0, first) + s.identifier1 + f.substr(first + 2, second - first - 2) +
         s.identifier2 + f.substr(second + 2);
}

bool encryptChallengeNumber(const ChallengeSettings& s, unsigned n, std::string& out) {
  out.clear();
  std::string pw;
  if (!password(s, pw)) return false;
  // 24-byte triple-DES key followed by the 8-byte IV.
  unsigned char keyIv[32];
  // A single iteration fills 32 bytes: key bytes 0 to 23 and IV bytes 24 to 31. The password is
  // wiped before the result is checked, so it is cleared on both paths.
  const bool derived = PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), s.salt,
                                         sizeof s.salt, 1, EVP_sha1(), sizeof keyIv, keyIv) == 1;
  secureZero(pw.data(), pw.size());
  if (!derived) return false;
  // The plaintext is the bare decimal digits with no terminator, so 1234 becomes four bytes that
  // padding fills out to one 8-byte block. Ten digits at most fit in 16 bytes, well inside cipher.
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
  // The key and IV are wiped whether or not encryption succeeded.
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
  // Masking to 15 bits keeps n within 0 to 32767, so the answer n + 1 reaches at most 32768.
  const unsigned n = r & 0x7FFFu;
  std::string c;
  std::string e;
  // Both texts are built in locals so that the outputs stay empty unless both encryptions succeed.
  if (!encryptChallengeNumber(s, n, c) || !encryptChallengeNumber(s, n + 1, e)) return false;
  challenge = std::move(c);
  expected = std::move(e);
  return true;
}

}  // namespace brix::support
