// The store's CRLs by issuer name and by identity, held in the store's
// extra data and released with it.

#include "crypto/ZQXCryptCrlIndex.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/x509v3.h>

#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptCrlIdentity.h"
#include "crypto/ZQXCryptCrlScope.h"

namespace {

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

struct CrlIndex {
  std::vector<X509_CRL*> lists;  // one reference each; a replaced list keeps its slot, or leaves it empty
  std::vector<std::string> signers;  // each list's signer key, where it names none
  // Slots by the hash of the issuer's name, and by that hash with the
  // list's scope: the few lists that may share an identity.
  std::unordered_map<unsigned long, std::vector<std::size_t>> byName;
  std::unordered_map<std::string, std::vector<std::size_t>> byScope;
  // Lists another of their identity supersedes that still name a
  // certificate, or a reason, the newer one does not: a revocation other
  // than a hold is final (RFC 5280 section 5.3.1), whatever list said it.
  std::unordered_map<unsigned long, std::vector<X509_CRL*>> superseded;
  // The issuer names of the lists set aside as the store loaded them, and
  // whether one of them could not even be read for its name.
  std::unordered_map<unsigned long, std::vector<std::unique_ptr<X509_NAME, NameFree>>> setAside;
  bool setAsideUnnamed = false;

  CrlIndex() = default;
  CrlIndex(const CrlIndex&) = delete;
  CrlIndex& operator=(const CrlIndex&) = delete;
  ~CrlIndex() {
    for (X509_CRL* crl : lists) drop(crl);
    for (auto& [hash, kept] : superseded) {
      for (X509_CRL* crl : kept) drop(crl);
    }
  }

  // Lets a list go, with its identity.
  static void drop(X509_CRL* crl) {
    if (crl == nullptr) return;
    zqxCryptCrlIdentityRelease(crl);
    X509_CRL_free(crl);
  }
};

void freeIndex(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CrlIndex*>(ptr); }

int indexSlot() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] { index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, freeIndex); });
  return index;
}

// Under the store's lock.
CrlIndex* indexOf(X509_STORE* store) {
  const int slot = indexSlot();
  return slot < 0 ? nullptr : static_cast<CrlIndex*>(X509_STORE_get_ex_data(store, slot));
}

bool nameHash(const X509_NAME* name, unsigned long* out) {
  int ok = 0;
  *out = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  return ok == 1;
}

// The bytes that lists of one identity share: the issuer's name hash, the
// delta indicator with the number of the list it is based on, and the
// issuing distribution point.
std::string scopeKey(unsigned long hash, const X509_CRL* crl) {
  std::string key = std::to_string(hash);
  for (const int nid : {NID_delta_crl, NID_issuing_distribution_point}) {
    const int at = X509_CRL_get_ext_by_NID(crl, nid, -1);
    key += at < 0 ? '-' : '+';
    if (at < 0) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_CRL_get_ext(crl, at));
    key += std::to_string(ASN1_STRING_length(data)) + ':';
    key.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  }
  return key;
}

// Whether a list is out of its time now: issued ahead of the clock, or past
// its next update.
bool outOfTime(const X509_CRL* crl, int64_t now) {
  if (zqxCryptCmpTime(X509_CRL_get0_lastUpdate(crl), now) > 0) return true;
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  return next != nullptr && zqxCryptCmpTime(next, now) < 0;
}

// Whether two lists are the same list: the same DER encoding.
bool sameEncoding(const X509_CRL* a, const X509_CRL* b) {
  unsigned char* derA = nullptr;
  unsigned char* derB = nullptr;
  const int lengthA = i2d_X509_CRL(const_cast<X509_CRL*>(a), &derA);
  const int lengthB = i2d_X509_CRL(const_cast<X509_CRL*>(b), &derB);
  const bool same = lengthA > 0 && lengthA == lengthB && std::memcmp(derA, derB, static_cast<std::size_t>(lengthA)) == 0;
  OPENSSL_free(derA);
  OPENSSL_free(derB);
  return same;
}

