/*
 * Cross-checks the adapters' method tables against the compiled interfaces: the GPKI and WebATM
 * .def lists are expanded here into checks that compare each table row's slot and name with the
 * vtable slot the compiler gave that method. The later tests pin the GPKI gate and mutex columns
 * and the result, parameter kinds, names and directions of chosen rows, plus rules every WebATM
 * row keeps.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "adapters/GPKIInterface.h"
#include "adapters/WebATMInterface.h"

using namespace brix::component;

namespace {

// The vtable slot of a virtual member function under the g++ ABI: a pointer
// to a virtual member holds 1 + its byte offset in the vtable.
template <class F>
int slotOf(F pmf) {
  // A pointer to member under this ABI is two words, the first holding the vtable byte offset plus
  // 1 for a virtual function; only that first word is read. On a 64-bit build Release at byte 16
  // gives raw 17, and (17 - 1) / 8 = 2.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw = 0;
  std::memcpy(&raw, &pmf, sizeof raw);
  return static_cast<int>((raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

}  // namespace

TEST(MethodTable, EveryDeclaredMethodSitsInItsRowSlot) {
  // The base interfaces first.
  EXPECT_EQ(slotOf(&brix::ole::IUnknown::QueryInterface), 0);
  EXPECT_EQ(slotOf(&brix::ole::IUnknown::Release), 2);
  EXPECT_EQ(slotOf(&brix::ole::IDispatch::GetTypeInfoCount), 3);
  EXPECT_EQ(slotOf(&brix::ole::IDispatch::Invoke), 6);
// The parameter entries of each .def line expand to nothing; only BRIX_METHOD makes checks, two
// per row.
#define BRIX_IN(kind, name)
#define BRIX_OPT(kind, name)
#define BRIX_RET(kind, name)
#define BRIX_METHOD(index, dispid, method, ...)                                           \
  EXPECT_EQ(slotOf(&IBrixZQGPKICryptLMQ::method), kGpkiMethods[index].slot) << #method; \
  EXPECT_STREQ(kGpkiMethods[index].name, #method);
#include "adapters/GPKIMethods.def"
#undef BRIX_METHOD
#define BRIX_METHOD(index, dispid, method, ...)                                        \
  EXPECT_EQ(slotOf(&IBrixWebATMATL::method), kWebAtmMethods[index].slot) << #method; \
  EXPECT_STREQ(kWebAtmMethods[index].name, #method);
#include "adapters/WebATMMethods.def"
#undef BRIX_METHOD
#undef BRIX_RET
#undef BRIX_OPT
#undef BRIX_IN
  // IUnknown and IDispatch fill slots 0 to 6, so row 0 sits at 7 and each row's slot is its index
  // plus 7, as rows 71 and 26 show.
  EXPECT_EQ(kGpkiMethods[0].slot, 7);
  EXPECT_EQ(kGpkiMethods[71].slot, 78);
  EXPECT_EQ(kWebAtmMethods[26].slot, 33);
  // An interface holds only its vtable pointer, which the slot arithmetic above relies on.
  static_assert(sizeof(IBrixZQGPKICryptLMQ) == sizeof(void*), "no data in an interface");
}

TEST(MethodTable, GpkiGateAndMutexColumns) {
  std::set<int> open;
  int gated = 0;
  int zqgpki = 0;
  for (const auto& m : kGpkiMethods) {
    // A method counts as open when it has no gate or is gated only via sign-in init; the set holds
    // slots, not table indexes.
    if (m.gate == Gate::No || m.gate == Gate::ViaSignInit) open.insert(m.slot);
    if (m.gate == Gate::Yes) ++gated;
    if (m.mutex == Mutex::ZQGPKI) ++zqgpki;
  }
  EXPECT_EQ(open, (std::set<int>{7, 8, 26, 27, 31, 32, 37, 40, 42, 44, 50, 51, 52, 54, 55, 62, 63,
                                 64, 66, 70, 73, 75}));
  EXPECT_EQ(gated, 47);
  EXPECT_EQ(zqgpki, 16);
  EXPECT_EQ(kGpkiMethods[54].mutex, Mutex::PXGPKI);
  EXPECT_EQ(kGpkiMethods[67].gate, Gate::Sets);
  EXPECT_EQ(kGpkiMethods[61].gate, Gate::Special);
}

TEST(MethodTable, KindsKeysAndResults) {
  // Results and the two methods without one.
  EXPECT_EQ(kGpkiMethods[1].result(), Kind::VARIANT);
  EXPECT_EQ(kGpkiMethods[36].result(), Kind::None);
  EXPECT_EQ(kGpkiMethods[44].result(), Kind::None);
  EXPECT_EQ(kGpkiMethods[44].params[0].kind, Kind::INT);
  EXPECT_STREQ(kGpkiMethods[44].params[0].name, "codePage");
  EXPECT_EQ(kGpkiMethods[21].params[1].kind, Kind::BSTR);  // codePage as a name here
  // Keys spelled as the interface spells them, optional ones marked.
  const Method& pfx = kGpkiMethods[70];
  EXPECT_STREQ(pfx.name, "CAPI_PFXSign");
  ASSERT_EQ(pfx.inputCount(), 6u);
  EXPECT_STREQ(pfx.params[4].name, "iHashFlags");
  EXPECT_EQ(pfx.params[4].dir, Dir::OptIn);
  EXPECT_EQ(pfx.params[4].kind, Kind::INT);
  EXPECT_EQ(pfx.params[5].kind, Kind::LONG);
  EXPECT_EQ(kGpkiMethods[71].inputCount(), 10u);
  EXPECT_STREQ(kGpkiMethods[10].params[0].name, "cert");
  EXPECT_EQ(kGpkiMethods[48].keyCheck, KeyCheck::Unchecked);  // GetVersion
  EXPECT_EQ(kGpkiMethods[49].keyCheck, KeyCheck::Checked);

  const Method& transfer = kWebAtmMethods[18];
  EXPECT_STREQ(transfer.name, "DoTransferTAC");
  EXPECT_EQ(transfer.inputCount(), 10u);
  EXPECT_STREQ(transfer.params[1].name, "bTermainalDeviceID");
  EXPECT_EQ(kWebAtmMethods[26].params[1].kind, Kind::INT);  // GenerateTAC's bPCode
  EXPECT_EQ(kWebAtmMethods[21].params[0].kind, Kind::LONG);  // GetVersion's flag
  EXPECT_EQ(kWebAtmMethods[14].result(), Kind::VARIANT);
  for (const auto& m : kWebAtmMethods) {
    EXPECT_NE(m.result(), Kind::None) << m.name;
    // Each WebATM method returns a value, has a dispid one above its index and takes no mutex.
    EXPECT_EQ(m.dispid, m.index + 1) << m.name;
    EXPECT_EQ(m.mutex, Mutex::None) << m.name;
  }
}
