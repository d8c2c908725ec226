// The store's CRL index when memory runs out: an addition that fails at any
// of its allocations leaves the index as it was, so that every later list
// is kept, found and replaced as if the failed one had never come. The
// binary's allocation functions fail the n-th allocation after a test arms
// them, for each n until an addition makes fewer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include <openssl/x509.h>

#include "crypto/ZQXCryptCrlIndex.h"
#include "tests/unit/crypto/ObjectKit.h"

namespace {

long g_allocationsLeft = 0;  // 0: off; else the allocation that reaches 0 fails

void* allocate(std::size_t n) {
  if (g_allocationsLeft > 0 && --g_allocationsLeft == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;

// A list of CN=<issuer> issued the given number of seconds ago, numbered
// so that a later list carries the higher CRL number.
CrlPtr listOf(const char* issuer, long ago) {
  CrlPtr crl(brix::test::newCrl(issuer));
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), 0, -ago);
  X509_CRL_set1_lastUpdate(crl.get(), t);
  ASN1_TIME_free(t);
  ASN1_INTEGER* number = ASN1_INTEGER_new();
  ASN1_INTEGER_set(number, 100000 - ago);
  X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number, 0, 0);
  ASN1_INTEGER_free(number);
  return crl;
}

// The list with an entry for the serial number.
void addEntry(X509_CRL* crl, long serial) {
  X509_REVOKED* entry = X509_REVOKED_new();
  ASN1_INTEGER* number = ASN1_INTEGER_new();
  ASN1_INTEGER_set(number, serial);
  X509_REVOKED_set_serialNumber(entry, number);
  ASN1_INTEGER_free(number);
  ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
  X509_REVOKED_set_revocationDate(entry, now);
  ASN1_TIME_free(now);
  X509_CRL_add0_revoked(crl, entry);
}

// The index's lists of CN=<issuer>: how many, and whether the only one is
// the given list.
struct Found {
  int count = 0;
  bool onlyThis = false;
};
Found found(X509_STORE* store, const char* issuer, X509_CRL* expected) {
  CrlPtr probe(brix::test::newCrl(issuer));
  STACK_OF(X509_CRL)* lists = zqxCryptCrlIndexFind(store, X509_CRL_get_issuer(probe.get()));
  Found f{sk_X509_CRL_num(lists) > 0 ? sk_X509_CRL_num(lists) : 0, false};
  f.onlyThis = f.count == 1 && sk_X509_CRL_value(lists, 0) == expected;
  sk_X509_CRL_pop_free(lists, X509_CRL_free);
  return f;
}

TEST(CrlIndex, AnAdditionThatRunsOutOfMemoryLeavesTheIndexAsItWas) {
  const std::string keyA = "key-a", keyB = "key-b", keyC = "key-c";
  bool failed = true;
  for (long failAt = 1; failed; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    StorePtr store(X509_STORE_new());
    ASSERT_NE(store, nullptr);
    CrlPtr a = listOf("a", 120), b = listOf("b", 120), c = listOf("c", 120);
    ASSERT_TRUE(zqxCryptCrlIndexAdd(store.get(), a.get(), keyA));

    g_allocationsLeft = failAt;
    const bool added = zqxCryptCrlIndexAdd(store.get(), b.get(), keyB);
    failed = g_allocationsLeft == 0;
    g_allocationsLeft = 0;
    EXPECT_EQ(added, !failed);
    EXPECT_EQ(zqxCryptCrlIndexCount(store.get()), added ? 2U : 1U);
    EXPECT_EQ(found(store.get(), "b", b.get()).onlyThis, added);

    // Later lists line up with their signers: a newer list of a key
    // replaces that key's list, of its own issuer and of another.
    CrlPtr newerA = listOf("a", 60), newerC = listOf("c", 60);
    ASSERT_TRUE(zqxCryptCrlIndexAdd(store.get(), newerA.get(), keyA));
    ASSERT_TRUE(zqxCryptCrlIndexAdd(store.get(), c.get(), keyC));
    ASSERT_TRUE(zqxCryptCrlIndexAdd(store.get(), newerC.get(), keyC));
    EXPECT_EQ(zqxCryptCrlIndexCount(store.get()), added ? 3U : 2U);
    EXPECT_TRUE(found(store.get(), "a", newerA.get()).onlyThis);
    EXPECT_TRUE(found(store.get(), "c", newerC.get()).onlyThis) << found(store.get(), "c", nullptr).count << " lists";
  }
}

// A newer list that leaves out an entry of the held one supersedes it, and
// the held one is kept apart for its revocation; when memory runs out on
// the way, the held list stays where it was and nothing is kept apart.
TEST(CrlIndex, ASupersedingAdditionThatRunsOutOfMemoryLeavesTheIndexAsItWas) {
  const std::string key = "key-a";
  bool failed = true;
  for (long failAt = 1; failed; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    StorePtr store(X509_STORE_new());
    ASSERT_NE(store, nullptr);
    CrlPtr older = listOf("a", 120), newer = listOf("a", 60), newest = listOf("a", 30);
    addEntry(older.get(), 8);
    // The entry every list of the kit carries, dated alike on each.
    for (X509_CRL* crl : {older.get(), newer.get(), newest.get()}) {
      STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
      ASN1_TIME* day = ASN1_TIME_set(nullptr, 1767225600);  // 2026-01-01
      for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i)
        X509_REVOKED_set_revocationDate(sk_X509_REVOKED_value(entries, i), day);
      ASN1_TIME_free(day);
    }
    ASSERT_TRUE(zqxCryptCrlIndexAdd(store.get(), older.get(), key));

    g_allocationsLeft = failAt;
    const bool added = zqxCryptCrlIndexAdd(store.get(), newer.get(), key);
    failed = g_allocationsLeft == 0;
    g_allocationsLeft = 0;
    EXPECT_EQ(added, !failed);
    EXPECT_TRUE(found(store.get(), "a", added ? newer.get() : older.get()).onlyThis);
    STACK_OF(X509_CRL)* apart = zqxCryptCrlIndexFindSuperseded(store.get(), X509_CRL_get_issuer(older.get()));
    EXPECT_EQ(sk_X509_CRL_num(apart) == 1 && sk_X509_CRL_value(apart, 0) == older.get(), added);
    if (!added) {
      EXPECT_EQ(apart, nullptr);
    }
    sk_X509_CRL_pop_free(apart, X509_CRL_free);

    // A newer list again, which names nothing the held one lacks: the held
    // one is dropped, the one kept apart stays.
    ASSERT_TRUE(zqxCryptCrlIndexAdd(store.get(), newest.get(), key));
    EXPECT_TRUE(found(store.get(), "a", newest.get()).onlyThis);
    apart = zqxCryptCrlIndexFindSuperseded(store.get(), X509_CRL_get_issuer(older.get()));
    EXPECT_EQ(sk_X509_CRL_num(apart), 1);
    sk_X509_CRL_pop_free(apart, X509_CRL_free);
  }
}

}  // namespace
