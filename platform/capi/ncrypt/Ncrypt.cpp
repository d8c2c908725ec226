// The CNG stand-in: BCrypt hashes over OpenSSL, and the software key
// storage provider with persisted RSA and ECDSA keys (see Cng.h).
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/capi/Cng.h"
#include "platform/capi/CspInternal.h"
#include "platform/capi/PlaceLock.h"
#include "platform/core/Folders.h"
#include "platform/core/Utf16.h"

using namespace brix::capi;
using brix::SecretBuffer;
using brix::utf16ToUtf8;
namespace folders = brix::folders;

namespace {

// Maps a CNG hash identifier to the OpenSSL digest name passed to EVP_get_digestbyname. Matching
// goes through sameText, so it is case-sensitive: "sha256" is not found while "SHA256" is.
struct DigestRow {
  const char16_t* cngName;
  const char* opensslName;
};
// The only identifiers BCryptOpenAlgorithmProvider accepts; any other gets STATUS_NOT_FOUND.
// NCryptSignHash keeps its own list of names, so adding a row here does not make that digest
// usable for RSA signing.
constexpr DigestRow kDigests[] = {
    {u"SHA1", "SHA1"}, {u"MD5", "MD5"}, {u"SHA256", "SHA256"}, {u"SHA384", "SHA384"}, {u"SHA512", "SHA512"},
};

// The object behind an algorithm handle. Each hash created from it copies md, so closing the
// algorithm leaves those hashes usable.
struct AlgObj {
  const EVP_MD* md;
};
// A running digest. ctx is made and initialized in BCryptCreateHash and freed only in
// BCryptDestroyHash; finishing does not free or reset it.
struct HashObj {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
};

// One key handle in one of two states. A key from NCryptOpenKey has pkey set at once; a key from
// NCryptCreatePersistedKey has a null pkey until NCryptFinalizeKey. The other calls tell the
// states apart by pkey: setting the length needs it null, while reading properties and signing
// need it set.
struct KeyObj {
  std::string path;           // the key file
  std::u16string algorithm;   // "RSA", "ECDSA_P256", ...
  detail::PkeyPtr pkey;       // null until finalized (new keys)
  // Read only by EVP_RSA_gen in NCryptFinalizeKey, and changed only through NCryptSetProperty
  // before that; ECDSA keys ignore it.
  std::uint32_t bits = 2048;  // RSA length for a new key
  // Taken when the key is created and checked with takenSince at finalize, so a file that appears
  // at the path in between causes a refusal.
  detail::FileId known;       // the file at the path when the key was created
};

struct CurveRow {
  const char16_t* algorithm;
  const char* curve;
};
// Names accepted for EC keys and the group each is generated on. algorithmOf maps a loaded key
// back to a name by its bit size, so each row here must match a size it knows.
constexpr CurveRow kCurves[] = {
    {u"ECDSA_P256", "P-256"}, {u"ECDSA_P384", "P-384"}, {u"ECDSA_P521", "P-521"},
};

// Guards the four handle sets and every use of a KeyObj or HashObj. Each exported call that
// touches them holds it to the end, so an RSA key generation in NCryptFinalizeKey blocks every
// other call for its duration.
std::mutex g_mutex;
// Handles are raw object addresses. A handle counts only while its address is in the set, so a
// closed, doubled or foreign handle is refused rather than dereferenced.
std::set<const void*> g_algs, g_hashes;
// Provider handles are addresses of one-byte allocations that carry no state, so all open
// providers behave the same.
std::set<NCRYPT_HANDLE> g_providers;
// Addresses of live KeyObj objects; keyOf checks membership before casting.
std::set<NCRYPT_HANDLE> g_keys;

// Exact, case-sensitive comparison of two null-terminated UTF-16 strings; false when either is
// null, so a null property name matches nothing. With "SHA1" and "SHA12", the loop stops at the
// terminator of a, which differs from '2', so the result is false.
bool sameText(const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Size-query convention: *result is set to 4 in every case, a null out only reports that size, and
// a buffer shorter than 4 bytes gets STATUS_BUFFER_TOO_SMALL. The word is copied in host byte
// order.
NTSTATUS putWord(std::uint32_t v, unsigned char* out, std::uint32_t cb, std::uint32_t* result) {
  if (result == nullptr) return STATUS_INVALID_PARAMETER;
  *result = sizeof v;
  if (out == nullptr) return 0;
  if (cb < sizeof v) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, &v, sizeof v);
  return 0;
}

std::string keyPath(const char16_t* name, bool machine) {
  return detail::kspKeyPath(utf16ToUtf8(name), machine);
}

KeyObj* keyOf(NCRYPT_HANDLE h) {
  return g_keys.count(h) != 0 ? reinterpret_cast<KeyObj*>(h) : nullptr;
}

// Any key that is not RSA is named as an EC key by its bit size: 256 and 384 map directly, and any
// other size, 521 among them, becomes ECDSA_P521.
std::u16string algorithmOf(EVP_PKEY* k) {
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) return u"RSA";
  switch (EVP_PKEY_get_bits(k)) {
    case 256: return u"ECDSA_P256";
    case 384: return u"ECDSA_P384";
    default: return u"ECDSA_P521";
  }
}

