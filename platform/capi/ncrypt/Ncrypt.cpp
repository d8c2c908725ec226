// The CNG stand-in: BCrypt hashes over OpenSSL and the software key storage
// provider's handles. Key storage itself (persisted CNG keys) is not kept:
// key calls answer NTE_NOT_SUPPORTED and opening a key NTE_BAD_KEYSET, so
// callers fall back to their CSP path.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/capi/Cng.h"

using namespace brix::capi;

namespace {

struct DigestRow {
  const char16_t* cngName;
  const char* opensslName;
};
constexpr DigestRow kDigests[] = {
    {u"SHA1", "SHA1"}, {u"MD5", "MD5"}, {u"SHA256", "SHA256"}, {u"SHA384", "SHA384"}, {u"SHA512", "SHA512"},
};

struct AlgObj {
  const EVP_MD* md;
};
struct HashObj {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
};

std::mutex g_mutex;
std::set<const void*> g_algs, g_hashes;
std::set<NCRYPT_HANDLE> g_providers;

bool sameText(const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

NTSTATUS putWord(std::uint32_t v, unsigned char* out, std::uint32_t cb, std::uint32_t* result) {
  if (result == nullptr) return STATUS_INVALID_PARAMETER;
  *result = sizeof v;
  if (out == nullptr) return 0;
  if (cb < sizeof v) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, &v, sizeof v);
  return 0;
}

}  // namespace

extern "C" {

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

__attribute__((visibility("default"))) NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE alg,
                                                                             std::uint32_t) {
  std::lock_guard lock(g_mutex);
  if (g_algs.erase(alg) == 0) return STATUS_INVALID_HANDLE;
  delete static_cast<AlgObj*>(alg);
  return 0;
}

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
  if (sameText(property, u"ObjectLength")) return putWord(0, out, cb, result);
  return STATUS_NOT_FOUND;
}

__attribute__((visibility("default"))) NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE alg,
                                                                 BCRYPT_HASH_HANDLE* out,
                                                                 unsigned char*, std::uint32_t,
                                                                 unsigned char* secret,
                                                                 std::uint32_t, std::uint32_t) {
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
  if (data == nullptr && n != 0) return STATUS_INVALID_PARAMETER;
  return EVP_DigestUpdate(static_cast<HashObj*>(hash)->ctx, data, n) == 1 ? 0 : STATUS_INVALID_PARAMETER;
}

__attribute__((visibility("default"))) NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash,
                                                                 unsigned char* out, std::uint32_t cb,
                                                                 std::uint32_t) {
  std::lock_guard lock(g_mutex);
  if (g_hashes.count(hash) == 0) return STATUS_INVALID_HANDLE;
  auto* h = static_cast<HashObj*>(hash);
  if (out == nullptr || cb != static_cast<std::uint32_t>(EVP_MD_get_size(h->md))) return STATUS_INVALID_PARAMETER;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(h->ctx, out, &n) == 1 ? 0 : STATUS_INVALID_PARAMETER;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptOpenStorageProvider(
    NCRYPT_PROV_HANDLE* out, const char16_t* name, std::uint32_t) {
  if (out == nullptr) return NTE_INVALID_PARAMETER_STATUS;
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
  const std::size_t nameBytes = sizeof kSoftwareKsp;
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
  if (g_providers.erase(object) == 0) return NTE_INVALID_HANDLE_STATUS;
  delete reinterpret_cast<char*>(object);
  return 0;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* key,
                                                                   const char16_t*, std::uint32_t,
                                                                   std::uint32_t) {
  if (key != nullptr) *key = 0;
  return NTE_BAD_KEYSET_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptCreatePersistedKey(
    NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* key, const char16_t*, const char16_t*, std::uint32_t,
    std::uint32_t) {
  if (key != nullptr) *key = 0;
  return NTE_NOT_SUPPORTED_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE, std::uint32_t) {
  return NTE_INVALID_HANDLE_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE, std::uint32_t) {
  return NTE_INVALID_HANDLE_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE, const char16_t*,
                                                                       unsigned char*, std::uint32_t,
                                                                       std::uint32_t) {
  return NTE_NOT_SUPPORTED_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE, const char16_t*,
                                                                       unsigned char*, std::uint32_t,
                                                                       std::uint32_t* result, std::uint32_t) {
  if (result != nullptr) *result = 0;
  return NTE_NOT_SUPPORTED_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE, void*, unsigned char*,
                                                                    std::uint32_t, unsigned char*, std::uint32_t,
                                                                    std::uint32_t* result, std::uint32_t) {
  if (result != nullptr) *result = 0;
  return NTE_NOT_SUPPORTED_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE, unsigned char*, std::uint32_t,
                                                                   void*, unsigned char*, std::uint32_t,
                                                                   std::uint32_t* result, std::uint32_t) {
  if (result != nullptr) *result = 0;
  return NTE_NOT_SUPPORTED_STATUS;
}

__attribute__((visibility("default"))) SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE, unsigned char*, std::uint32_t,
                                                                   void*, unsigned char*, std::uint32_t,
                                                                   std::uint32_t* result, std::uint32_t) {
  if (result != nullptr) *result = 0;
  return NTE_NOT_SUPPORTED_STATUS;
}

// No BCrypt key is ever handed out.
__attribute__((visibility("default"))) NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE) {
  return STATUS_INVALID_HANDLE;
}

}  // extern "C"