// Whether a list of a held list's identity supersedes it here: never
// where either list may not be read (it hides no readable one), nor for a
// list out of its time against a current one.
bool replaces(const X509_CRL* crl, bool late, const X509_CRL* held, bool heldLate) {
  if (!zqxCryptCrlIdentity(held)->readable || !zqxCryptCrlIdentity(crl)->readable || (late && !heldLate)) return false;
  return zqxCryptCrlSupersedes(crl, held);
}

// An entry's reason code, -1 without one.
long reasonOf(X509_REVOKED* entry) {
  auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
  const long code = reason != nullptr ? ASN1_ENUMERATED_get(reason) : -1;
  ASN1_ENUMERATED_free(reason);
  return code;
}

std::string serialKey(const X509_REVOKED* entry) {
  const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(entry);
  std::string key(1, ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? '-' : '+');
  key.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
             static_cast<std::size_t>(ASN1_STRING_length(serial)));
  return key;
}

// Whether a superseded list names something its successor does not: an
// entry that the newer list lacks or words with another reason or date.
// An indirect list's entries name their issuers by position, so one with
// entries always may. May throw bad_alloc.
bool namesMore(X509_CRL* older, X509_CRL* newer) {
  STACK_OF(X509_REVOKED)* old = X509_CRL_get_REVOKED(older);
  if (sk_X509_REVOKED_num(old) <= 0) return false;
  if (zqxCryptCrlIsIndirect(older) || zqxCryptCrlIsIndirect(newer)) return true;
  std::unordered_map<std::string, X509_REVOKED*> kept;
  STACK_OF(X509_REVOKED)* now = X509_CRL_get_REVOKED(newer);
  for (int i = 0; i < sk_X509_REVOKED_num(now); ++i) {
    X509_REVOKED* entry = sk_X509_REVOKED_value(now, i);
    kept.emplace(serialKey(entry), entry);
  }
  for (int i = 0; i < sk_X509_REVOKED_num(old); ++i) {
    X509_REVOKED* entry = sk_X509_REVOKED_value(old, i);
    const auto found = kept.find(serialKey(entry));
    if (found == kept.end() || reasonOf(found->second) != reasonOf(entry) ||
        ASN1_TIME_compare(X509_REVOKED_get0_revocationDate(found->second), X509_REVOKED_get0_revocationDate(entry)) != 0)
      return true;
  }
  return false;
}

// Room for one more item, growing as push_back would: a vector with room
// takes the item without allocating.
template <typename T>
void makeRoom(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 4 : 2 * v.size());
}

// Holds a list's identity, and lets it go unless the index took the list.
struct HeldIdentity {
  const X509_CRL* crl;
  bool keep = false;
  explicit HeldIdentity(const X509_CRL* list) : crl(list) { zqxCryptCrlIdentityHold(list); }
  HeldIdentity(const HeldIdentity&) = delete;
  HeldIdentity& operator=(const HeldIdentity&) = delete;
  ~HeldIdentity() {
    if (!keep) zqxCryptCrlIdentityRelease(crl);
  }
};