// The convention putWord follows, for any byte run and with NTE codes: *result gets n, and a null
// out reports the size without copying.
SECURITY_STATUS copyResult(const unsigned char* src, std::size_t n, unsigned char* out,
                           std::uint32_t cb, std::uint32_t* result) {
  if (result == nullptr) return NTE_INVALID_PARAMETER_STATUS;
  *result = static_cast<std::uint32_t>(n);
  if (out == nullptr) return 0;
  if (cb < n) return NTE_BUFFER_TOO_SMALL_STATUS;
  std::memcpy(out, src, n);
  return 0;
}

// ECDSA's DER signature as r || s, each the size of the curve's order.
bool derToRaw(const unsigned char* der, std::size_t n, std::size_t half, detail::Bytes& raw) {
  // d2i advances der past the parsed signature. BN_bn2binpad left-pads r and s with zeros to
  // exactly half bytes each, and fails if either needs more. For P-256 half is 32, so raw is 64
  // bytes.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(n));
  if (sig == nullptr) return false;
  raw.assign(2 * half, 0);
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(half)) > 0 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, static_cast<int>(half)) > 0;
  ECDSA_SIG_free(sig);
  return ok;
}

}  // namespace

extern "C" {

// The implementation name is ignored and flags must be 0. Every call allocates a new AlgObj, even
// for an algorithm already open, so each handle must be closed on its own.
__attribute__((visibility("default"))) NTSTATUS BCryptOpenAlgorithmProvider(
    BCRYPT_ALG_HANDLE* out, const char16_t* algId, const char16_t*, std::uint32_t flags) {
  if (out == nullptr || algId == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
  for (const auto& r : kDigests) {
    if (sameText(algId, r.cngName)) {
      auto* a = new AlgObj{EVP_get_digestbyname(r.opensslName)};
      std::lock_guard lock(g_mutex);
      g_algs.insert(a);
      *out = a;
      return 0;
    }
  }
  return STATUS_NOT_FOUND;
}

// erase succeeds only for a registered handle, so closing twice returns STATUS_INVALID_HANDLE
// instead of deleting twice.
__attribute__((visibility("default"))) NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE alg,
                                                                             std::uint32_t) {
  std::lock_guard lock(g_mutex);
  if (g_algs.erase(alg) == 0) return STATUS_INVALID_HANDLE;
  delete static_cast<AlgObj*>(alg);
  return 0;
}

// Accepts either an algorithm handle or a hash handle, since both carry md. Only the md pointer is
// read under the lock, and the property lookup runs after it is released.
__attribute__((visibility("default"))) NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object,
                                                                  const char16_t* property,
                                                                  unsigned char* out, std::uint32_t cb,
                                                                  std::uint32_t* result, std::uint32_t) {
  const EVP_MD* md = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_algs.count(object) != 0) md = static_cast<AlgObj*>(object)->md;
    if (g_hashes.count(object) != 0) md = static_cast<HashObj*>(object)->md;
  }
  if (md == nullptr) return STATUS_INVALID_HANDLE;
  if (sameText(property, u"HashDigestLength"))
    return putWord(static_cast<std::uint32_t>(EVP_MD_get_size(md)), out, cb, result);
  // Reported as 0 because the hash state is allocated inside BCryptCreateHash, which ignores any
  // object buffer the caller passes.
  if (sameText(property, u"ObjectLength")) return putWord(0, out, cb, result);
  return STATUS_NOT_FOUND;
}

