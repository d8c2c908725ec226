// A CRL's identity and ordering fields, decoded once when a store's index
// takes the list, so that the index and the CRL walk, which meet one list
// many times in a check, never decode its extensions again.

#include "crypto/ZQXCryptCrlIdentity.h"

#include <algorithm>
#include <memory>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptCrlScope.h"

namespace {

// The CRL and entry extensions the walk acts on: the issuer's key
// identifier and the CRL number pick the list, the issuing distribution
// point says which certificates and reasons it answers for, the delta CRL
// indicator names the complete list a delta belongs to, the reason code
// words the revocation and, on an indirect list, the certificate issuer
// names whose certificate an entry is. Anything else marked critical
// changes what the list means in a way the walk does not follow.
constexpr int kUnderstoodCrlExtensions[] = {NID_authority_key_identifier, NID_crl_number,
                                            NID_issuing_distribution_point, NID_delta_crl};
constexpr int kUnderstoodEntryExtensions[] = {NID_crl_reason, NID_certificate_issuer};

template <typename Object, std::size_t N>
bool unknownCritical(const Object* object, int (*count)(const Object*), X509_EXTENSION* (*get)(const Object*, int),
                     const int (&understood)[N], int notHere) {
  for (int i = 0; i < count(object); ++i) {
    X509_EXTENSION* ext = get(object, i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    if (X509_EXTENSION_get_critical(ext) &&
        (nid == notHere || std::find(understood, understood + N, nid) == understood + N))
      return true;
  }
  return false;
}

// No critical extension the walk does not follow, on the list or on any of
// its entries (a certificate issuer only on an indirect list).
bool readable(const X509_CRL* crl) {
  if (unknownCritical<X509_CRL>(crl, X509_CRL_get_ext_count, X509_CRL_get_ext, kUnderstoodCrlExtensions, NID_undef))
    return false;
  const int notHere = zqxCryptCrlIsIndirect(const_cast<X509_CRL*>(crl)) ? NID_undef : NID_certificate_issuer;
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    if (unknownCritical<X509_REVOKED>(sk_X509_REVOKED_value(entries, i), X509_REVOKED_get_ext_count,
                                      X509_REVOKED_get_ext, kUnderstoodEntryExtensions, notHere))
      return false;
  }
  return true;
}

// FNV-1a over the integer's sign and magnitude: equal serial numbers give
// equal digests.
uint64_t serialDigest(const ASN1_INTEGER* serial) {
  uint64_t h = 14695981039346656037ULL;
  const auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 1099511628211ULL;
  };
  mix(static_cast<unsigned char>(ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? 1 : 0));
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  const int length = ASN1_STRING_length(serial);
  int i = 0;
  while (i < length && data[i] == 0) ++i;  // leading zero octets change no value
  for (; i < length; ++i) mix(data[i]);
  return h;
}

ASN1_INTEGER* integerExt(const X509_CRL* crl, int nid) {
  return static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, nid, nullptr, nullptr));
}

std::shared_ptr<ZqxCrlIdentity> decode(const X509_CRL* crl) {
  auto id = std::make_shared<ZqxCrlIdentity>();
  id->akid = static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr));
  id->number = integerExt(crl, NID_crl_number);
  id->base = integerExt(crl, NID_delta_crl);
  id->issuedKnown = zqxCryptTimeToEpoch(X509_CRL_get0_lastUpdate(crl), &id->issued);
  id->readable = readable(crl);
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
  id->serials.reserve(static_cast<std::size_t>(std::max(sk_X509_REVOKED_num(entries), 0)));
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i)
    id->serials.push_back(serialDigest(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i))));
  std::sort(id->serials.begin(), id->serials.end());
  id->serialsKnown = true;
  return id;
}

// The identities of the lists the stores' indexes hold, by list, with the
// number of indexes that hold each. A list stays at its address while an
// index holds a reference on it.
struct Kept {
  std::shared_ptr<const ZqxCrlIdentity> identity;
  std::size_t holds = 0;
};
std::shared_mutex keptLock;
std::unordered_map<const X509_CRL*, Kept>& kept() {
  static auto* lists = new std::unordered_map<const X509_CRL*, Kept>;  // outlives every store
  return *lists;
}

}  // namespace

ZqxCrlIdentity::~ZqxCrlIdentity() {
  AUTHORITY_KEYID_free(akid);
  ASN1_INTEGER_free(number);
  ASN1_INTEGER_free(base);
}

ZqxCrlIdentityRef zqxCryptCrlIdentity(const X509_CRL* crl) {
  {
    std::shared_lock<std::shared_mutex> hold(keptLock);
    const auto found = kept().find(crl);
    if (found != kept().end()) return found->second.identity;
  }
  try {
    return decode(crl);
  } catch (const std::bad_alloc&) {
    static const auto unreadable = std::make_shared<const ZqxCrlIdentity>();
    return unreadable;
  }
}

void zqxCryptCrlIdentityHold(const X509_CRL* crl) {
  std::unique_lock<std::shared_mutex> hold(keptLock);
  Kept& entry = kept()[crl];
  if (entry.identity == nullptr) {
    try {
      entry.identity = decode(crl);
    } catch (...) {
      kept().erase(crl);
      throw;
    }
  }
  ++entry.holds;
}

void zqxCryptCrlIdentityRelease(const X509_CRL* crl) noexcept {
  std::unique_lock<std::shared_mutex> hold(keptLock);
  const auto found = kept().find(crl);
  if (found != kept().end() && --found->second.holds == 0) kept().erase(found);
}

bool zqxCryptCrlMayName(const X509_CRL* crl, const ASN1_INTEGER* serial) {
  if (serial == nullptr) return false;
  const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
  return !id->serialsKnown || std::binary_search(id->serials.begin(), id->serials.end(), serialDigest(serial));
}

int zqxCryptOptionalIntegerCmp(const ASN1_INTEGER* a, const ASN1_INTEGER* b) {
  if (a == nullptr || b == nullptr) return a != nullptr ? 1 : (b != nullptr ? -1 : 0);
  return ASN1_INTEGER_cmp(a, b);
}
