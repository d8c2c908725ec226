// Digests (also of files), HMAC built on two hashes (RFC 2104) and the
// PKCS #5 key derivations (PBKDF1, and PBKDF2 of RFC 8018 with HMAC-SHA-1).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/capi/Csp.h"
#include "platform/core/PageFiles.h"
#include "platform/core/SecretBuffer.h"
#include "platform/core/Utf16.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"
#include "platform/core/UniqueFd.h"

using namespace brix::capi;

namespace {

// Block length used for K0 and both HMAC pads, whatever hash is chosen.
constexpr std::uint32_t kHmacBlock = 64;
// HMAC and PBKDF1 read digests into a buffer of this size, so digests
// longer than SHA-256's do not fit there.
constexpr DWORD kDigestRoom = 36;

// code is matched against the low four bits of the flags; length is the digest size in bytes.
struct HashRow {
  std::uint32_t code;
  ALG_ID alg;
  std::uint32_t length;
};
// Codes 0 and 2 both select SHA-1. Code 3 and codes 7 to 15 are absent, so zqxCAPIHashAlg rejects
// them.
constexpr HashRow kHashes[] = {
    {0, CALG_SHA1, 20},    {1, CALG_MD5, 16},     {2, CALG_SHA1, 20},
    {4, CALG_SHA_256, 32}, {5, CALG_SHA_384, 48}, {6, CALG_SHA_512, 64},
};

// A zero result is mapped to 5203 by every caller in this file.
HCRYPTPROV defaultContext() { return zqxCAPIAcquireContext(nullptr, 1, nullptr); }

// Creates a hash on the context; 0 on failure (logged).
HCRYPTHASH newHash(HCRYPTPROV ctx, ALG_ID alg) {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(ctx, alg, 0, 0, &h)) {
    ZQXCAPI_LOG_LASTERROR("CryptCreateHash");
    return 0;
  }
  return h;
}

bool hashData(HCRYPTHASH h, const unsigned char* data, std::size_t n) {
  if (CryptHashData(h, data, static_cast<DWORD>(n), 0)) return true;
  ZQXCAPI_LOG_LASTERROR("CryptHashData");
  return false;
}

// Reads a digest into `room` bytes; false (logged) when it fails or does not fit.
bool readDigest(HCRYPTHASH h, unsigned char* out, DWORD room, DWORD* length) {
  *length = room;
  if (CryptGetHashParam(h, HP_HASHVAL, out, length, 0)) return true;
  ZQXCAPI_LOG_LASTERROR("CryptGetHashParam");
  return false;
}

// A zero handle is skipped, so cleanup paths may pass a hash that was never created.
void destroyHash(HCRYPTHASH h) {
  if (h != 0 && !CryptDestroyHash(h)) ZQXCAPI_LOG_LASTERROR("CryptDestroyHash");
}

// Opening errors of a file, as CreateFileW's would map.
int openStatus(int err, const std::string& path) {
  // ENOENT is split by whether the parent directory exists. For example, a missing "/a/b/c" gives
  // 5902 when "/a/b" is a directory and 5903 when it is not. A path with no slash, or only a
  // leading one, gives 5902.
  switch (err) {
    case ENOENT: {
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) return 5902;
      struct stat st{};
      return ::stat(path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 5902 : 5903;
    }
    case ENOTDIR:
      return 5903;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5906;
    default:
      return 5006;
  }
}