__attribute__((visibility("default"))) NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE alg,
                                                                 BCRYPT_HASH_HANDLE* out,
                                                                 unsigned char*, std::uint32_t,
                                                                 unsigned char* secret,
                                                                 std::uint32_t, std::uint32_t) {
  // A non-null secret, that is an HMAC key, is refused; only plain hashes are made.
  if (out == nullptr || secret != nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(g_mutex);
  if (g_algs.count(alg) == 0) return STATUS_INVALID_HANDLE;
  auto* h = new HashObj{static_cast<AlgObj*>(alg)->md, EVP_MD_CTX_new()};
  if (h->ctx == nullptr || EVP_DigestInit_ex(h->ctx, h->md, nullptr) != 1) {
    EVP_MD_CTX_free(h->ctx);
    delete h;
    return STATUS_NO_MEMORY;
  }
  g_hashes.insert(h);
  *out = h;
  return 0;
}

__attribute__((visibility("default"))) NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  std::lock_guard lock(g_mutex);
  if (g_hashes.erase(hash) == 0) return STATUS_INVALID_HANDLE;
  auto* h = static_cast<HashObj*>(hash);
  EVP_MD_CTX_free(h->ctx);
  delete h;
  return 0;
}

__attribute__((visibility("default"))) NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash,
                                                               unsigned char* data, std::uint32_t n,
                                                               std::uint32_t) {
  std::lock_guard lock(g_mutex);
  if (g_hashes.count(hash) == 0) return STATUS_INVALID_HANDLE;
  // A null pointer is allowed only with a zero length, which leaves the digest unchanged.
  if (data == nullptr && n != 0) return STATUS_INVALID_PARAMETER;
  return EVP_DigestUpdate(static_cast<HashObj*>(hash)->ctx, data, n) == 1 ? 0 : STATUS_INVALID_PARAMETER;
}

