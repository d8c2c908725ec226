/*
 * Decides whether an advanced reader is in use. ZQCrypto_CheckFlag base64-decodes the page's list,
 * and DecryptMessage derives a password from the two identifiers and decrypts the list with the
 * CryptoAPI library. The ';'-separated names are matched against the named reader, or against
 * every reader PC/SC lists. A listed reader that holds a card (per cardIn's zero-timeout status
 * query), or a named reader that begins with a listed name, clears kZQAdvancedReaderClears from
 * the caller's flags.
 */
#include "token/ZQDetectAdvanced.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ZQLog.h"
#include "token/SCardCall.h"
#include "token/ZQSCUtil.h"
#include "token/ZQXCAPI.h"

// Both values come from build settings. The static_assert rejects an infix literal of any other
// length, so the array is filled exactly.
const char kZQAdvancedListInfix[3] = BRIX_ADVANCED_LIST_INFIX;
const unsigned char kZQAdvancedListSalt[8] = {BRIX_ADVANCED_LIST_SALT};
static_assert(sizeof(BRIX_ADVANCED_LIST_INFIX) == 3, "the infix has two characters");

namespace {

// The CryptoAPI library's codes: hash code 2 (SHA-1, 20 bytes), key type 2
// (triple DES) and the password-key flags 0x20.
constexpr std::uint32_t kSha1Code = 2;
constexpr std::size_t kSha1Length = 20;
constexpr int kTripleDes = 2;
constexpr std::uint32_t kPasswordKeyFlags = 0x20;

// The reader names of `readers` ('|'-separated) that contain `entry`: the
// whole name, from the separator before the match to the one after it.
std::string readerContaining(const std::string& readers, std::size_t match) {
  // Example: for readers "R1|Advanced X|R3" and a match at 3, start is 3 and end is 13, giving
  // "Advanced X". A match in the first or last name runs to the string's start or end.
  const std::size_t before = readers.rfind('|', match);
  const std::size_t start = before == std::string::npos ? 0 : before + 1;
  const std::size_t end = readers.find('|', match);
  return readers.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// 0 and *present, or 10 / 12.
int cardIn(const std::string& reader, bool* present) {
  namespace pcsc = brix::pcsc;
  pcsc::ContextHandle context = 0;
  if (SCARD_CALL(establishContext, &context) != pcsc::kSuccess) return ZQSC_NO_CONTEXT;
  pcsc::ReaderState state;
  state.reader = reader;
  // A zero timeout makes this a snapshot of the reader's current state. The context is released
  // before the result is checked, on both outcomes.
  const std::uint32_t rv = SCARD_CALL(getStatusChange, context, 0, &state, 1);
  SCARD_CALL(releaseContext, context);
  if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_ERROR, "SCardGetStatusChange '%s' fail: %X", reader.c_str(), rv);
    return ZQSC_WAIT_FAILED;
  }
  *present = (state.eventState & pcsc::kStatePresent) != 0;
  return 0;
}

}  // namespace

