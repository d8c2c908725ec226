/*
 * Hashes texts to upper-case hex and enciphers or deciphers prefixed texts with AES-256-CBC
 * through CipherContext, which adds and checks the PKCS#7 padding itself. encryptAESString needs
 * setAESRunKey to have run first. It reads the key and IV from one process-wide holder, whose flag
 * is published after the bytes are copied. decryptAESString takes its key and IV from the caller.
 * Each failure is logged with the source line of its step and returns null.
 */
#include "runtime/AES.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/core/Wipe.h"
#include "runtime/Cipher.h"

namespace brix::rt {
namespace {

constexpr char kSource[] = "AES";

// key and iv are written before set is stored with release ordering, so a reader that loads true
// with acquire ordering also sees those bytes.
struct RunKey {
  uint8_t key[kAesKeySize] = {};
  uint8_t iv[kAesIvSize] = {};
  std::atomic<bool> set{false};
};
RunKey& runKey() {
  static RunKey k;
  return k;
}

// The status code appears twice, in decimal and in hex, beside the line of the step that failed.
void logStepError(uint32_t code, int line) {
  char text[96];
  std::snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", static_cast<int>(code),
                code, line, kSource);
  logWarning("", text);
}

}  // namespace

Text digestToHex(const uint8_t* digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (digest == nullptr) return nullptr;
  // Two digits per byte plus a terminator: 129 bytes for the 64-byte digest.
  Text hex(static_cast<char*>(std::malloc(2 * kSha512Size + 1)));
  if (hex == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  char* out = hex.get();
  for (std::size_t i = 0; i < kSha512Size; ++i) {
    // High nibble first: byte 0xA7 becomes 'A' then '7'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[2 * kSha512Size] = '\0';
  return hex;
}

Text sha512Hex(const char* text) {
  if (text == nullptr) return nullptr;
  uint8_t md[kSha512Size];
  unsigned int mdLen = 0;
  // EVP_Digest frees (and so cleanses) its work context before returning.
  if (EVP_Digest(text, std::strlen(text), md, &mdLen, EVP_sha512(), nullptr) != 1 ||
      mdLen != kSha512Size)
    return nullptr;
  Text hex = digestToHex(md);
  OPENSSL_cleanse(md, sizeof md);
  return hex;
}

void setAESRunKey(const uint8_t* key32, const uint8_t* iv16) {
  // A null argument leaves any earlier run key and its flag as they were.
  if (key32 == nullptr || iv16 == nullptr) return;
  RunKey& k = runKey();
  std::memcpy(k.key, key32, kAesKeySize);
  std::memcpy(k.iv, iv16, kAesIvSize);
  k.set.store(true, std::memory_order_release);
}

Text encryptAESString(const char* text, std::size_t* outLen) {
  if (text == nullptr) {
    logNullParameter("inputText", kSource, __LINE__);
    return nullptr;
  }
  const RunKey& k = runKey();
  if (!k.set.load(std::memory_order_acquire)) {
    logError("AES: ", "Run key not set");
    return nullptr;
  }
  const std::size_t textLen = std::strlen(text);
  // A whole block is always added for padding: a 0-byte text gives prefix 15 + 0 + NUL 1 = 16, so
  // 16 * (16/16 + 1) = 32.
  const std::size_t cipherLen = aesStringCipherLength(textLen);
  // One zero byte past cipherLen lets the block pass as Text even though the ciphertext can hold
  // zeros, so callers go by *outLen.
  auto* cipher = static_cast<uint8_t*>(std::calloc(cipherLen + 1, 1));
  if (cipher == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  // The context buffers across updates, so the prefix and the text (with its
  // terminator) go in one after the other, never joined in a plaintext copy.
  CipherContext ctx;
  std::size_t done = 0;
  std::size_t n = 0;
  uint32_t rv = ctx.init(kCkmAesCbcPad, true, k.key, kAesKeySize, k.iv);
  // line tracks the last step attempted, so logStepError names whichever of init, the updates or
  // the final failed.
  int line = __LINE__;
  if (rv == kCkrOk) {
    // n goes in as the free room and comes out as the bytes produced; short room fails with
    // kCkrBufferTooSmall.
    n = cipherLen;
    rv = encryptUpdate(&ctx, reinterpret_cast<const uint8_t*>(kAesStringPrefix),
                       kAesStringPrefixLen, cipher, &n);
    done += n;
    line = __LINE__;
  }
  if (rv == kCkrOk) {
    n = cipherLen - done;
    // textLen + 1 enciphers the terminator too, which decryptAESString's strlen relies on to find
    // the body's end.
    rv = encryptUpdate(&ctx, reinterpret_cast<const uint8_t*>(text), textLen + 1, cipher + done,
                       &n);
    done += n;
    line = __LINE__;
  }
  if (rv == kCkrOk) {
    n = cipherLen - done;
    // For a 0-byte text, the 15-byte prefix stays pending, the NUL completes one block of 16, and
    // the final adds a full padding block: done = 32.
    rv = encryptFinal(&ctx, cipher + done, &n);
    done += n;
    line = __LINE__;
  }
  if (rv != kCkrOk) {
    logStepError(rv, line);
    std::free(cipher);
    return nullptr;
  }
  if (outLen != nullptr) *outLen = done;
  return Text(reinterpret_cast<char*>(cipher));
}

Text decryptAESString(const uint8_t* cipher, std::size_t len, const uint8_t* key32,
                       const uint8_t* iv16) {
  if (cipher == nullptr) {
    logNullParameter("inputText", kSource, __LINE__);
    return nullptr;
  }
  if (key32 == nullptr) {
    logNullParameter("inputKey", kSource, __LINE__);
    return nullptr;
  }
  if (iv16 == nullptr) {
    logNullParameter("inputIV", kSource, __LINE__);
    return nullptr;
  }
  // len + 1 would wrap to zero at SIZE_MAX.
  if (len == SIZE_MAX) return nullptr;
  auto* plain = static_cast<uint8_t*>(std::calloc(len + 1, 1));
  if (plain == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  CipherContext ctx;
  // first starts as the whole length of room; with padding the update holds back the last block,
  // so a well-formed len yields len - 16.
  std::size_t first = len;
  std::size_t second = 0;
  uint32_t rv = ctx.init(kCkmAesCbcPad, false, key32, kAesKeySize, iv16);
  int line = __LINE__;
  if (rv == kCkrOk) {
    rv = decryptUpdate(&ctx, cipher, len, plain, &first);
    line = __LINE__;
  }
  if (rv == kCkrOk) {
    // The room left is then exactly one block, which decryptFinal requires, and it writes back
    // only the unpadded byte count.
    second = len - first;
    rv = decryptFinal(&ctx, plain + first, &second);
    line = __LINE__;
  }
  if (rv != kCkrOk) {
    logStepError(rv, line);
    secureZero(plain, len + 1);
    std::free(plain);
    return nullptr;
  }
  const std::size_t total = first + second;
  // Terminates even a plaintext that carries no NUL of its own; the calloc's extra byte leaves
  // room.
  plain[total] = 0;
  if (total >= kAesStringPrefixLen &&
      std::memcmp(plain, kAesStringPrefix, kAesStringPrefixLen) == 0) {
    logNormal("AES: ", "Remove prefix");
    // The text behind the prefix moves to the front of the buffer, which
    // then holds nothing else: the bytes behind its terminator are wiped
    // with zeros like every secret buffer (the random source would cost a
    // system call per value and erase no better).
    char* text = reinterpret_cast<char*>(plain);
    // bodyLen stops at the first NUL after the prefix, which for a text from encryptAESString is
    // its own terminator.
    const std::size_t bodyLen = std::strlen(text + kAesStringPrefixLen);
    std::memmove(text, text + kAesStringPrefixLen, bodyLen + 1);
    // The wipe starts just past the moved terminator and runs len - bodyLen bytes, ending exactly
    // at plain + len + 1.
    secureZero(plain + bodyLen + 1, len - bodyLen);
    return Text(text);
  }
  // Without the prefix, all total bytes come back as deciphered, including any after an embedded
  // NUL.
  return Text(reinterpret_cast<char*>(plain));
}

}  // namespace brix::rt