__attribute__((visibility("default"))) NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash,
                                                                 unsigned char* out, std::uint32_t cb,
                                                                 std::uint32_t) {
  std::lock_guard lock(g_mutex);
  if (g_hashes.count(hash) == 0) return STATUS_INVALID_HANDLE;
  auto* h = static_cast<HashObj*>(hash);
  // cb must equal the digest length exactly, for example 32 for SHA256, so a larger buffer is
  // refused too. The hash object still has to be destroyed afterwards.
  if (out == nullptr || cb != static_cast<std::uint32_t>(EVP_MD_get_size(h->md))) return STATUS_INVALID_PARAMETER;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(h->ctx, out, &n) == 1 ? 0 : STATUS_INVALID_PARAMETER;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptOpenStorageProvider(
    NCRYPT_PROV_HANDLE* out, const char16_t* name, std::uint32_t) {
  if (out == nullptr) return NTE_INVALID_PARAMETER_STATUS;
  // A null name or kSoftwareKsp selects the single provider; any other name gets NTE_BAD_KEYSET.
  if (name != nullptr && !sameText(name, kSoftwareKsp)) return NTE_BAD_KEYSET_STATUS;
  auto* marker = new char;
  std::lock_guard lock(g_mutex);
  *out = reinterpret_cast<NCRYPT_PROV_HANDLE>(marker);
  g_providers.insert(*out);
  return 0;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptEnumStorageProviders(
    std::uint32_t* count, NCryptProviderName** list, std::uint32_t) {
  if (count == nullptr || list == nullptr) return NTE_INVALID_PARAMETER_STATUS;
  // sizeof on the array counts its terminator, so the copied name stays null-terminated.
  const std::size_t nameBytes = sizeof kSoftwareKsp;
  // The entry and its name share one calloc block, with the name placed right after the struct, so
  // a single NCryptFreeBuffer, which is std::free, releases both.
  auto* block = static_cast<unsigned char*>(std::calloc(1, sizeof(NCryptProviderName) + nameBytes));
  if (block == nullptr) return static_cast<SECURITY_STATUS>(0x8009000E);
  auto* entry = reinterpret_cast<NCryptProviderName*>(block);
  entry->pszName = reinterpret_cast<char16_t*>(block + sizeof(NCryptProviderName));
  std::memcpy(entry->pszName, kSoftwareKsp, nameBytes);
  *count = 1;
  *list = entry;
  return 0;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptFreeBuffer(void* buffer) {
  std::free(buffer);
  return 0;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object) {
  std::lock_guard lock(g_mutex);
  // Providers are checked first, then keys. Freeing a provider leaves keys opened through it
  // valid, since keys keep no link to it.
  if (g_providers.erase(object) != 0) {
    delete reinterpret_cast<char*>(object);
    return 0;
  }
  if (g_keys.erase(object) != 0) {
    delete reinterpret_cast<KeyObj*>(object);
    return 0;
  }
  return NTE_INVALID_HANDLE_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* key,
                                                                   const char16_t* name, std::uint32_t,
                                                                   std::uint32_t flags) {
  if (key == nullptr || name == nullptr) return NTE_INVALID_PARAMETER_STATUS;
  *key = 0;
  std::lock_guard lock(g_mutex);
  if (g_providers.count(prov) == 0) return NTE_INVALID_HANDLE_STATUS;
  auto k = std::make_unique<KeyObj>();
  k->path = keyPath(name, (flags & NCRYPT_MACHINE_KEY_FLAG) != 0);
  // A missing or unreadable key file gives NTE_BAD_KEYSET; the unique_ptr frees the unfinished
  // KeyObj on that return.
  k->pkey = detail::readKeyFile(k->path);
  if (!k->pkey) return NTE_BAD_KEYSET_STATUS;
  k->algorithm = algorithmOf(k->pkey.get());
  *key = reinterpret_cast<NCRYPT_KEY_HANDLE>(k.release());
  g_keys.insert(*key);
  return 0;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptCreatePersistedKey(
    NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* key, const char16_t* algorithm, const char16_t* name,
    std::uint32_t, std::uint32_t flags) {
  if (key == nullptr || algorithm == nullptr || name == nullptr) return NTE_INVALID_PARAMETER_STATUS;
  *key = 0;
  // The algorithm is checked before the lock is taken. Nothing is written here: the key exists on
  // disk only after NCryptFinalizeKey.
  bool known = sameText(algorithm, u"RSA");
  for (const auto& c : kCurves) known = known || sameText(algorithm, c.algorithm);
  if (!known) return NTE_NOT_SUPPORTED_STATUS;
  std::lock_guard lock(g_mutex);
  if (g_providers.count(prov) == 0) return NTE_INVALID_HANDLE_STATUS;
  auto k = std::make_unique<KeyObj>();
  k->path = keyPath(name, (flags & NCRYPT_MACHINE_KEY_FLAG) != 0);
  k->algorithm = algorithm;
  k->known = detail::fileIdOf(k->path);
  // An existing file at the path is refused unless NCRYPT_OVERWRITE_KEY_FLAG is given.
  if ((flags & NCRYPT_OVERWRITE_KEY_FLAG) == 0 && k->known.exists) return NTE_EXISTS_STATUS;
  *key = reinterpret_cast<NCRYPT_KEY_HANDLE>(k.release());
  g_keys.insert(*key);
  return 0;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, std::uint32_t) {
  std::lock_guard lock(g_mutex);
  KeyObj* k = keyOf(key);
  // A set pkey means the key was opened or already finalized, so a second finalize is refused.
  if (k == nullptr || k->pkey) return NTE_INVALID_HANDLE_STATUS;
  EVP_PKEY* made = nullptr;
  if (k->algorithm == u"RSA") {
    made = EVP_RSA_gen(k->bits);
  } else {
    for (const auto& c : kCurves)
      if (k->algorithm == c.algorithm) made = EVP_EC_gen(c.curve);
  }
  // Every generation failure is reported as NTE_NO_MEMORY.
  if (made == nullptr) return NTE_NO_MEMORY_STATUS;
  k->pkey.reset(made);
  const std::size_t slash = k->path.rfind('/');
  if (!folders::ensurePrivateDir(k->path.substr(0, slash))) return NTE_BAD_KEYSET_STATUS;
  // Written under the key's lock, as an import writes it; a name that
  // another writer took since the key was created is refused.
  detail::PlaceLock place;
  // The lock is named by the key path without its last four characters and is held until place
  // goes out of scope when the function returns.
  if (place.acquire(k->path.substr(0, k->path.size() - 4)) != 0) return NTE_BAD_KEYSET_STATUS;
  if (detail::takenSince(k->known, detail::fileIdOf(k->path))) {
    // pkey is cleared so the handle stays unfinalized, just as it was before this call.
    k->pkey.reset();
    return NTE_EXISTS_STATUS;
  }
  // On a write failure pkey stays set, so the handle can still sign in memory, but any later
  // NCryptFinalizeKey is refused.
  return detail::writeKeyFile(k->path, made) == 0 ? 0 : NTE_BAD_KEYSET_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE key, std::uint32_t) {
  std::lock_guard lock(g_mutex);
  KeyObj* k = keyOf(key);
  if (k == nullptr) return NTE_INVALID_HANDLE_STATUS;
  ::unlink(k->path.c_str());
  g_keys.erase(key);
  delete k;
  return 0;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, const char16_t* property,
                                                                       unsigned char* data, std::uint32_t cb,
                                                                       std::uint32_t) {
  std::lock_guard lock(g_mutex);
  KeyObj* k = keyOf(object);
  if (k == nullptr && g_providers.count(object) == 0) return NTE_INVALID_HANDLE_STATUS;
  // Software keys have no PIN; a PIN handed over is accepted and forgotten.
  if (sameText(property, NCRYPT_PIN_PROPERTY)) return 0;
  // The length can be set only on a key that is not yet finalized, and only as exactly 4 bytes.
  // The value is stored unchecked, and EVP_RSA_gen decides later whether it is usable.
  if (k != nullptr && !k->pkey && sameText(property, NCRYPT_LENGTH_PROPERTY) && data != nullptr &&
      cb == sizeof(std::uint32_t)) {
    std::memcpy(&k->bits, data, sizeof k->bits);
    return 0;
  }
  return NTE_NOT_SUPPORTED_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, const char16_t* property,
                                                                       unsigned char* out, std::uint32_t cb,
                                                                       std::uint32_t* result, std::uint32_t) {
  std::lock_guard lock(g_mutex);
  KeyObj* k = keyOf(object);
  // Only keys with material answer; a created but unfinalized key gets NTE_INVALID_HANDLE.
  if (k == nullptr || !k->pkey) return NTE_INVALID_HANDLE_STATUS;
  if (sameText(property, NCRYPT_ALGORITHM_PROPERTY)) {
    // The name is returned with its terminator: "RSA" is 4 UTF-16 units, so 8 bytes.
    return copyResult(reinterpret_cast<const unsigned char*>(k->algorithm.c_str()),
                      (k->algorithm.size() + 1) * sizeof(char16_t), out, cb, result);
  }
  if (sameText(property, NCRYPT_LENGTH_PROPERTY)) {
    const auto bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(k->pkey.get()));
    return copyResult(reinterpret_cast<const unsigned char*>(&bits), sizeof bits, out, cb, result);
  }
  return NTE_NOT_SUPPORTED_STATUS;
}

// RSA: PKCS #1 v1.5 over the DigestInfo of the padding info's algorithm (or
// the bare hash without one), big-endian. ECDSA: r || s.
__attribute__((visibility("default"))) SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, void* padding,
                                                                    unsigned char* hash, std::uint32_t cbHash,
                                                                    unsigned char* out, std::uint32_t cb,
                                                                    std::uint32_t* result, std::uint32_t flags) {
  std::lock_guard lock(g_mutex);
  KeyObj* k = keyOf(key);
  if (k == nullptr || !k->pkey) return NTE_INVALID_HANDLE_STATUS;
  if (hash == nullptr || result == nullptr) return NTE_INVALID_PARAMETER_STATUS;
  const bool rsa = EVP_PKEY_get_base_id(k->pkey.get()) == EVP_PKEY_RSA;
  // The curve order in bytes, rounded up: P-521 gives (521+7)/8 = 66, so a 132-byte r || s. For
  // RSA, size is the modulus length, 256 bytes for a 2048-bit key.
  const std::size_t half = static_cast<std::size_t>((EVP_PKEY_get_bits(k->pkey.get()) + 7) / 8);
  const std::size_t size = rsa ? static_cast<std::size_t>(EVP_PKEY_get_size(k->pkey.get())) : 2 * half;
  // A null out reports the maximum length before the flags or padding are checked.
  if (out == nullptr) {
    *result = static_cast<std::uint32_t>(size);
    return 0;
  }
  if (cb < size) return NTE_BUFFER_TOO_SMALL_STATUS;
  detail::Bytes input;
  if (rsa) {
    // Only PKCS #1 v1.5 is supported for RSA; any request without BCRYPT_PAD_PKCS1, PSS among
    // them, is refused.
    if ((flags & BCRYPT_PAD_PKCS1) == 0) return NTE_NOT_SUPPORTED_STATUS;
    const auto* info = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(padding);
    if (info != nullptr && info->pszAlgId != nullptr) {
      ALG_ID alg = 0;
      const std::pair<const char16_t*, ALG_ID> names[] = {{u"SHA1", CALG_SHA1}, {u"MD5", CALG_MD5},
          {u"SHA256", CALG_SHA_256}, {u"SHA384", CALG_SHA_384}, {u"SHA512", CALG_SHA_512}};
      for (const auto& [n, a] : names)
        if (sameText(info->pszAlgId, n)) alg = a;
      if (alg == 0) return NTE_NOT_SUPPORTED_STATUS;
      // cbHash is not compared with the named algorithm's digest length; the prefix and the hash
      // are simply joined.
      input = detail::digestInfoPrefix(alg);
    }
  }
  // For ECDSA the input is the bare hash; padding and flags are not read.
  input.insert(input.end(), hash, hash + cbHash);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k->pkey.get(), nullptr);
  // The ECDSA buffer leaves 16 bytes over r || s for the DER headers and leading zero bytes. For
  // P-256 that is 64 + 16 = 80 bytes against a DER signature of at most 72.
  detail::Bytes sig(rsa ? size : 2 * half + 16);
  std::size_t n = sig.size();
  // With RSA_PKCS1_PADDING and no digest set on the context, EVP_PKEY_sign pads the input exactly
  // as given and does not hash it.
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
            (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
            EVP_PKEY_sign(ctx, sig.data(), &n, input.data(), input.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  detail::Bytes raw;
  if (ok && !rsa) ok = derToRaw(sig.data(), n, half, raw);
  if (!ok) return NTE_BAD_DATA_STATUS;
  const detail::Bytes& result_ = rsa ? sig : raw;
  const std::size_t length = rsa ? n : raw.size();
  std::memcpy(out, result_.data(), length);
  *result = static_cast<std::uint32_t>(length);
  return 0;
}

namespace {
// Shared by NCryptEncrypt and NCryptDecrypt, which drop the padding info. The result goes into a
// SecretBuffer of modulus size and is then copied with copyResult, so even a size query with a
// null out runs the full operation.
SECURITY_STATUS rsaCrypt(bool encrypt, NCRYPT_KEY_HANDLE key, unsigned char* in, std::uint32_t cbIn,
                         unsigned char* out, std::uint32_t cb, std::uint32_t* result, std::uint32_t flags) {
  std::lock_guard lock(g_mutex);
  KeyObj* k = keyOf(key);
  if (k == nullptr || !k->pkey || EVP_PKEY_get_base_id(k->pkey.get()) != EVP_PKEY_RSA)
    return NTE_INVALID_HANDLE_STATUS;
  if (result == nullptr || (in == nullptr && cbIn != 0)) return NTE_INVALID_PARAMETER_STATUS;
  if ((flags & BCRYPT_PAD_PKCS1) == 0) return NTE_NOT_SUPPORTED_STATUS;
  // The modulus length in bytes. It is the exact ciphertext length and an upper bound on any
  // plaintext.
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(k->pkey.get()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k->pkey.get(), nullptr);
  SecretBuffer buf(size);
  std::size_t n = size;
  const bool ok = ctx != nullptr &&
                  (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (encrypt ? EVP_PKEY_encrypt(ctx, buf.data(), &n, in, cbIn)
                           : EVP_PKEY_decrypt(ctx, buf.data(), &n, in, cbIn)) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return NTE_BAD_DATA_STATUS;
  return copyResult(buf.data(), n, out, cb, result);
}
}  // namespace

__attribute__((visibility("default"))) SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE key, unsigned char* in,
                                                                   std::uint32_t cbIn, void*, unsigned char* out,
                                                                   std::uint32_t cb, std::uint32_t* result,
                                                                   std::uint32_t flags) {
  return rsaCrypt(true, key, in, cbIn, out, cb, result, flags);
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, unsigned char* in,
                                                                   std::uint32_t cbIn, void*, unsigned char* out,
                                                                   std::uint32_t cb, std::uint32_t* result,
                                                                   std::uint32_t flags) {
  return rsaCrypt(false, key, in, cbIn, out, cb, result, flags);
}

// No BCrypt key is ever handed out.
__attribute__((visibility("default"))) NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE) {
  return STATUS_INVALID_HANDLE;
}

}  // extern "C"
