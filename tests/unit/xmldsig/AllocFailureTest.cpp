// Creators under allocation failure: this binary links its own engine
// allocator, which fails the n-th call, in place of the library's. Every
// failure must give 5002, leave the output null, leave the children's
// counts as they were and leak nothing (LSan checks at exit).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"

namespace {
// Counts allocations since the last reset; it advances only while a failure is armed, and gFailAt
// is the 1-based call to fail.
int gCalls = 0;
int gFailAt = 0;  // 0: never fail
}  // namespace

// Replaces the engine allocator. With a failure armed, the gFailAt-th call returns null; otherwise
// the call returns zeroed memory, and a zero size is rounded up to one byte so a success is never
// a null pointer.
extern "C" void* XMLDSig_Alloc(std::size_t size) {
  if (gFailAt != 0 && ++gCalls == gFailAt) return nullptr;
  return std::calloc(size == 0 ? 1 : size, 1);
}

// Takes the address of the caller's pointer, frees what it points to and nulls it, so freeing the
// same slot a second time does nothing.
extern "C" void XMLDSig_Free(void* buffer) {
  void** slot = static_cast<void**>(buffer);
  if (slot == nullptr || *slot == nullptr) return;
  std::free(*slot);
  *slot = nullptr;
}

namespace {

// The shared children are built with no failure armed. Each creator below takes references to
// them, so every failed attempt must give back exactly what it took.
TEST(XmlObjectsAllocFailure, CreatorsLeaveNothingBehind) {
  XMLDSig_Transform* t = nullptr;
  ASSERT_EQ(XMLDSig_NewTransform(62, "//a", &t), 0);
  XMLDSig_Reference* r = nullptr;
  ASSERT_EQ(XMLDSig_NewReference("r", 0, "#a", 13, 1, &t, &r), 0);
  XMLDSig_KeyName* kn = nullptr;
  ASSERT_EQ(XMLDSig_NewKeyName("k", &kn), 0);
  XMLDSig_KeyInfo* ki = nullptr;
  ASSERT_EQ(XMLDSig_NewKeyInfo("ki", 1, &kn, 0, nullptr, 0, nullptr, 0, nullptr, &ki), 0);

  using Creator = std::function<int(XMLDSig_Object**)>;
  const std::pair<const char*, Creator> creators[] = {
      {"Transform", [&](XMLDSig_Object** o) {
         return XMLDSig_NewTransform(62, "//b", reinterpret_cast<XMLDSig_Transform**>(o));
       }},
      {"Reference", [&](XMLDSig_Object** o) {
         return XMLDSig_NewReference("id", 2, "#x", 13, 1, &t, reinterpret_cast<XMLDSig_Reference**>(o));
       }},
      {"Manifest", [&](XMLDSig_Object** o) {
         return XMLDSig_NewManifest("m", 1, &r, reinterpret_cast<XMLDSig_Manifest**>(o));
       }},
      {"SignatureProperty", [&](XMLDSig_Object** o) {
         return XMLDSig_NewSignatureProperty("p", "#s", "c", reinterpret_cast<XMLDSig_SignatureProperty**>(o));
       }},
      {"KeyInfo", [&](XMLDSig_Object** o) {
         return XMLDSig_NewKeyInfo("ki", 1, &kn, 0, nullptr, 0, nullptr, 0, nullptr,
                                   reinterpret_cast<XMLDSig_KeyInfo**>(o));
       }},
      {"RetrievalMethod", [&](XMLDSig_Object** o) {
         return XMLDSig_NewRetrievalMethod("#k", 103, 1, &t, reinterpret_cast<XMLDSig_RetrievalMethod**>(o));
       }},
      {"DsObject", [&](XMLDSig_Object** o) {
         return XMLDSig_NewDsObject("o", "c", 0, nullptr, 0, nullptr, reinterpret_cast<XMLDSig_DsObject**>(o));
       }},
      {"Signature", [&](XMLDSig_Object** o) {
         return XMLDSig_NewSignature("s", 51, 43, 1, &r, ki, 0, nullptr, 0, nullptr, nullptr,
                                     reinterpret_cast<XMLDSig_Signature**>(o));
       }},
      {"ReferenceContext", [&](XMLDSig_Object** o) {
         return XMLDSig_NewReferenceContext(0, "base", "<a/>", 0, nullptr,
                                            reinterpret_cast<XMLDSig_ReferenceContext**>(o));
       }},
  };
  for (const auto& [name, create] : creators) {
    SCOPED_TRACE(name);
    for (int n = 1;; ++n) {
      gCalls = 0;
      gFailAt = n;
      // A non-null sentinel, so the check below proves the creator wrote null on failure instead
      // of leaving the output alone.
      XMLDSig_Object* o = reinterpret_cast<XMLDSig_Object*>(1);
      const int rc = create(&o);
      // Disarmed before the checks, so releasing a successful object allocates and frees normally.
      gFailAt = 0;
      if (rc == 0) {
        // A success at n means n-1 allocations all passed; the test requires every creator to
        // allocate at least once.
        ASSERT_GT(n, 1);
        XMLDSig_Release(o);
        break;
      }
      EXPECT_EQ(rc, 5002);
      EXPECT_EQ(o, nullptr);
      // Expected counts with only the shared objects holding references: t by the test and r, kn
      // by the test and ki, and r and ki by the test alone.
      EXPECT_EQ(t->refCount, 2);
      EXPECT_EQ(r->refCount, 1);
      EXPECT_EQ(kn->refCount, 2);
      EXPECT_EQ(ki->refCount, 1);
      // Bounds the loop, so a creator that never succeeds fails the test instead of running on.
      ASSERT_LT(n, 20);
    }
  }
  // The test's own references, dropped in reverse order of creation.
  XMLDSig_Release(ki);
  XMLDSig_Release(kn);
  XMLDSig_Release(r);
  XMLDSig_Release(t);
}

}  // namespace
