#pragma once
// SHA-512 as hex text and the "LumacrestAESCBC" strings: AES-256-CBC with
// PKCS#7 padding over a prefixed, NUL-terminated text.
//
// Every text or block returned is a new allocation owned by the returned
// holder.
#include <cstddef>
#include <cstdint>

#include "runtime/Tool.h"

namespace brix::rt {

inline constexpr char kAesStringPrefix[] = "LumacrestAESCBC";
inline constexpr std::size_t kAesStringPrefixLen = sizeof kAesStringPrefix - 1;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kAesIvSize = 16;
inline constexpr std::size_t kSha512Size = 64;

// SHA-512 (FIPS 180-4) of the text's bytes up to its terminator, as 128
// upper-case hex digits; NULL for a NULL text.
Text sha512Hex(const char* text);

// 128 upper-case hex digits of a 64-byte digest, high half of each byte first.
Text digestToHex(const uint8_t* digest);

// The per-run key and IV that encryptAESString uses; set once at start-up by
// the program that keeps enciphered values in memory. The IV is its first 16
// bytes.
void setAESRunKey(const uint8_t* key32, const uint8_t* iv16);

// Ciphertext length of a text of `textLen` bytes: the prefix, the text and
// its terminator, padded to whole blocks.
constexpr std::size_t aesStringCipherLength(std::size_t textLen) {
  return 16 * ((kAesStringPrefixLen + textLen + 1) / 16 + 1);
}

// Enciphers "LumacrestAESCBC" + text + NUL under the per-run key and IV; the
// block (with one uncounted zero byte after it) and its length in *outLen.
// NULL (logged) for a NULL text, when no run key was set, or on a failure.
Text encryptAESString(const char* text, std::size_t* outLen);

// Deciphers `len` bytes with the given 32-byte key and 16-byte IV. A
// plaintext that begins with the prefix comes back without it; any other
// comes back as it is, NUL-terminated. NULL (logged) on a NULL argument or
// a padding or length error.
Text decryptAESString(const uint8_t* cipher, std::size_t len, const uint8_t* key32,
                       const uint8_t* iv16);

}  // namespace brix::rt