// Loops over short reads and retries reads interrupted by EINTR. End of file before n bytes, or
// any other read error, returns false.
bool readAll(int fd, unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

namespace brix::token {
// Both outputs are optional, so the function can also be used only to test whether a code is
// valid; for example, flags 0x14 give CALG_SHA_256 and 32.
bool zqxCAPIHashAlg(std::uint32_t flags, ALG_ID* alg, std::uint32_t* length) {
  for (const auto& r : kHashes) {
    if (r.code == (flags & 0xF)) {
      if (alg != nullptr) *alg = r.alg;
      if (length != nullptr) *length = r.length;
      return true;
    }
  }
  return false;
}
}  // namespace brix::token

// Also used on half-built objects when handle creation fails. Because destroyHash skips a zero
// hash, that is allowed.
void zqxCAPIFreeHash(ZQXCAPIHash* hash) {
  if (hash == nullptr) return;
  destroyHash(hash->hash);
  ZQXCAPI_Free(hash);
}

void zqxCAPIFreeHMAC(ZQXCAPIHMAC* hmac) {
  if (hmac == nullptr) return;
  destroyHash(hmac->inner);
  destroyHash(hmac->outer);
  ZQXCAPI_Free(hmac);
}

extern "C" {

// On success the handle owns the hash object, and zqxCAPIFreeHash releases it. If handle creation
// fails, the object is freed here instead.
int ZQXCAPI_HashInit(ZQXCAPIHandle** out, std::uint32_t flags) {
  ALG_ID alg = 0;
  if (out == nullptr || !brix::token::zqxCAPIHashAlg(flags, &alg, nullptr)) return 5005;
  const HCRYPTPROV ctx = defaultContext();
  if (ctx == 0) return 5203;
  const HCRYPTHASH h = newHash(ctx, alg);
  if (h == 0) return 5001;
  auto* obj = static_cast<ZQXCAPIHash*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIHash)));
  if (obj == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    destroyHash(h);
    return 5002;
  }
  obj->context = ctx;
  obj->hash = h;
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_HASH, obj, nullptr, nullptr) != 0) {
    zqxCAPIFreeHash(obj);
    return 5002;
  }
  return 0;
}

// A null data pointer is accepted only with length 0. The trailing flags argument is ignored.
int ZQXCAPI_HashUpdate(ZQXCAPIHandle* hash, const unsigned char* data, int length, std::uint32_t) {
  if (hash == nullptr || hash->object == nullptr || length < 0 || (data == nullptr && length != 0))
    return 5005;
  if (hash->type != ZQXCAPI_TYPE_HASH) return 5006;
  auto* obj = static_cast<ZQXCAPIHash*>(hash->object);
  return hashData(obj->hash, data, static_cast<std::size_t>(length)) ? 0 : 5001;
}

int ZQXCAPI_HashFinal(ZQXCAPIHandle* hash, std::uint32_t, ZQXCAPIBlob* out) {
  if (hash == nullptr || hash->object == nullptr || out == nullptr) return 5005;
  if (hash->type != ZQXCAPI_TYPE_HASH) return 5006;
  auto* obj = static_cast<ZQXCAPIHash*>(hash->object);
  DWORD size = 0;
  // The first call passes no buffer and only asks for the digest size.
  if (!CryptGetHashParam(obj->hash, HP_HASHVAL, nullptr, &size, 0)) {
    ZQXCAPI_LOG_LASTERROR("CryptGetHashParam");
    return 5001;
  }
  // A caller buffer that is too short gets the required size in its length, and 5003 is returned.
  // The handle is left open in that case.
  if (out->data != nullptr && out->length < size) {
    out->length = size;
    return 5003;
  }
  unsigned char* dst = out->data;
  // When the caller passes no buffer, one is allocated here and handed to the caller. It is freed
  // again only if reading the value fails.
  const bool ours = dst == nullptr;
  if (ours) {
    dst = static_cast<unsigned char*>(ZQXCAPI_Malloc(size));
    if (dst == nullptr) {
      ZQXCAPI_LOG_MALLOC();
      return 5002;
    }
  }
  DWORD n = size;
  if (!CryptGetHashParam(obj->hash, HP_HASHVAL, dst, &n, 0)) {
    ZQXCAPI_LOG_LASTERROR("CryptGetHashParam");
    if (ours) ZQXCAPI_Free(dst);
    return 5001;
  }
  out->data = dst;
  out->length = n;
  // The handle is freed only on success, so the caller must not use it afterwards. On any error
  // the caller still owns it.
  ZQXCAPI_FreeHandle(hash);
  return 0;
}

