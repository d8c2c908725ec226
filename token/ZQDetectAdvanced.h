#pragma once
// Advanced readers: a page may send an encrypted list of reader names whose
// readers need neither the image verification code nor the remove/re-insert
// prompt.
#include <cstdint>

// Flags that an advanced reader in use clears: the verification code and
// the remove/re-insert prompt.
inline constexpr std::uint32_t kZQAdvancedReaderClears = 0x38000;

// Results besides 0 and the PC/SC codes 10 and 12.
enum : int {
  ZQADV_BAD_ARGUMENT = 5005,
  ZQADV_BAD_BASE64 = 5008,
  ZQADV_DECRYPT_FAILED = 5064,
};

// The key's fixed parts (a build setting of the component; the list's
// sender derives the same key): a 2-character infix between the two
// identifiers, and the 8-byte salt.
extern const char kZQAdvancedListInfix[3];
extern const unsigned char kZQAdvancedListSalt[8];

// ORs `extraFlags` into *flags, then clears kZQAdvancedReaderClears when a
// reader of the list (base64 text of the encrypted ';'-separated names) is
// in use: it holds a card, or `reader` begins with the listed name. On any
// failure *flags keeps the extra flags and nothing else changes.
int ZQCrypto_CheckFlag(const char* id1, const char* id2, std::uint32_t extraFlags, const char* reader,
                       const char* list, std::uint32_t* flags);

// Decrypts the list through the CryptoAPI library: password =
// base64(SHA-1(id1 + infix + id2)); key and IV from PBKDF2-HMAC-SHA1 (salt,
// 1 iteration); triple DES in CBC mode with PKCS#5 padding. Failures give
// the library's status (5064: the list does not decrypt). *plaintext is new,
// NUL-terminated, freed with free().
int DecryptMessage(const char* id1, const char* id2, const unsigned char* ciphertext, std::uint32_t length,
                   char** plaintext);
