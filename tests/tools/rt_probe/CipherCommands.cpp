// sha512 TEXT: upper-case hex SHA-512 of the text.
// aes-enc --key HEX --iv HEX TEXT: the "LumacrestAESCBC" ciphertext of TEXT
//   under that run key and IV, as lower-case hex.
// aes-dec --key HEX --iv HEX HEX: the deciphered text (prefix removed);
//   exit 1 when it can't be deciphered.
#include <cstdio>
#include <cstring>
#include <string>

#include "Probe.h"
#include "runtime/AES.h"
#include "runtime/Tool.h"

namespace {

using brix::rt::Text;

int runSha512(const probe::Args& args) {
  if (args.size() != 1) return probe::kUsage;
  Text hex = brix::rt::sha512Hex(args[0].c_str());
  if (hex == nullptr) return 1;
  std::printf("%s\n", hex.get());
  return 0;
}

// --key HEX(64) --iv HEX(32) VALUE
bool keyArgs(const probe::Args& args, Text& key, Text& iv, std::string& value) {
  if (args.size() != 5 || args[0] != "--key" || args[2] != "--iv") return false;
  if (args[1].size() != 2 * brix::rt::kAesKeySize || args[3].size() != 2 * brix::rt::kAesIvSize)
    return false;
  key = brix::rt::hexToBytes(args[1].c_str());
  iv = brix::rt::hexToBytes(args[3].c_str());
  value = args[4];
  return key != nullptr && iv != nullptr;
}

const uint8_t* bytes(const Text& t) { return reinterpret_cast<const uint8_t*>(t.get()); }

int runAesEnc(const probe::Args& args) {
  Text key, iv;
  std::string text;
  if (!keyArgs(args, key, iv, text)) return probe::kUsage;
  brix::rt::setAESRunKey(bytes(key), bytes(iv));
  std::size_t len = 0;
  Text cipher = brix::rt::encryptAESString(text.c_str(), &len);
  if (cipher == nullptr) return 1;
  for (std::size_t i = 0; i < len; ++i) std::printf("%02x", bytes(cipher)[i]);
  std::printf("\n");
  return 0;
}

int runAesDec(const probe::Args& args) {
  Text key, iv;
  std::string hex;
  if (!keyArgs(args, key, iv, hex)) return probe::kUsage;
  Text cipher = brix::rt::hexToBytes(hex.c_str());
  if (cipher == nullptr) return 1;
  Text plain = brix::rt::decryptAESString(bytes(cipher), hex.size() / 2, bytes(key), bytes(iv));
  if (plain == nullptr) return 1;
  std::printf("%s\n", plain.get());
  return 0;
}

const probe::Registration kSha512{"sha512", "sha512 TEXT", &runSha512};
const probe::Registration kAesEnc{"aes-enc", "aes-enc --key HEX --iv HEX TEXT", &runAesEnc};
const probe::Registration kAesDec{"aes-dec", "aes-dec --key HEX --iv HEX HEX", &runAesDec};

}  // namespace