// Converts the UTF-16 path to UTF-8 and maps open failures through openStatus. All reading and
// hashing is done by ZQCAPI_readFdAndHash.
int ZQCAPI_readFileAndHash(const char16_t* path, std::uint32_t flags, void* ignored, unsigned char** out,
                           int* outLength) {
  if (path == nullptr || out == nullptr || outLength == nullptr) return 5005;
  const std::string file = brix::utf16ToUtf8(path);
  // Non-blocking: a FIFO or a device must not hold the caller; only
  // regular files are read.
  const brix::UniqueFd f(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.ok()) return openStatus(errno, file);
  return ZQCAPI_readFdAndHash(f.get(), flags, ignored, out, outLength);
}

int ZQCAPI_readFdAndHash(int fd, std::uint32_t flags, void*, unsigned char** out, int* outLength) {
  if (fd < 0 || out == nullptr || outLength == nullptr) return 5005;
  // Code 0 means "return the file itself"; any other code must name a hash from kHashes or the
  // result is 5005.
  const std::uint32_t code = flags & 0xF;
  if (code != 0 && !brix::token::zqxCAPIHashAlg(flags, nullptr, nullptr)) return 5005;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 5006;
  // A directory gives 5906, like the EISDIR open error. Any other non-regular file gives 5006
  // after a log entry.
  if (S_ISDIR(st.st_mode)) return 5906;
  if (!S_ISREG(st.st_mode)) {
    ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%s", __FILE_NAME__, __LINE__, __func__, "not a regular file");
    return 5006;
  }
  // The length goes back as an int: never more than an int holds (and
  // never more than page files may hold), so no length is ever cut.
  const std::uint64_t limit =
      std::min<std::uint64_t>(brix::pagefiles::maxBytes(), static_cast<std::uint64_t>(INT_MAX) - 1);
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize > limit) {
    ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:file of %llu bytes over the limit of %llu", __FILE_NAME__, __LINE__, __func__,
               static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(limit));
    return 5002;
  }

  if (code == 0) {
    // An empty file cannot be returned raw and gives 5006.
    if (fileSize == 0) return 5006;
    const auto size = static_cast<std::size_t>(fileSize);
    // One byte more than the file is allocated. That byte is not written, and the reported length
    // excludes it.
    auto* buf = static_cast<unsigned char*>(ZQXCAPI_Malloc(size + 1));
    if (buf == nullptr) {
      ZQXCAPI_LOG_MALLOC();
      return 5002;
    }
    if (!readAll(fd, buf, size)) {
      ZQXCAPI_Free(buf);
      return 5006;
    }
    *out = buf;
    *outLength = static_cast<int>(size);
    return 0;
  }

  ZQXCAPIHandle* h = nullptr;
  // Only the low nibble is passed on, so higher flag bits never reach the hash.
  int rc = ZQXCAPI_HashInit(&h, code);
  if (rc != 0) return rc;
  unsigned char chunk[4096];
  std::uint64_t total = 0;
  while (true) {
    const ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ZQXCAPI_FreeHandle(h);
      return 5006;
    }
    if (r == 0) break;
    total += static_cast<std::uint64_t>(r);
    if (total > limit) {  // it grew while it was read
      ZQXCAPI_FreeHandle(h);
      return 5002;
    }
    rc = ZQXCAPI_HashUpdate(h, chunk, static_cast<int>(r), 0);
    if (rc != 0) {
      ZQXCAPI_FreeHandle(h);
      return rc;
    }
  }
  // 128 bytes exceeds every digest length in kHashes (at most 64), so HashFinal never returns 5003
  // here.
  unsigned char digest[128];
  ZQXCAPIBlob blob{sizeof digest, digest};
  // On success HashFinal has already freed h. Only on failure does it still need freeing here.
  rc = ZQXCAPI_HashFinal(h, 0, &blob);
  if (rc != 0) {
    ZQXCAPI_FreeHandle(h);
    return rc;
  }
  // As in the raw branch, one spare byte is allocated beyond the reported length.
  auto* buf = static_cast<unsigned char*>(ZQXCAPI_Malloc(blob.length + 1));
  if (buf == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    return 5002;
  }
  std::memcpy(buf, digest, blob.length);
  *out = buf;
  *outLength = static_cast<int>(blob.length);
  return 0;
}