int DecryptMessage(const char* id1, const char* id2, const unsigned char* ciphertext, std::uint32_t length,
                   char** plaintext) {
  // The length must fit the int that the library takes.
  if (id1 == nullptr || id2 == nullptr || ciphertext == nullptr || plaintext == nullptr ||
      length > static_cast<std::uint32_t>(INT_MAX)) {
    return ZQADV_BAD_ARGUMENT;
  }
  *plaintext = nullptr;
  // The key exists only while this runs: the password is the base64 text of
  // SHA-1(id1 + infix + id2).
  const std::string keyText = std::string(id1) + kZQAdvancedListInfix + id2;
  ZQXCAPIHandle* hash = nullptr;
  int rc = ZQXCAPI_HashInit(&hash, kSha1Code);
  if (rc == 0) {
    rc = ZQXCAPI_HashUpdate(hash, reinterpret_cast<const unsigned char*>(keyText.data()),
                            static_cast<int>(keyText.size()), 0);
  }
  unsigned char digest[kSha1Length];
  ZQXCAPIBlob digestBlob{sizeof digest, digest};
  if (rc == 0) rc = ZQXCAPI_HashFinal(hash, 0, &digestBlob);  // frees the handle
  if (rc != 0) {
    if (hash != nullptr) ZQXCAPI_FreeHandle(hash);
    ZQLOG(ZQLOG_ERROR, "advanced-reader list key: hash fail: %d", rc);
    return rc;
  }
  // 20 digest bytes encode to 28 base64 characters, and the 30-byte buffer leaves room for the
  // terminator.
  char password[4 * kSha1Length / 3 + 4] = {};
  char* passwordText = password;
  int passwordLength = sizeof password;
  rc = zqbase64_encode_ex(digest, static_cast<int>(digestBlob.length), &passwordText, &passwordLength);
  // The digest is wiped right after encoding, and the password right after decryption, on both the
  // success and failure paths.
  OPENSSL_cleanse(digest, sizeof digest);
  // Negative results become 5005, and results of 5000 or more pass on as the library's status;
  // anything from 0 to 4999 counts as success.
  if (rc < 0 || rc >= 5000) {
    OPENSSL_cleanse(password, sizeof password);
    return rc < 0 ? ZQADV_BAD_ARGUMENT : rc;
  }

  unsigned char* plain = nullptr;
  int plainLength = 0;
  rc = ZQXCAPI_PasswordDecrypt(password, ciphertext, static_cast<int>(length), kZQAdvancedListSalt,
                               sizeof kZQAdvancedListSalt, 1, nullptr, kTripleDes, kPasswordKeyFlags, &plain,
                               &plainLength);
  OPENSSL_cleanse(password, sizeof password);
  if (rc != 0) {
    ZQLOG(ZQLOG_ERROR, "advanced-reader list does not decrypt: %d", rc);
    return rc;
  }
  // The library's buffer comes from the C heap and ends with a zero, as the
  // callers' free() expects.
  *plaintext = reinterpret_cast<char*>(plain);
  return 0;
}

int ZQCrypto_CheckFlag(const char* id1, const char* id2, std::uint32_t extraFlags, const char* reader,
                       const char* list, std::uint32_t* flags) {
  // The extra flags go in before any step that can fail, so every later return keeps them.
  if (flags == nullptr) return ZQADV_BAD_ARGUMENT;
  *flags |= extraFlags;
  if (list == nullptr || list[0] == '\0') return 0;

  ZQXCAPIBlob ciphertext{0, nullptr};
  const std::size_t listLength = std::strlen(list);
  if (listLength > static_cast<std::size_t>(INT_MAX)) return ZQADV_BAD_ARGUMENT;
  int rv = ZQXCAPI_Decode(list, static_cast<int>(listLength), &ciphertext, nullptr);
  if (rv != 0) return rv;
  char* plain = nullptr;
  rv = DecryptMessage(id1, id2, ciphertext.data, ciphertext.length, &plain);
  ZQXCAPI_FreeBlob(&ciphertext);
  if (rv != 0) return rv;
  const std::string names(plain);
  std::free(plain);
  if (names.empty()) return 0;

  const bool named = reader != nullptr && reader[0] != '\0';
  std::string readers;
  // A named reader is the only candidate. Otherwise every listed reader is joined with '|'; if
  // listing fails the string stays empty, no entry can match, and the flags stay as they are.
  if (named) {
    readers = reader;
  } else {
    char* multi = nullptr;
    std::uint32_t length = 0;
    if (ZQSCListReaders(nullptr, &multi, &length) == ZQSC_OK) {
      // The multi-string ends at an empty name or after `length` bytes, whichever comes first.
      for (const char* p = multi; p < multi + length && *p != '\0'; p += std::strlen(p) + 1) {
        if (!readers.empty()) readers += '|';
        readers += p;
      }
      std::free(multi);
    }
  }

  std::size_t start = 0;
  // Splits the names at ';' and skips empty pieces, so "A;;B" tries "A" and then "B". The first
  // listed reader in use clears the flags and ends the search, while a failed card query returns
  // its status at once with the flags unchanged.
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    const std::string entry = names.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (const std::size_t match = readers.find(entry); match != std::string::npos) {
      bool present = false;
      if (const int status = cardIn(readerContaining(readers, match), &present); status != 0) return status;
      if (present) {
        *flags &= ~kZQAdvancedReaderClears;
        return 0;
      }
    }
    // A named reader also counts when its name starts with the entry, even with no card present.
    if (named && std::strncmp(reader, entry.c_str(), entry.size()) == 0) {
      *flags &= ~kZQAdvancedReaderClears;
      return 0;
    }
  }
  return 0;
}
