#pragma once
// The server challenge that opens the WebATM object's gate: the page's
// server proves it knows the shared key by answering C(n) with C(n + 1),
// where C(x) = base64(3DES-CBC(key, iv, decimal x)) and key/iv come from
// PBKDF2-HMAC-SHA1 (RFC 8018) over base64(SHA-1(identifier 1 joined with
// identifier 2)), an 8-byte salt and one iteration.
//
// The identifiers, the join format and the salt are settings
// ([ServerChallenge] of BrixWebATM.ini in the Windows folder) so that they
// can follow the bank's server; the defaults are below.
#include <cstdint>
#include <string>

namespace brix::webatm {

struct ChallengeSettings {
  std::string identifier1;  // 36 characters in GUID form
  std::string identifier2;  // 12-character name
  std::string joinFormat;   // two "%s", replaced by the identifiers in order
  std::uint8_t salt[8];
};

ChallengeSettings defaultChallengeSettings();

// Reads [ServerChallenge] Identifier1, Identifier2, JoinFormat and SaltHex
// from `iniPath`; a missing or malformed value keeps its default.
ChallengeSettings readChallengeSettings(const std::string& iniPath);

// C(n); false when it cannot be built.
bool encryptChallengeNumber(const ChallengeSettings& s, unsigned n, std::string& out);

// A new challenge and its expected answer, n from the kernel's random source
// in 0..32767. False (both empty) when randomness or the cipher fails.
bool makeServerChallenge(const ChallengeSettings& s, std::string& challenge, std::string& expected);

}  // namespace brix::webatm
