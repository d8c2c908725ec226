/*
 * Unit tests for the Variant wrapper and the VARIANT helpers it works with: the struct's byte
 * layout, deep copying of strings, interface pointers and arrays of variants, refusal of unknown
 * type tags, and conversion between integers, booleans and strings. A Variant owns one VARIANT and
 * starts it as VT_EMPTY. It exposes that VARIANT through -> and get(), and releases its content
 * when it goes out of scope, which the reference counts below rely on. Strings are built with
 * bstrFromUtf8 and read back with bstrToUtf8.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/ole/Variant.h"

using namespace brix::ole;

namespace {

// Counts references, to check that copies AddRef and clears Release.
struct CountedUnknown final : IUnknown {
  // Starts at 1 for the stack owner's own reference, so each later count includes it.
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Only lowers the count and never deletes, since the object lives on the test's stack.
  ULONG Release() override { return --refs; }
};

}  // namespace

// Pins the layout: 24 bytes, the type tag at offset 0 and the value union at offset 8.
TEST(Variant, LayoutIs24Bytes) {
  EXPECT_EQ(sizeof(VARIANT), 24u);
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
  Variant v;
  EXPECT_EQ(v->vt, VT_EMPTY);
}

TEST(Variant, CopyIsDeepAndClearReleases) {
  Variant src;
  src->vt = VT_BSTR;
  src->bstrVal = bstrFromUtf8("card");
  Variant dst;
  ASSERT_EQ(VariantCopy(dst.get(), src.get()), S_OK);
  EXPECT_EQ(dst->vt, VT_BSTR);
  // The copy gets its own string allocation, so clearing the source below must leave it readable.
  EXPECT_NE(dst->bstrVal, src->bstrVal);
  EXPECT_EQ(bstrToUtf8(dst->bstrVal), "card");
  ASSERT_EQ(VariantClear(src.get()), S_OK);
  EXPECT_EQ(src->vt, VT_EMPTY);
  EXPECT_EQ(bstrToUtf8(dst->bstrVal), "card");

  // Copying over a VARIANT that holds something releases that first.
  Variant number;
  number->vt = VT_I4;
  number->lVal = -7;
  ASSERT_EQ(VariantCopy(dst.get(), number.get()), S_OK);
  EXPECT_EQ(dst->vt, VT_I4);
  EXPECT_EQ(dst->lVal, -7);

  // A null BSTR stays null.
  Variant nullText;
  nullText->vt = VT_BSTR;
  nullText->bstrVal = nullptr;
  ASSERT_EQ(VariantCopy(dst.get(), nullText.get()), S_OK);
  EXPECT_EQ(dst->bstrVal, nullptr);
}

TEST(Variant, InterfacePointersAreCounted) {
  CountedUnknown unk;
  Variant a;
  a->vt = VT_UNKNOWN;
  a->punkVal = &unk;
  unk.AddRef();  // the reference a holds
  {
    Variant b;
    ASSERT_EQ(VariantCopy(b.get(), a.get()), S_OK);
    // Three references: the stack owner's, a's and b's; leaving the block runs b's destructor,
    // which releases b's one.
    EXPECT_EQ(unk.refs, 3u);
  }
  EXPECT_EQ(unk.refs, 2u);
  VariantClear(a.get());
  EXPECT_EQ(unk.refs, 1u);
}

TEST(Variant, ArraysOfVariantsCopyDeeply) {
  Variant v;
  v->vt = VT_ARRAY | VT_VARIANT;
  v->parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  ASSERT_NE(v->parray, nullptr);
  Variant e;
  e->vt = VT_BSTR;
  e->bstrVal = bstrFromUtf8("a");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(v->parray, &i, e.get()), S_OK);
  Variant copy;
  ASSERT_EQ(VariantCopy(copy.get(), v.get()), S_OK);
  // A new array is made, and its element's string is a separate allocation too, checked against
  // the source's raw element data.
  ASSERT_NE(copy->parray, v->parray);
  Variant got;
  ASSERT_EQ(SafeArrayGetElement(copy->parray, &i, got.get()), S_OK);
  EXPECT_EQ(bstrToUtf8(got->bstrVal), "a");
  EXPECT_NE(got->bstrVal, static_cast<VARIANT*>(v->parray->pvData)[0].bstrVal);
}

TEST(Variant, UnknownTypesAreRefused) {
  // A bare VARIANT is not cleared at scope end, unlike a Variant, so the bad tag never reaches a
  // destructor.
  VARIANT v;
  VariantInit(&v);
  v.vt = 0x0FFE;
  Variant dst;
  EXPECT_EQ(VariantCopy(dst.get(), &v), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, 0x0FFE);
}

TEST(Variant, ChangeType) {
  // number fills lVal, or boolVal for VT_BOOL sources; text is used only for VT_BSTR sources; a
  // non-null wantText checks the string result, otherwise wantNumber is compared with lVal.
  struct Case {
    VARTYPE from;
    LONG number;
    const char* text;
    VARTYPE to;
    HRESULT hr;
    LONG wantNumber;
    const char* wantText;
  } cases[] = {
      {VT_I4, 7, nullptr, VT_BSTR, S_OK, 0, "7"},
      {VT_INT, -5, nullptr, VT_BSTR, S_OK, 0, "-5"},
      {VT_I4, INT_MIN, nullptr, VT_BSTR, S_OK, 0, "-2147483648"},
      {VT_BOOL, VARIANT_TRUE, nullptr, VT_BSTR, S_OK, 0, "-1"},
      {VT_BOOL, VARIANT_FALSE, nullptr, VT_BSTR, S_OK, 0, "0"},
      {VT_BSTR, 0, " 42 ", VT_I4, S_OK, 42, nullptr},
      {VT_BSTR, 0, "-2147483648", VT_I4, S_OK, INT_MIN, nullptr},
      {VT_BSTR, 0, "+12", VT_INT, S_OK, 12, nullptr},
      {VT_BSTR, 0, "2147483648", VT_I4, DISP_E_OVERFLOW, 0, nullptr},
      {VT_BSTR, 0, "99999999999999999999", VT_I4, DISP_E_OVERFLOW, 0, nullptr},
      {VT_BSTR, 0, "12abc", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {VT_BSTR, 0, "", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {VT_BSTR, 0, "-", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {VT_I4, 3, nullptr, VT_INT, S_OK, 3, nullptr},
      {VT_I4, 3, nullptr, VT_BOOL, DISP_E_TYPEMISMATCH, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "->" << c.to << " " << (c.text ? c.text : ""));
    Variant src;
    src->vt = c.from;
    if (c.from == VT_BSTR) {
      src->bstrVal = bstrFromUtf8(c.text);
    } else if (c.from == VT_BOOL) {
      // VARIANT_TRUE is -1, which fits the 16-bit VARIANT_BOOL and converts to the text -1.
      src->boolVal = static_cast<VARIANT_BOOL>(c.number);
    } else {
      src->lVal = c.number;
    }
    Variant dst;
    ASSERT_EQ(VariantChangeType(dst.get(), src.get(), 0, c.to), c.hr);
    if (c.hr != S_OK) {
      // A failed conversion, such as 12abc or 2147483648 into VT_I4, leaves the destination empty.
      EXPECT_EQ(dst->vt, VT_EMPTY);
      continue;
    }
    EXPECT_EQ(dst->vt, c.to);
    if (c.wantText != nullptr) {
      EXPECT_EQ(bstrToUtf8(dst->bstrVal), c.wantText);
    } else {
      EXPECT_EQ(dst->lVal, c.wantNumber);
    }
  }
}

TEST(Variant, ChangeTypeInPlace) {
  Variant v;
  v->vt = VT_BSTR;
  v->bstrVal = bstrFromUtf8("17");
  // Converting in place replaces the string with 17 as VT_I4; the second call turns it back into
  // text.
  ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_I4), S_OK);
  EXPECT_EQ(v->vt, VT_I4);
  EXPECT_EQ(v->lVal, 17);
  ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(bstrToUtf8(v->bstrVal), "17");
}