int ZQXCAPI_HMACInit(ZQXCAPIHandle** out, const unsigned char* key, int keyLength,
                     std::uint32_t flags) {
  ALG_ID alg = 0;
  std::uint32_t digestLength = 0;
  if (out == nullptr || keyLength < 0 || !brix::token::zqxCAPIHashAlg(flags, &alg, &digestLength))
    return 5005;
  const HCRYPTPROV ctx = defaultContext();
  if (ctx == 0) return 5203;

  // K0: the key, or its digest when longer than the block, zero-padded.
  brix::SecretBuffer k0(kHmacBlock);
  // Keys longer than the block are replaced by their digest. For example, a 100-byte key with
  // SHA-256 gives K0 = 32 digest bytes followed by 32 zero bytes.
  if (key != nullptr && static_cast<std::uint32_t>(keyLength) > kHmacBlock) {
    const HCRYPTHASH kh = newHash(ctx, alg);
    if (kh == 0) return 5001;
    DWORD n = 0;
    unsigned char digest[64];
    const bool ok = hashData(kh, key, static_cast<std::size_t>(keyLength)) &&
                    readDigest(kh, digest, sizeof digest, &n);
    destroyHash(kh);
    if (!ok) return 5001;
    std::memcpy(k0.data(), digest, n);
    // Wipes the stack copy of the hashed key once it has been placed in k0.
    OPENSSL_cleanse(digest, sizeof digest);
  } else if (key != nullptr && keyLength > 0) {
    std::memcpy(k0.data(), key, static_cast<std::size_t>(keyLength));
  }
  brix::SecretBuffer pad(kHmacBlock);
  HCRYPTHASH inner = newHash(ctx, alg);
  // The outer hash is created only if the inner one was; on failure the zero handle is harmless to
  // destroyHash.
  HCRYPTHASH outer = inner != 0 ? newHash(ctx, alg) : 0;
  bool ok = outer != 0;
  // The inner hash absorbs K0 XOR 0x36 and the outer hash absorbs K0 XOR 0x5C now, so updates only
  // have to feed the inner hash and the final step only has to feed the inner digest into the
  // outer one.
  for (std::uint32_t i = 0; ok && i < kHmacBlock; ++i) pad.data()[i] = k0.data()[i] ^ 0x36;
  ok = ok && hashData(inner, pad.data(), kHmacBlock);
  for (std::uint32_t i = 0; ok && i < kHmacBlock; ++i) pad.data()[i] = k0.data()[i] ^ 0x5C;
  ok = ok && hashData(outer, pad.data(), kHmacBlock);
  if (!ok) {
    destroyHash(inner);
    destroyHash(outer);
    return 5001;
  }
  auto* obj = static_cast<ZQXCAPIHMAC*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIHMAC)));
  if (obj == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    destroyHash(inner);
    destroyHash(outer);
    return 5002;
  }
  *obj = {ctx, inner, outer, kHmacBlock, digestLength};
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_HMAC, obj, nullptr, nullptr) != 0) {
    zqxCAPIFreeHMAC(obj);
    return 5002;
  }
  return 0;
}

int ZQXCAPI_HMACUpdate(ZQXCAPIHandle* hmac, const unsigned char* data, int length, void*) {
  if (hmac == nullptr || hmac->object == nullptr || length < 0 || (data == nullptr && length != 0))
    return 5005;
  if (hmac->type != ZQXCAPI_TYPE_HMAC) return 5006;
  auto* obj = static_cast<ZQXCAPIHMAC*>(hmac->object);
  // Message data goes to the inner hash only; the outer hash waits for HMACFinal.
  return hashData(obj->inner, data, static_cast<std::size_t>(length)) ? 0 : 5001;
}

