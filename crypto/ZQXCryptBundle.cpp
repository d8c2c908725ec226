// Bundle readers. The walker checks every element against the bytes left
// and takes header lengths from the DER it reads.
#include "crypto/ZQXCryptBundle.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptKeys.h"

namespace {
constexpr const char* kZqxSource = "ZQXCrypt";
// Wildcard tag for a walker step; the step tables hold it only where any tag may appear.
constexpr int kAnyTag = 0xA0;
// Upper bound on the encrypted key content, checked before any buffer is sized from it.
constexpr long kMaxEncryptedKey = 1024;

// kEnter moves the cursor to an element's content and kOver past the whole element;
// zqxCryptASN1Expect only tests stepOver > 0.
enum Step { kEnter = 0, kOver = 1 };
struct WalkStep {
  int tag;
  int action;
};

// Certificate bundle, up to the chosen entry (steps 1-6, then 7 for index
// > 0) and inside it (steps 8-11); the certificate element follows.
constexpr WalkStep kCertHead[] = {{16, kEnter}, {19, kOver}, {10, kOver}, {16, kOver}, {16, kOver}, {16, kEnter}};
constexpr WalkStep kCertEntry[] = {{16, kEnter}, {16, kOver}, {3, kOver}, {16, kOver}};

// Key bundle: steps 1-12, then 13 for index > 0, then 14-23.
constexpr WalkStep kKeyHead[] = {{16, kEnter}, {16, kEnter}, {19, kOver}, {2, kOver}, {16, kOver}, {16, kOver},
                                 {16, kOver},  {10, kOver},  {19, kOver}, {16, kOver}, {4, kOver}, {16, kEnter}};
constexpr WalkStep kKeyEntry[] = {{16, kEnter}, {19, kEnter}, {24, kOver}, {10, kOver}, {3, kOver},
                                  {10, kOver},  {kAnyTag, kEnter}, {16, kEnter}, {16, kOver}, {4, kEnter}};

template <std::size_t N>
int followSteps(const unsigned char** cursor, long* left, const WalkStep (&steps)[N], long* contentLength) {
  // Steps run in order and the walk stops at the first mismatch; contentLength ends as the length
  // reported by the last step, which callers read after entering the final element.
  for (const WalkStep& s : steps) {
    if (zqxCryptASN1Expect(cursor, left, s.tag, s.action, contentLength) != 0) return -1;
  }
  return 0;
}

// Walks to the chosen entry: the list is entered, the first entry skipped
// for a positive index.
int toEntry(const unsigned char** cursor, long* left, int index) {
  long ignored = 0;
  // Index 2 or higher also skips only one entry, so only entries 0 and 1 can be reached.
  return index > 0 ? zqxCryptASN1Expect(cursor, left, 16, kOver, &ignored) : 0;
}

// Bytes that are wiped when they go.
struct Wiped {
  std::vector<unsigned char> bytes;
  ~Wiped() {
    // OPENSSL_cleanse is used so the wipe of key bytes is not dropped as a dead store when the
    // vector goes.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The content of the next INTEGER.
int takeInteger(const unsigned char** cursor, long* left, Wiped* out) {
  long length = 0;
  if (zqxCryptASN1Expect(cursor, left, 2, kEnter, &length) != 0) return -1;
  // Expect left the cursor at the content and has already checked length against left, so the copy
  // and the two adjustments step over the content by hand.
  out->bytes.assign(*cursor, *cursor + length);
  *cursor += length;
  *left -= length;
  return 0;
}

}  // namespace

extern "C" {

int zqxCryptASN1ReadHeader(const unsigned char** cursor, long* length, int* tag, int* cls, long left) {
  const unsigned char* p = *cursor;
  // *cursor and *length change only on success; *cls and *tag may already be written when 0x80
  // comes back.
  if (left < 1) return 0x80;
  int identifier = *p++;
  --left;
  *cls = identifier & 0xC0;
  int constructed = identifier & 0x20;
  int number = identifier & 0x1F;
  if (number == 31) {
    // High tag number form: base-128 bytes, top bit as continuation.
    number = 0;
    for (;;) {
      // The bound keeps number from overflowing int at the next shift by 7.
      if (left < 1 || number > (0x7FFFFFFF >> 7)) return 0x80;
      unsigned char b = *p++;
      --left;
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  *tag = number;
  int indefinite = 0;
  uint32_t value = 0;
  const unsigned char* lengthStart = p;
  if (zqxCrypt_ASN1_getLength(&p, &indefinite, &value, left) != 1) return 0x80;
  // The bytes the length reader consumed are taken off left, so a definite length must fit in what
  // follows the header: 30 82 01 00 with 300 bytes left leaves 296, enough for 256.
  left -= p - lengthStart;
  if (!indefinite && static_cast<long>(value) > left) return 0x80;
  *length = static_cast<long>(value);
  *cursor = p;
  // The class stays in *cls and takes no part in the tag number the walker compares.
  return constructed | indefinite;
}

int zqxCryptASN1Expect(const unsigned char** cursor, long* left, int expected, int stepOver, long* contentLength) {
  const unsigned char* p = *cursor;
  long length = 0;
  int tag = 0, cls = 0;
  int rc = zqxCryptASN1ReadHeader(&p, &length, &tag, &cls, *left);
  // An indefinite length cannot be walked by length.
  if ((rc & 0x80) != 0 || (rc & 1) != 0) return -1;
  if (expected != kAnyTag && tag != expected) return -1;
  // ReadHeader already bounded length by the bytes after the header; remaining is that same count,
  // measured from the content start.
  long remaining = *left - (p - *cursor);
  if (length > remaining) return -1;
  *contentLength = length;
  // *left always falls by the header size, and by the content too when the element is stepped
  // over.
  if (stepOver > 0) {
    p += length;
    remaining -= length;
  }
  *cursor = p;
  *left = remaining;
  return 0;
}

int ZQXCrypt_CertBundleGetCertificate(const unsigned char* bundle, int length, int index, unsigned char** out,
                                      int* outLength) {
  if (bundle == nullptr || out == nullptr || outLength == nullptr || length < 0) return ZQX_E_INVALID_ARG;
  const unsigned char* cursor = bundle;
  long left = length;
  long contentLength = 0;
  // Any walker failure answers -1, distinct from the invalid-argument code of a bad parameter.
  if (followSteps(&cursor, &left, kCertHead, &contentLength) != 0 || toEntry(&cursor, &left, index) != 0 ||
      followSteps(&cursor, &left, kCertEntry, &contentLength) != 0)
    return -1;
  // The certificate element, header and content, as the DER gives them.
  const unsigned char* element = cursor;
  long before = left;
  if (zqxCryptASN1Expect(&cursor, &left, 16, kOver, &contentLength) != 0) return -1;
  // before - left covers header and content: an element with a 4-byte header and 256 bytes of
  // content copies 260 bytes.
  long elementLength = before - left;
  // The copy belongs to the caller and is released through the library's free function.
  auto* copy = static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<std::size_t>(elementLength)));
  if (copy == nullptr) return ZQX_E_NO_MEMORY;
  std::memcpy(copy, element, static_cast<std::size_t>(elementLength));
  *out = copy;
  *outLength = static_cast<int>(elementLength);
  return 0;
}

int zqxCryptTripleDESDecrypt(const unsigned char key[16], unsigned char iv[8], unsigned char* out,
                             const unsigned char* in, int length) {
  if (length < 0 || length % 8 != 0) return -1;
  // An empty input returns before OpenSSL is touched and leaves iv unchanged.
  if (length == 0) return 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int first = 0, last = 0;
  // Padding is off, so for whole blocks the final call adds nothing and out receives exactly
  // length bytes; the 16-byte key supplies K1 and K2.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key, iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, out, &first, in, length) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + first, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // The queue is cleared so these errors do not surface in a later zqxCryptPopLastError.
    ERR_clear_error();
    return ZQX_E_DECRYPT_FAILED;
  }
  // CBC chaining: iv becomes the last ciphertext block, read from in, so a following call
  // continues the stream.
  std::memcpy(iv, in + length - 8, 8);
  return 0;
}

int ZQXCrypt_KeyBundleToPKCS12(const unsigned char* bundle, int length, const char* password,
                               ZQXCryptHandle* hCert, int index, unsigned char** out, int* outLength) {
  if (bundle == nullptr || password == nullptr || password[0] == '\0' || out == nullptr || outLength == nullptr ||
      length < 0)
    return ZQX_E_INVALID_ARG;
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  zqxCryptEnsureInit();

  // Key material: SHA-1 of the password; K1 K2 are bytes 0-15, the IV is
  // bytes 16-19 twice.
  ZQXCryptHandle* hash = nullptr;
  ZQXCryptBlob digest{0, nullptr};
  // Flags 0 select SHA1, whose 20-byte result the length check below relies on.
  int rc = ZQXCrypt_HashInit(&hash, 0);
  if (rc == 0) rc = ZQXCrypt_HashUpdate(hash, reinterpret_cast<const unsigned char*>(password),
                                        static_cast<int>(std::strlen(password)), 0);
  // A successful HashFinal has freed the handle, so hash is cleared; FreeHandle ignores null and
  // only releases a handle left by a failed step.
  if (rc == 0 && (rc = ZQXCrypt_HashFinal(hash, 0, &digest)) == 0) hash = nullptr;  // finished and freed
  ZQXCrypt_FreeHandle(hash);
  if (rc == 0 && digest.length != 20) rc = ZQX_E_OPENSSL;
  if (rc != 0) {
    ZQXCrypt_FreeBlob(&digest);
    return rc;
  }
  unsigned char key[16];
  unsigned char iv[8];
  std::memcpy(key, digest.bytes, 16);
  std::memcpy(iv, digest.bytes + 16, 4);
  std::memcpy(iv + 4, digest.bytes + 16, 4);
  // The digest is wiped and freed as soon as key and iv hold their copies.
  ZQXCrypt_FreeBlob(&digest);

  const unsigned char* cursor = bundle;
  long left = length;
  long encryptedLength = 0;
  Wiped plain, p, q;
  // After kKeyEntry the cursor sits at the content of the last entered element and encryptedLength
  // is that content's length.
  rc = followSteps(&cursor, &left, kKeyHead, &encryptedLength) == 0 && toEntry(&cursor, &left, index) == 0 &&
               followSteps(&cursor, &left, kKeyEntry, &encryptedLength) == 0
           ? 0
           : -1;
  // The encrypted key is whole blocks of at most 1024 bytes.
  if (rc == 0 && (encryptedLength <= 0 || encryptedLength > kMaxEncryptedKey || encryptedLength % 8 != 0)) rc = -1;
  if (rc == 0) {
    plain.bytes.assign(static_cast<std::size_t>(encryptedLength), 0);
    std::vector<unsigned char> cipherText(cursor, cursor + encryptedLength);
    rc = zqxCryptTripleDESDecrypt(key, iv, plain.bytes.data(), cipherText.data(), static_cast<int>(encryptedLength));
  }
  // key and iv are wiped on every path that reaches here, before any return.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  // A decrypt failure is reported as 5043, like a wrong password; walker and length failures stay
  // -1.
  if (rc != 0) return rc == ZQX_E_DECRYPT_FAILED ? ZQX_E_BAD_KEY : rc;
  if (plain.bytes[0] != 0x30) return ZQX_E_BAD_KEY;  // wrong password or damaged bundle

  // The plaintext is walked from its start over its full length; bytes after the second prime are
  // never read.
  cursor = plain.bytes.data();
  left = encryptedLength;
  long ignored = 0;
  // Within the first element two integers are stepped over and the next two are copied as p and q.
  if (zqxCryptASN1Expect(&cursor, &left, 16, kEnter, &ignored) != 0 ||
      zqxCryptASN1Expect(&cursor, &left, 2, kOver, &ignored) != 0 ||
      zqxCryptASN1Expect(&cursor, &left, 2, kOver, &ignored) != 0 || takeInteger(&cursor, &left, &p) != 0 ||
      takeInteger(&cursor, &left, &q) != 0)
    return -1;

  static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
  EVP_PKEY* rsa = nullptr;
  // An empty prime refuses the rebuild; the key comes from the two primes and the fixed public
  // exponent.
  if (p.bytes.empty() || q.bytes.empty() ||
      zqxCryptRSAKeyFromPrimes(p.bytes.data(), static_cast<int>(p.bytes.size()), q.bytes.data(),
                               static_cast<int>(q.bytes.size()), kExponent, sizeof kExponent, nullptr, &rsa) != 0)
    return ZQX_E_BAD_KEY;
  // The certificate stays owned by hCert and only rsa is freed here; any failure other than
  // out-of-memory is logged and reported as 5043.
  rc = zqxCryptBuildPKCS12(rsa, static_cast<X509*>(hCert->object), nullptr, password, out, outLength);
  EVP_PKEY_free(rsa);
  if (rc != 0 && rc != ZQX_E_NO_MEMORY) {
    ZQX_LOG("PKCS12 from the key bundle failed: %d", rc);
    rc = ZQX_E_BAD_KEY;
  }
  return rc;
}

}  // extern "C"
