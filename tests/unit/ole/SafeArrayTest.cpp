/*
 * Tests the SAFEARRAY emulation: one-dimensional vectors of VARIANT, I4 and BSTR, bounds and index
 * checks, the lock taken by SafeArrayAccessData, and deep copies of BSTR and nested-array elements
 * on put, get, copy and destroy.
 */
#include <gtest/gtest.h>

#include "platform/ole/Variant.h"

using namespace brix::ole;

TEST(SafeArray, VariantVectorIsAPlainVariantArray) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(psa->cDims, 1);
  EXPECT_EQ(psa->cbElements, sizeof(VARIANT));
  EXPECT_EQ(psa->rgsabound[0].cElements, 3u);
  EXPECT_EQ(psa->rgsabound[0].lLbound, 0);
  EXPECT_NE(psa->fFeatures & FADF_VARIANT, 0);
  VARTYPE vt = 0;
  ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);

  for (LONG i = 0; i < 3; ++i) {
    Variant e;
    e->vt = VT_I4;
    e->lVal = 10 * i;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, e.get()), S_OK);
  }
  VARIANT* data = nullptr;
  // AccessData locks the array: destroy fails while it is locked, and unlocking once more than
  // locked gives E_UNEXPECTED.
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  EXPECT_EQ(data[2].vt, VT_I4);
  EXPECT_EQ(data[2].lVal, 20);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, BoundsAndBadIndexes) {
  // Lower bound 5 and two elements: the valid indexes are 5 and 6.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 5, 2);
  ASSERT_NE(psa, nullptr);
  LONG lo = 0;
  LONG hi = 0;
  ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 5);
  EXPECT_EQ(hi, 6);
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), DISP_E_BADINDEX);
  LONG value = 9;
  // 4 is just below, 7 just above, -1 far below the bounds; put and get both refuse each.
  for (LONG bad : {4, 7, -1}) {
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, &value), DISP_E_BADINDEX) << bad;
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &value), DISP_E_BADINDEX) << bad;
  }
  LONG six = 6;
  ASSERT_EQ(SafeArrayPutElement(psa, &six, &value), S_OK);
  LONG got = 0;
  ASSERT_EQ(SafeArrayGetElement(psa, &six, &got), S_OK);
  EXPECT_EQ(got, 9);
  SafeArrayDestroy(psa);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
  // The upper bound is lower bound plus count minus 1: 0 + 0 - 1 = -1.
  EXPECT_EQ(hi, -1);
  SafeArrayDestroy(empty);
}

TEST(SafeArray, UnsupportedShapesAreRefused) {
  const SAFEARRAYBOUND two[2] = {{1, 0}, {1, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, two), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_ARRAY, 0, 1), nullptr);
  // The second element's index would be INT32_MAX + 1, which LONG cannot hold.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, INT32_MAX, 2), nullptr);  // last index past LONG
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(psa, nullptr);
  LONG i0 = 0;
  LONG i1 = 1;
  {
    Bstr text = Bstr::fromUtf8("reader 1");
    // Put stores its own copy, so text may be freed when its scope ends.
    ASSERT_EQ(SafeArrayPutElement(psa, &i0, text.get()), S_OK);
  }  // the caller's copy is gone; the array keeps its own
  // A null BSTR is accepted as an element.
  ASSERT_EQ(SafeArrayPutElement(psa, &i1, nullptr), S_OK);
  {
    Bstr replaced = Bstr::fromUtf8("reader 2");
    ASSERT_EQ(SafeArrayPutElement(psa, &i1, replaced.get()), S_OK);
  }
  Bstr out;
  ASSERT_EQ(SafeArrayGetElement(psa, &i0, out.out()), S_OK);
  EXPECT_EQ(out.utf8(), "reader 1");
  // Get hands out a fresh copy, not the stored pointer; out owns that copy.
  EXPECT_NE(out.get(), static_cast<BSTR*>(psa->pvData)[0]);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  // The copy's strings are its own: destroying the source leaves "reader 2" readable in copy.
  ASSERT_EQ(SafeArrayDestroy(psa), S_OK);
  ASSERT_EQ(SafeArrayGetElement(copy, &i1, out.out()), S_OK);
  EXPECT_EQ(out.utf8(), "reader 2");
  ASSERT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(SafeArray, NestedArraysInVariantsAreOwned) {
  // A VARIANT element that holds an array of BSTR: destroying the outer
  // array releases everything (the leak check would see anything left).
  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  ASSERT_NE(outer, nullptr);
  Variant inner;
  inner->vt = VT_ARRAY | VT_BSTR;
  inner->parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG i = 0;
  Bstr text = Bstr::fromUtf8("x");
  ASSERT_EQ(SafeArrayPutElement(inner->parray, &i, text.get()), S_OK);
  // Put copies the whole variant, its nested array included, so inner and text keep their own.
  ASSERT_EQ(SafeArrayPutElement(outer, &i, inner.get()), S_OK);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(outer, &copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(outer), S_OK);
  Variant got;
  // copy still holds a BSTR array after outer is destroyed, so SafeArrayCopy copied the nested
  // array too.
  ASSERT_EQ(SafeArrayGetElement(copy, &i, got.get()), S_OK);
  EXPECT_EQ(got->vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}