int ZQXCAPI_HMACFinal(ZQXCAPIHandle* hmac, void*, ZQXCAPIBlob* out) {
  if (hmac == nullptr || hmac->object == nullptr || out == nullptr) return 5005;
  if (hmac->type != ZQXCAPI_TYPE_HMAC) return 5006;
  auto* obj = static_cast<ZQXCAPIHMAC*>(hmac->object);
  unsigned char digest[kDigestRoom];
  DWORD n = 0;
  // Computes H(K0 XOR opad || H(K0 XOR ipad || text)). A digest longer than kDigestRoom makes
  // readDigest fail, and the result is 5001.
  if (!readDigest(obj->inner, digest, sizeof digest, &n) || !hashData(obj->outer, digest, n) ||
      !readDigest(obj->outer, digest, sizeof digest, &n)) {
    return 5001;
  }
  // As in HashFinal, a short caller buffer gets the required length and 5003. The handle is kept,
  // and it is freed only on success.
  if (out->data != nullptr && out->length < n) {
    out->length = n;
    return 5003;
  }
  unsigned char* dst = out->data;
  if (dst == nullptr) {
    dst = static_cast<unsigned char*>(ZQXCAPI_Malloc(n));
    if (dst == nullptr) {
      ZQXCAPI_LOG_MALLOC();
      return 5002;
    }
  }
  std::memcpy(dst, digest, n);
  out->data = dst;
  out->length = n;
  ZQXCAPI_FreeHandle(hmac);
  return 0;
}

// T1 = H(password || salt) and each later round hashes the previous digest with a new hash object.
// A null salt is left out of the first hash.
int PKCS5_PBKDF1_gen_keyiv(HCRYPTPROV context, ALG_ID hashAlg, const unsigned char* password,
                           int passwordLength, const unsigned char* salt, int saltLength,
                           int iterations, unsigned char* key, int keyLength, unsigned char* iv,
                           int ivLength) {
  if (passwordLength < 0 || keyLength < 0 || ivLength < 0 || (key == nullptr && keyLength > 0) ||
      (iv == nullptr && ivLength > 0))
    return 5005;
  unsigned char d[kDigestRoom];
  DWORD n = 0;
  HCRYPTHASH h = newHash(context, hashAlg);
  if (h == 0) return 5001;
  bool ok = hashData(h, password, static_cast<std::size_t>(passwordLength)) &&
            (salt == nullptr || hashData(h, salt, static_cast<std::size_t>(saltLength))) &&
            readDigest(h, d, sizeof d, &n);
  destroyHash(h);
  // An iteration count of 1 or less performs the first hash only.
  for (int i = 1; ok && i < iterations; ++i) {
    h = newHash(context, hashAlg);
    ok = h != 0 && hashData(h, d, n) && readDigest(h, d, sizeof d, &n);
    destroyHash(h);
  }
  if (!ok) {
    OPENSSL_cleanse(d, sizeof d);
    return 5001;
  }
  // Key and IV are cut from one digest. For example, SHA-1 gives 20 bytes, so a 16-byte key with
  // an 8-byte IV (24) is rejected with 5005.
  if (static_cast<DWORD>(keyLength + ivLength) > n) {
    OPENSSL_cleanse(d, sizeof d);
    return 5005;
  }
  if (keyLength > 0) std::memcpy(key, d, static_cast<std::size_t>(keyLength));
  if (ivLength > 0) std::memcpy(iv, d + keyLength, static_cast<std::size_t>(ivLength));
  OPENSSL_cleanse(d, sizeof d);
  return 0;
}

