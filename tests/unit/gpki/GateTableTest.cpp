// Every method of the class, called as the adapter calls it, on a fresh
// object: the gated ones refuse with 5908 and leave text results empty, a
// status result carries the status, and the rest pass the gate.
#include <gtest/gtest.h>

#include <string>

#include "gpki_component/GpkiObject.h"
#include "platform/ole/Variant.h"

namespace brix::gpki {
namespace {

using component::Gate;
using component::Kind;
using component::kGpkiMethods;

// The results one call can leave, each starting from the caller's value.
struct Results {
  LONG number = -77;
  INT integer = -77;
  BSTR text = nullptr;
  VARIANT variant{};
  ~Results() {
    ole::SysFreeString(text);
    ole::VariantClear(&variant);
  }
};

#define BRIX_IN(kind, name) (In, kind, name)
#define BRIX_OPT(kind, name) (In, kind, name)
#define BRIX_RET(kind, name) (Ret, kind, name)
#define GT_ARG(dir, kind, name) BRIX_ROW_CAT(GT_ARG_, dir)(kind)
#define GT_ARG_In(kind) BRIX_ROW_CAT(GT_IN_, kind)
#define GT_IN_BSTR nullptr
#define GT_IN_LONG 0
#define GT_IN_INT 0
#define GT_ARG_Ret(kind) BRIX_ROW_CAT(GT_RET_, kind)
#define GT_RET_BSTR &r.text
#define GT_RET_LONG &r.number
#define GT_RET_INT &r.integer
#define GT_RET_VARIANT &r.variant

// Calls row `index` with empty arguments.
void callRow(component::IBrixZQGPKICryptLMQ* o, int index, Results& r) {
  switch (index) {
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...) \
  case index:                                                                \
    EXPECT_EQ(o->name(BRIX_ROW_MAP_COMMA(GT_ARG, __VA_ARGS__)), ole::S_OK);  \
    break;
#include "adapters/GPKIMethods.def"
#undef BRIX_METHOD
    default:
      FAIL() << "no row " << index;
  }
}

class GateTable : public ::testing::Test {
 protected:
  void SetUp() override {
    object_ = new GpkiObject(module_);
    object_->AddRef();
  }
  void TearDown() override { object_->Release(); }
  LONG lastError() {
    LONG v = -1;
    object_->get_lastError(&v);
    return v;
  }
  ole::ServerModule module_;
  GpkiObject* object_ = nullptr;
};

TEST_F(GateTable, GatedMethodsRefuseAndTheOthersPass) {
  int gated = 0;
  for (const auto& m : kGpkiMethods) {
    SCOPED_TRACE(m.name);
    object_->SetCodePage(950);
    // A known status before the call shows whether the call stored one.
    object_->GPKI_ReadFile(nullptr, 0, nullptr);
    ASSERT_EQ(lastError(), 5004);
    Results r;
    callRow(object_, m.index, r);
    const bool statusResult = m.result() == Kind::LONG || m.result() == Kind::INT;
    if (m.gate == Gate::Yes || m.gate == Gate::ViaSignInit) {
      ++gated;
      EXPECT_EQ(lastError(), 5908);
      EXPECT_EQ(r.text, nullptr);
      EXPECT_EQ(r.variant.vt, ole::VT_EMPTY);
      const LONG result = m.result() == Kind::INT ? r.integer : r.number;
      // Integer results that are not a status stay untouched.
      const std::string n = m.name;
      const bool notStatus = n == "GPKI_GetCertType" || n == "CryptCertGetKeyLength" ||
                             n == "CryptCertGetKeyUsage";
      if (statusResult) {
        EXPECT_EQ(result, notStatus ? -77 : 5908);
      }
    } else if (m.name != std::string("get_lastError") && m.name != std::string("SetCodePage") &&
               m.name != std::string("CAPISetLanguage")) {
      EXPECT_NE(lastError(), 5908);
    }
  }
  // 47 gated slots, and slot 31 reaching the gated 39.
  EXPECT_EQ(gated, 48);
}

TEST_F(GateTable, SpecialMethodsBeforeTheCheck) {
  object_->GPKI_ReadFile(nullptr, 0, nullptr);
  INT ret = 0;
  object_->CAPISetLanguage(nullptr, &ret);
  EXPECT_EQ(lastError(), 5004) << "CAPISetLanguage keeps the last status";
  EXPECT_EQ(ret, 0);
  object_->VerifyURL(nullptr, 0, &ret);
  EXPECT_EQ(ret, 5907);
  BSTR empty = ole::SysAllocString(u"");
  object_->VerifyServerResponse(empty, &ret);
  EXPECT_EQ(ret, 5005);
  ole::SysFreeString(empty);
  BSTR some = ole::SysAllocString(u"AAAAAAAAAAA=");
  object_->VerifyServerResponse(some, &ret);
  EXPECT_EQ(ret, 5907) << "no challenge issued yet";
  ole::SysFreeString(some);
  LONG count = -1;
  object_->GPKI_GetErrorPINCount(&count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lastError(), 0);
}

}  // namespace
}  // namespace brix::gpki
