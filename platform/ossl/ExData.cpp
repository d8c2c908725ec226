// RSA and EC_KEY ex-data are deprecated in OpenSSL 3.0 but are the only way
// to tie a token key to its legacy key method; this unit alone compiles with
// -Wno-deprecated-declarations.
#include "platform/ossl/ExData.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <mutex>

namespace brix::ossl {

namespace {

// Small integers (status codes, NIDs) are stored in the pointer itself, so
// no ex-data free callback is needed.
void* toSlot(int value) noexcept {
  // Widening to intptr_t and back returns the same int, so a status of -1 reads back as -1.
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(value));
}
int fromSlot(void* slot) noexcept {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(slot));
}

}  // namespace

// The six indexes are allocated once, on the first call from any thread, and reused for the life
// of the process.
const ExDataIndexes& exDataIndexes() noexcept {
  static ExDataIndexes indexes;
  static std::once_flag once;
  std::call_once(once, [] {
    // No callbacks are passed, so freeing a key releases nothing stored in these slots.
    indexes.rsaLink = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    indexes.rsaTokenStatus = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    indexes.rsaDigest = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    indexes.ecLink = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    indexes.ecEcdsaStatus = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    indexes.ecEcdhStatus = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
  return indexes;
}

namespace {

void* rsaGet(const RSA* rsa, int idx) noexcept {
  // A null key or a failed index allocation (a negative index) reads as an empty slot.
  if (rsa == nullptr || idx < 0) return nullptr;
  return RSA_get_ex_data(rsa, idx);
}
bool rsaPut(RSA* rsa, int idx, void* value) noexcept {
  if (rsa == nullptr || idx < 0) return false;
  // RSA_set_ex_data reports success with 1, turned here into a bool.
  return RSA_set_ex_data(rsa, idx, value) == 1;
}
void* ecGet(const EC_KEY* key, int idx) noexcept {
  if (key == nullptr || idx < 0) return nullptr;
  return EC_KEY_get_ex_data(key, idx);
}
bool ecPut(EC_KEY* key, int idx, void* value) noexcept {
  if (key == nullptr || idx < 0) return false;
  return EC_KEY_set_ex_data(key, idx, value) == 1;
}

}  // namespace

// An RSA key counts as a token key only while its link slot holds a non-null pointer.
bool rsaIsTokenKey(const RSA* rsa) noexcept { return rsaLink(rsa) != nullptr; }
void* rsaLink(const RSA* rsa) noexcept { return rsaGet(rsa, exDataIndexes().rsaLink); }
bool rsaSetLink(RSA* rsa, void* link) noexcept { return rsaPut(rsa, exDataIndexes().rsaLink, link); }
int rsaTokenStatus(const RSA* rsa) noexcept {
  // A slot never set reads as null, so an unset status comes back as 0.
  return fromSlot(rsaGet(rsa, exDataIndexes().rsaTokenStatus));
}
bool rsaSetTokenStatus(RSA* rsa, int status) noexcept {
  return rsaPut(rsa, exDataIndexes().rsaTokenStatus, toSlot(status));
}
// Like the statuses, a digest NID never stored reads as 0.
int rsaDigestNid(const RSA* rsa) noexcept { return fromSlot(rsaGet(rsa, exDataIndexes().rsaDigest)); }
bool rsaSetDigestNid(RSA* rsa, int nid) noexcept {
  return rsaPut(rsa, exDataIndexes().rsaDigest, toSlot(nid));
}

// The EC check mirrors the RSA one, using the EC link slot.
bool ecIsTokenKey(const EC_KEY* key) noexcept { return ecLink(key) != nullptr; }
void* ecLink(const EC_KEY* key) noexcept { return ecGet(key, exDataIndexes().ecLink); }
bool ecSetLink(EC_KEY* key, void* link) noexcept { return ecPut(key, exDataIndexes().ecLink, link); }
int ecEcdsaStatus(const EC_KEY* key) noexcept {
  return fromSlot(ecGet(key, exDataIndexes().ecEcdsaStatus));
}
bool ecSetEcdsaStatus(EC_KEY* key, int status) noexcept {
  return ecPut(key, exDataIndexes().ecEcdsaStatus, toSlot(status));
}
int ecEcdhStatus(const EC_KEY* key) noexcept {
  // ECDH status has its own slot, separate from ECDSA, so each operation's status is kept apart on
  // one key.
  return fromSlot(ecGet(key, exDataIndexes().ecEcdhStatus));
}
bool ecSetEcdhStatus(EC_KEY* key, int status) noexcept {
  return ecPut(key, exDataIndexes().ecEcdhStatus, toSlot(status));
}

}  // namespace brix::ossl