// The context argument is ignored because every HMAC acquires its own through HMACInit. Flags 0
// always select HMAC-SHA-1, which matches kPrfLength.
int PKCS5_PBKDF2_gen_keyiv(HCRYPTPROV, const unsigned char* password, int passwordLength,
                           const unsigned char* salt, int saltLength, int iterations,
                           unsigned char* key, int keyLength, unsigned char* iv, int ivLength) {
  if (passwordLength < 0 || saltLength < 0 || keyLength < 0 || ivLength < 0 ||
      (key == nullptr && keyLength > 0) || (iv == nullptr && ivLength > 0) ||
      (salt == nullptr && saltLength > 0))
    return 5005;
  constexpr std::size_t kPrfLength = 20;  // HMAC-SHA-1
  const std::size_t dkLength = static_cast<std::size_t>(keyLength) + static_cast<std::size_t>(ivLength);
  brix::SecretBuffer derived(dkLength);
  // Holds salt || INT(i). The last four bytes are rewritten with the big-endian block index for
  // each block.
  brix::SecretBuffer block(static_cast<std::size_t>(saltLength) + 4);
  if (saltLength > 0) std::memcpy(block.data(), salt, static_cast<std::size_t>(saltLength));
  // One HMAC of `data` under the password into `mac`.
  auto prf = [&](const unsigned char* data, std::size_t n, unsigned char* mac) {
    ZQXCAPIHandle* h = nullptr;
    int rc = ZQXCAPI_HMACInit(&h, password, passwordLength, 0);
    if (rc != 0) return rc;
    rc = ZQXCAPI_HMACUpdate(h, data, static_cast<int>(n), nullptr);
    ZQXCAPIBlob out{kPrfLength, mac};
    if (rc == 0) rc = ZQXCAPI_HMACFinal(h, nullptr, &out);
    if (rc != 0) ZQXCAPI_FreeHandle(h);
    return rc;
  };
  unsigned char u[kPrfLength];
  unsigned char t[kPrfLength];
  int rc = 0;
  // Fills dkLength bytes block by block. For example, dkLength 24 uses 20 bytes of block 1 and 4
  // of block 2. A length of 0 skips the loop and returns 0.
  for (std::uint32_t i = 1, done = 0; done < dkLength && rc == 0; ++i) {
    unsigned char* index = block.data() + saltLength;
    index[0] = static_cast<unsigned char>(i >> 24);
    index[1] = static_cast<unsigned char>(i >> 16);
    index[2] = static_cast<unsigned char>(i >> 8);
    index[3] = static_cast<unsigned char>(i);
    rc = prf(block.data(), block.size(), u);
    std::memcpy(t, u, kPrfLength);
    // U_j = PRF(password, U_{j-1}) and T accumulates the XOR of every U. An iteration count of 1
    // or less gives T = U_1.
    for (int j = 1; rc == 0 && j < iterations; ++j) {
      rc = prf(u, kPrfLength, u);
      for (std::size_t b = 0; b < kPrfLength; ++b) t[b] ^= u[b];
    }
    const std::size_t take = std::min(kPrfLength, dkLength - done);
    std::memcpy(derived.data() + done, t, take);
    done += static_cast<std::uint32_t>(take);
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  // On error key and iv are left unwritten.
  if (rc != 0) return rc;
  if (keyLength > 0) std::memcpy(key, derived.data(), static_cast<std::size_t>(keyLength));
  if (ivLength > 0) std::memcpy(iv, derived.data() + keyLength, static_cast<std::size_t>(ivLength));
  return 0;
}

int zqxCAPIDeriveKeyIV(const char* password, int passwordLength, const unsigned char* salt,
                       int saltLength, int iterations, std::uint32_t flags, unsigned char* key,
                       int keyLength, unsigned char* iv, int ivLength) {
  // A null password is treated as an empty one, and length -1 means the password is
  // NUL-terminated.
  if (password == nullptr) password = "";
  if (passwordLength == -1) passwordLength = static_cast<int>(std::strlen(password));
  const HCRYPTPROV ctx = defaultContext();
  if (ctx == 0) return 5203;
  const auto* pw = reinterpret_cast<const unsigned char*>(password);
  // Bits 0x0F00 choose the derivation: 0x000 and 0x200 use PBKDF2 with HMAC-SHA-1 and ignore the
  // hash code. 0x100 uses PBKDF1 with the hash named by the low nibble, for example 0x104 for
  // SHA-256. Anything else gives 5005.
  switch (flags & 0xF00) {
    case 0x000:
    case 0x200:
      return PKCS5_PBKDF2_gen_keyiv(ctx, pw, passwordLength, salt, saltLength, iterations, key,
                                    keyLength, iv, ivLength);
    case 0x100: {
      ALG_ID alg = 0;
      if (!brix::token::zqxCAPIHashAlg(flags, &alg, nullptr)) return 5005;
      return PKCS5_PBKDF1_gen_keyiv(ctx, alg, pw, passwordLength, salt, saltLength, iterations,
                                    key, keyLength, iv, ivLength);
    }
    default:
      return 5005;
  }
}

}  // extern "C"
