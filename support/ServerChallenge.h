#pragma once
// The server challenge that opens a component object's gate: the page's
// server proves it knows the shared key by answering C(n) with C(n + 1),
// where C(x) = base64(3DES-CBC(key, iv, decimal x)) and key/iv come from
// PBKDF2-HMAC-SHA1 (RFC 8018) over base64(SHA-1(identifier 1, joined with
// identifier 2)), an 8-byte salt and one iteration.
//
// The identifiers, the join format and the salt are settings
// ([ServerChallenge] of the component's settings file in the Windows folder)
// so that they can follow the bank's server; each component has its own
// defaults.
#include <cstdint>
#include <string>

namespace brix::support {

struct ChallengeSettings {
  std::string identifier1;  // 36 characters in GUID form
  std::string identifier2;  // 12-character name
  std::string joinFormat;   // two "%s", replaced by the identifiers in order
  std::uint8_t salt[8];
};

// Reads [ServerChallenge] Identifier1, Identifier2, JoinFormat and SaltHex
// from `iniPath`; a missing or malformed value keeps its default.
ChallengeSettings readChallengeSettings(const std::string& iniPath, const ChallengeSettings& defaults);

// Settings from the identifiers, "%s::%s" and the salt's 8 bytes.
ChallengeSettings challengeSettings(const char* identifier1, const char* identifier2,
                                    const std::uint8_t (&salt)[8]);

// True when both give the same challenges: the same joined text and salt.
// A component compares its settings with its built-in values this way, so
// that the built-in values written out in the settings file count as
// built-in (anyone knows them).
bool sameChallengeValues(const ChallengeSettings& a, const ChallengeSettings& b);

// The password source text: the join format with its two "%s" replaced by
// the identifiers (plain substitution, no printf); "" when the format does
// not hold exactly two "%s".
std::string joinIdentifiers(const ChallengeSettings& s);

// C(n) as above; false when the text cannot be built. The crypto steps sit
// behind this one function so that they can move onto the CryptoAPI library.
bool encryptChallengeNumber(const ChallengeSettings& s, unsigned n, std::string& out);

// A new challenge and its expected answer; n is drawn from the kernel's
// random source in 0..32767 (the range the bank's server expects). False
// (both texts empty) when randomness or the cipher fails.
bool makeServerChallenge(const ChallengeSettings& s, std::string& challenge, std::string& expected);

}  // namespace brix::support