// May throw bad_alloc before it changes anything; once it changes the
// index it allocates nothing.
bool addLocked(X509_STORE* store, X509_CRL* crl, const std::string& signerKey) {
  unsigned long hash = 0;
  if (!nameHash(X509_CRL_get_issuer(crl), &hash)) return false;
  CrlIndex* index = indexOf(store);
  if (index == nullptr) {
    index = new (std::nothrow) CrlIndex;
    if (index == nullptr) return false;
    if (X509_STORE_set_ex_data(store, indexSlot(), index) != 1) {
      delete index;
      return false;
    }
  }
  std::vector<std::size_t>& same = index->byScope[scopeKey(hash, crl)];
  std::vector<X509_CRL*>& replaced = index->superseded[hash];
  // The list's identity is kept from here, for the comparisons below and,
  // once it is taken, as long as the index holds it.
  HeldIdentity identity{crl};
  // Of one identity the index answers with the lists that no other
  // supersedes (zqxCryptCrlSupersedes: lists whose numbers tie or are
  // missing stand side by side), and beside them lists that may not be
  // read, which displace none and are displaced by none. A list out of its
  // time (ahead of the clock, or past its next update) displaces no current
  // one: the walk reads the current one while the other may not be used.
  // A superseded list that names what its successor does not is kept
  // apart, for its revocations; the same list again is dropped.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const bool late = outOfTime(crl, now);
  std::vector<std::size_t> superseded;
  std::vector<bool> keepApart;
  for (const std::size_t slot : same) {
    X509_CRL* held = index->lists[slot];
    if (held == nullptr || index->signers[slot] != signerKey || zqx_crl_cmp(held, crl) != 0) continue;
    if (sameEncoding(held, crl)) return true;
    const bool heldLate = outOfTime(held, now);
    // An older list never takes a revocation back.
    if (replaces(held, heldLate, crl, late)) {
      if (!namesMore(crl, held)) return true;
      for (const X509_CRL* apart : replaced) {
        if (sameEncoding(apart, crl)) return true;
      }
      makeRoom(replaced);
      identity.keep = true;
      X509_CRL_up_ref(crl);
      replaced.push_back(crl);
      return true;
    }
    if (replaces(crl, late, held, heldLate)) {
      superseded.push_back(slot);
      keepApart.push_back(namesMore(held, crl));
    }
  }
  if (!superseded.empty()) {
    replaced.reserve(replaced.size() + superseded.size());
    // The first slot takes the new list, the others fall empty.
    identity.keep = true;
    X509_CRL_up_ref(crl);
    for (std::size_t i = 0; i < superseded.size(); ++i) {
      X509_CRL*& slot = index->lists[superseded[i]];
      if (keepApart[i]) {
        replaced.push_back(slot);
      } else {
        CrlIndex::drop(slot);
      }
      slot = nullptr;
    }
    index->lists[superseded.front()] = crl;
    return true;
  }
  std::vector<std::size_t>& named = index->byName[hash];
  makeRoom(index->lists);
  makeRoom(index->signers);
  makeRoom(same);
  makeRoom(named);
  std::string signer = signerKey;
  identity.keep = true;
  const std::size_t slot = index->lists.size();
  index->signers.push_back(std::move(signer));
  index->lists.push_back(crl);
  X509_CRL_up_ref(crl);
  same.push_back(slot);
  named.push_back(slot);
  return true;
}

// The lists of the name among the given ones, each with a reference of its
// own; null when there are none or memory runs out.
template <typename Lists, typename ListAt>
STACK_OF(X509_CRL) * namedAmong(const Lists& lists, ListAt listAt, const X509_NAME* name) {
  STACK_OF(X509_CRL)* found = sk_X509_CRL_new_null();
  if (found == nullptr) return nullptr;
  for (const auto& item : lists) {
    X509_CRL* crl = listAt(item);
    if (crl == nullptr || X509_NAME_cmp(X509_CRL_get_issuer(crl), name) != 0) continue;
    if (sk_X509_CRL_push(found, crl) <= 0) {
      sk_X509_CRL_pop_free(found, X509_CRL_free);
      return nullptr;
    }
    X509_CRL_up_ref(crl);
  }
  if (sk_X509_CRL_num(found) == 0) {
    sk_X509_CRL_free(found);
    return nullptr;
  }
  return found;
}

// The index's lists of the name, those that answer or those kept apart
// (superseded), each with a reference of its own; null when there are none
// or memory runs out.
STACK_OF(X509_CRL) * findNamed(X509_STORE* store, const X509_NAME* name, bool apart) {
  unsigned long hash = 0;
  if (store == nullptr || !nameHash(name, &hash)) return nullptr;
  STACK_OF(X509_CRL)* found = nullptr;
  X509_STORE_lock(store);
  if (const CrlIndex* index = indexOf(store)) {
    if (!apart) {
      const auto bucket = index->byName.find(hash);
      if (bucket != index->byName.end())
        found = namedAmong(bucket->second, [index](std::size_t slot) { return index->lists[slot]; }, name);
    } else {
      const auto bucket = index->superseded.find(hash);
      if (bucket != index->superseded.end()) found = namedAmong(bucket->second, [](X509_CRL* crl) { return crl; }, name);
    }
  }
  X509_STORE_unlock(store);
  return found;
}

}  // namespace

