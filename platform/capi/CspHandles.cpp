// The handle table and the small tables every part of the CSP shares.
#include <cstring>
#include <unordered_map>

#include "platform/capi/CspInternal.h"

namespace brix::capi::detail {

namespace {
// A handle is valid only while registered with the right kind, so a hash handle passed where a
// context is expected yields null and ERROR_INVALID_HANDLE instead of a bad cast.
enum class Kind { Prov, Key, Hash };
std::unordered_map<std::uintptr_t, Kind>& table() {
  static std::unordered_map<std::uintptr_t, Kind> t;
  return t;
}
template <typename T>
T* lookup(std::uintptr_t h, Kind kind) {
  auto it = table().find(h);
  if (it == table().end() || it->second != kind) return nullptr;
  return reinterpret_cast<T*>(h);
}
}  // namespace

std::recursive_mutex& stateMutex() {
  static std::recursive_mutex m;
  return m;
}

ProvCtx* provFromHandle(HCRYPTPROV h) { return lookup<ProvCtx>(h, Kind::Prov); }
KeyObj* keyFromHandle(HCRYPTKEY h) { return lookup<KeyObj>(h, Kind::Key); }
HashObj* hashFromHandle(HCRYPTHASH h) { return lookup<HashObj>(h, Kind::Hash); }

// The handle is the object's own address; registering again overwrites the kind, as when a freed
// address is reused by a new object.
HCRYPTPROV registerProv(ProvCtx* p) {
  auto h = reinterpret_cast<std::uintptr_t>(p);
  table()[h] = Kind::Prov;
  return h;
}
HCRYPTKEY registerKey(KeyObj* k) {
  auto h = reinterpret_cast<std::uintptr_t>(k);
  table()[h] = Kind::Key;
  return h;
}
HCRYPTHASH registerHash(HashObj* o) {
  auto h = reinterpret_cast<std::uintptr_t>(o);
  table()[h] = Kind::Hash;
  return h;
}
void unregister(std::uintptr_t h) { table().erase(h); }

// The context leaves the table before it is deleted, so its stale handle is refused from then on.
void releaseProvRef(ProvCtx* p) {
  if (--p->refs > 0) return;
  unregister(reinterpret_cast<std::uintptr_t>(p));
  delete p;
}

// Shared size protocol: null data gives the size; a short buffer, e.g. 4 bytes for a size of 8,
// sets *length to 8 and fails with ERROR_MORE_DATA.
BOOL copyOut(const unsigned char* src, std::size_t size, unsigned char* data, DWORD* length) {
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (data == nullptr) {
    *length = static_cast<DWORD>(size);
    return 1;
  }
  if (*length < size) {
    *length = static_cast<DWORD>(size);
    return fail(ERROR_MORE_DATA);
  }
  if (size != 0) std::memcpy(data, src, size);
  *length = static_cast<DWORD>(size);
  return 1;
}

namespace {
struct DigestRow {
  ALG_ID alg;
  const char* name;
  // DER of DigestInfo up to the digest octets (RFC 8017, section 9.2 note 1).
  const char* prefixHex;
};
constexpr DigestRow kDigests[] = {
    {CALG_MD5, "MD5", "3020300c06082a864886f70d020505000410"},
    {CALG_SHA1, "SHA1", "3021300906052b0e03021a05000414"},
    {CALG_SHA_256, "SHA256", "3031300d060960864801650304020105000420"},
    {CALG_SHA_384, "SHA384", "3041300d060960864801650304020205000430"},
    {CALG_SHA_512, "SHA512", "3051300d060960864801650304020305000440"},
};
const DigestRow* digestRow(ALG_ID alg) {
  for (const auto& r : kDigests)
    if (r.alg == alg) return &r;
  return nullptr;
}
}  // namespace

// Null for any algorithm outside the table, which CryptCreateHash turns into NTE_BAD_ALGID.
const EVP_MD* digestOf(ALG_ID alg) {
  const DigestRow* r = digestRow(alg);
  return r != nullptr ? EVP_get_digestbyname(r->name) : nullptr;
}

// Decodes the lowercase hex of the table; the SHA-256 prefix gives 19 bytes, 51 with the 32-byte
// digest. An algorithm outside the table gives an empty prefix.
Bytes digestInfoPrefix(ALG_ID alg) {
  Bytes out;
  const DigestRow* r = digestRow(alg);
  if (r == nullptr) return out;
  for (const char* p = r->prefixHex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<unsigned char>(nib(p[0]) << 4 | nib(p[1])));
  }
  return out;
}

}  // namespace brix::capi::detail
