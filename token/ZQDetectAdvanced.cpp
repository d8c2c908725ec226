#include "token/ZQDetectAdvanced.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/ZQLog.h"
#include "token/SCardCall.h"
#include "token/ZQSCUtil.h"

const char kZQAdvancedListInfix[3] = BRIX_ADVANCED_LIST_INFIX;
const unsigned char kZQAdvancedListSalt[8] = {BRIX_ADVANCED_LIST_SALT};
static_assert(sizeof(BRIX_ADVANCED_LIST_INFIX) == 3, "the infix has two characters");

namespace {

// Base64 without line breaks or with CR/LF between lines; nullopt-like false on bad text.
bool decodeBase64(const char* text, std::vector<unsigned char>* out) {
  std::string clean;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != '\r' && *p != '\n') clean += *p;
  if (clean.size() % 4 != 0) return false;
  out->assign(clean.size() / 4 * 3 + 1, 0);
  const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return false;
  std::size_t padding = 0;
  if (!clean.empty() && clean.back() == '=') ++padding;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++padding;
  out->resize(static_cast<std::size_t>(n) - padding);
  return true;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The reader names of `readers` ('|'-separated) that contain `entry`: the
// whole name, from the separator before the match to the one after it.
std::string readerContaining(const std::string& readers, std::size_t match) {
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
  if (id1 == nullptr || id2 == nullptr || ciphertext == nullptr || plaintext == nullptr) return ZQADV_BAD_ARGUMENT;
  *plaintext = nullptr;
  const std::string keyText = std::string(id1) + kZQAdvancedListInfix + id2;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), digest);
  unsigned char password[29] = {};
  EVP_EncodeBlock(password, digest, sizeof digest);  // 28 chars
  unsigned char keyIv[32];
  int rc = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), 28, kZQAdvancedListSalt,
                             sizeof kZQAdvancedListSalt, 1, EVP_sha1(), sizeof keyIv, keyIv);
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(password, sizeof password);
  if (rc != 1) return ZQADV_DECRYPT_FAILED;

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::vector<unsigned char> out(length + 16);
  int written = 0;
  int last = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, keyIv, keyIv + 24) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext, static_cast<int>(length)) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) == 1;
  OPENSSL_cleanse(keyIv, sizeof keyIv);
  if (!ok) {
    ZQLOG(ZQLOG_ERROR, "advanced-reader list does not decrypt");
    return ZQADV_DECRYPT_FAILED;
  }
  const std::size_t size = static_cast<std::size_t>(written + last);
  auto* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) return ZQSC_NO_MEMORY;
  std::memcpy(text, out.data(), size);
  text[size] = '\0';
  *plaintext = text;
  return 0;
}

int ZQCrypto_CheckFlag(const char* id1, const char* id2, std::uint32_t extraFlags, const char* reader,
                       const char* list, std::uint32_t* flags) {
  if (flags == nullptr) return ZQADV_BAD_ARGUMENT;
  *flags |= extraFlags;
  if (list == nullptr || list[0] == '\0') return 0;

  std::vector<unsigned char> ciphertext;
  if (!decodeBase64(list, &ciphertext)) return ZQADV_BAD_BASE64;
  char* plain = nullptr;
  const int rv = DecryptMessage(id1, id2, ciphertext.data(), static_cast<std::uint32_t>(ciphertext.size()), &plain);
  if (rv != 0) return rv;
  const std::string names(plain);
  std::free(plain);
  if (names.empty()) return 0;

  const bool named = reader != nullptr && reader[0] != '\0';
  std::string readers;
  if (named) {
    readers = reader;
  } else {
    char* multi = nullptr;
    std::uint32_t length = 0;
    if (ZQSCListReaders(nullptr, &multi, &length) == ZQSC_OK) {
      for (const char* p = multi; p < multi + length && *p != '\0'; p += std::strlen(p) + 1) {
        if (!readers.empty()) readers += '|';
        readers += p;
      }
      std::free(multi);
    }
  }

  std::size_t start = 0;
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
    if (named && std::strncmp(reader, entry.c_str(), entry.size()) == 0) {
      *flags &= ~kZQAdvancedReaderClears;
      return 0;
    }
  }
  return 0;
}