int zqx_crl_cmp(const X509_CRL* a, const X509_CRL* b) {
  int r = X509_NAME_cmp(X509_CRL_get_issuer(a), X509_CRL_get_issuer(b));
  if (r != 0) return r;
  const ZqxCrlIdentityRef idA = zqxCryptCrlIdentity(a);
  const ZqxCrlIdentityRef idB = zqxCryptCrlIdentity(b);
  const AUTHORITY_KEYID* akA = idA->akid;
  const AUTHORITY_KEYID* akB = idB->akid;
  if (akA == nullptr || akB == nullptr) {
    r = akA == nullptr ? (akB == nullptr ? 0 : 1) : -1;
  } else if (akA->keyid != nullptr && akB->keyid != nullptr && (r = ASN1_OCTET_STRING_cmp(akA->keyid, akB->keyid)) != 0) {
    // key identifiers differ
  } else if (akA->serial != nullptr && akB->serial != nullptr) {
    r = ASN1_INTEGER_cmp(akA->serial, akB->serial);
  } else {
    r = 0;
  }
  // Lists of one issuer and key for other scopes (partitions, deltas) are
  // other CRLs.
  return r != 0 ? r : zqxCryptCrlScopeCmp(a, b);
}

bool zqxCryptCrlIndexAdd(X509_STORE* store, X509_CRL* crl, const std::string& signerKey) {
  if (store == nullptr || crl == nullptr) return false;
  X509_STORE_lock(store);
  bool added = false;
  try {
    added = addLocked(store, crl, signerKey);
  } catch (const std::bad_alloc&) {
    added = false;
  }
  X509_STORE_unlock(store);
  return added;
}

STACK_OF(X509_CRL) * zqxCryptCrlIndexFind(X509_STORE* store, const X509_NAME* name) {
  return findNamed(store, name, false);
}

STACK_OF(X509_CRL) * zqxCryptCrlIndexFindSuperseded(X509_STORE* store, const X509_NAME* name) {
  return findNamed(store, name, true);
}

bool zqxCryptCrlIndexSetAside(X509_STORE* store, const X509_CRL* crl) {
  if (store == nullptr) return false;
  unsigned long hash = 0;
  const bool named = crl != nullptr && nameHash(X509_CRL_get_issuer(crl), &hash);
  std::unique_ptr<X509_NAME, NameFree> name(named ? X509_NAME_dup(X509_CRL_get_issuer(crl)) : nullptr);
  if (named && name == nullptr) return false;
  X509_STORE_lock(store);
  bool kept = false;
  try {
    CrlIndex* index = indexOf(store);
    if (index == nullptr) {
      index = new CrlIndex;
      if (X509_STORE_set_ex_data(store, indexSlot(), index) != 1) {
        delete index;
        index = nullptr;
      }
    }
    if (index != nullptr) {
      if (named) {
        index->setAside[hash].push_back(std::move(name));
      } else {
        index->setAsideUnnamed = true;
      }
      kept = true;
    }
  } catch (const std::bad_alloc&) {
    kept = false;
  }
  X509_STORE_unlock(store);
  return kept;
}

bool zqxCryptCrlIndexHasSetAside(X509_STORE* store, const X509_NAME* name) {
  unsigned long hash = 0;
  if (store == nullptr || !nameHash(name, &hash)) return store != nullptr;
  bool found = false;
  X509_STORE_lock(store);
  if (const CrlIndex* index = indexOf(store)) {
    found = index->setAsideUnnamed;
    const auto bucket = index->setAside.find(hash);
    for (std::size_t i = 0; !found && bucket != index->setAside.end() && i < bucket->second.size(); ++i)
      found = X509_NAME_cmp(bucket->second[i].get(), name) == 0;
  }
  X509_STORE_unlock(store);
  return found;
}

std::size_t zqxCryptCrlIndexCount(X509_STORE* store) {
  if (store == nullptr) return 0;
  X509_STORE_lock(store);
  const CrlIndex* index = indexOf(store);
  std::size_t n = 0;
  for (std::size_t i = 0; index != nullptr && i < index->lists.size(); ++i) n += index->lists[i] != nullptr ? 1 : 0;
  X509_STORE_unlock(store);
  return n;
}
