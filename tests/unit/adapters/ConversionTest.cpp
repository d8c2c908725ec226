// Reading parameter keys (with the key check) and turning component results
// into text.
#include "adapters/ComponentCallConversion.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "adapters/AdapterResult.h"

namespace brix::adapter {
namespace {

using namespace brix::ole;

// EXPECT rather than ASSERT: a bad literal fails the test but still returns the null map, with the
// JSON text in the message.
rt::JsonMapPtr parse(const char* json) {
  rt::JsonMapPtr map(rt::parseJsonMap(json));
  EXPECT_NE(map, nullptr) << json;
  return map;
}

// Turns a null Text into "<null>" so comparisons and failure messages never dereference null.
std::string str(const rt::Text& t) { return t != nullptr ? t.get() : "<null>"; }

// Runs `read` with the key check on, as a checked wrapper does.
template <class F>
void checked(F read) {
  // Cleared first so each read sees only its own missing-key count; the mode is switched off
  // afterwards so later reads run without the check.
  keyCheckError = 0;
  rt::keyCheckMode.store(true);
  read();
  rt::keyCheckMode.store(false);
}

// Only "missing" may set kKeyMissing; unparsable values such as "word" read as 0 silently. "NUM"
// finds "num", so lookup ignores case; "big" clamps to INT_MAX; "mixed" keeps its leading 12; "
// -5" skips the space.
TEST(NumberKeys, Table) {
  const auto map = parse(
      R"({"t":"TRUE","f":"false","mixed":"12abc","word":"abc","neg":" -5","num":42,)"
      R"("big":"99999999999","b64":"NDI=","b64_LumacrestBase64Flag":"true"})");
  const struct {
    const char* key;
    int32_t want;
  } cases[] = {
      {"t", 1},      {"f", 0},        {"mixed", 12},        {"word", 0},  {"neg", -5},
      {"NUM", 42},   {"big", INT_MAX}, {"b64", 42},  // decoded by its companion flag first
      {"missing", 0},
  };
  for (const auto& c : cases) {
    checked([&] { EXPECT_EQ(getJsonMapLongChecked(map.get(), c.key), c.want) << c.key; });
    EXPECT_EQ(keyCheckError, std::string(c.key) == "missing" ? kKeyMissing : 0) << c.key;
  }
}

// Keys containing "Lumacrest" or "topuidetect" are never counted as missing; each case is checked
// through both the number and the text reader.
TEST(KeyCheck, MissingKeysAreCountedOnlyUnderTheCheck) {
  const auto map = parse(R"({"present":"1"})");
  const struct {
    const char* key;
    bool underCheck;
    bool missingCounted;
  } cases[] = {
      {"present", true, false},
      {"absent", true, true},
      {"absent", false, false},               // no key check: silent
      {"myLumacrestKey", true, false},        // never counted
      {"topuidetect", true, false},
      {"lumacrestLower", true, true},         // the test is case-sensitive
  };
  for (const auto& c : cases) {
    keyCheckError = 0;
    rt::keyCheckMode.store(c.underCheck);
    getJsonMapLongChecked(map.get(), c.key);
    EXPECT_EQ(keyCheckError, c.missingCounted ? kKeyMissing : 0) << c.key;
    // Reset between the two readers so the second expectation counts only the text read.
    keyCheckError = 0;
    getJsonMapBSTR(map.get(), c.key);
    EXPECT_EQ(keyCheckError, c.missingCounted ? kKeyMissing : 0) << c.key << " as text";
    // Switched off so later tests read without the key check.
    rt::keyCheckMode.store(false);
  }
}

// A missing key gives a null Bstr while an empty value gives a non-null one of length 0, so
// callers can tell them apart; "star" is changed only because its companion flag is true.
TEST(TextKeys, ValuesBecomeBstrs) {
  const auto map = parse(
      "{\"cjk\":\"\xE4\xB8\xAD\xE6\x96\x87\",\"empty\":\"\",\"quote\":\"a \\\"b\\\"\","
      "\"star\":\"a*b\",\"star_LumacrestFlag\":\"true\",\"emoji\":\"\xF0\x9F\x94\x91\"}");
  EXPECT_TRUE(getJsonMapBSTR(map.get(), "missing").isNull());
  const Bstr empty = getJsonMapBSTR(map.get(), "empty");
  EXPECT_FALSE(empty.isNull());
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_EQ(getJsonMapBSTR(map.get(), "CJK").view(), u"\u4E2D\u6587");
  EXPECT_EQ(getJsonMapBSTR(map.get(), "quote").view(), u"a \"b\"");
  EXPECT_EQ(getJsonMapBSTR(map.get(), "star").view(), u"a\\b");
  EXPECT_EQ(getJsonMapBSTR(map.get(), "emoji").view(), u"\U0001F511");
  EXPECT_TRUE(getJsonMapBSTR(nullptr, "cjk").isNull());
  EXPECT_TRUE(getJsonMapBSTR(map.get(), nullptr).isNull());
  EXPECT_EQ(getJsonMapLongChecked(nullptr, "x"), 0);
}

// An empty BSTR gives null text just as a null BSTR does; INT_MIN checks the most negative value
// prints in full.
TEST(ResultTexts, NumbersAndTexts) {
  EXPECT_EQ(str(intToText(0)), "0");
  EXPECT_EQ(str(intToText(INT_MIN)), "-2147483648");
  EXPECT_EQ(str(longToText(-5908)), "-5908");
  EXPECT_EQ(str(longToText(INT_MAX)), "2147483647");
  EXPECT_EQ(bstrToText(nullptr), nullptr);
  Bstr empty(SysAllocStringLen(u"", 0));
  EXPECT_EQ(bstrToText(empty.get()), nullptr);
  Bstr text = Bstr::fromUtf16(u"\u4E2D a;b");
  EXPECT_EQ(str(bstrToText(text.get())), "\xE4\xB8\xAD a;b");
}

// Makes `v` an array of VARIANTs with the given elements.
void variantArray(Variant& v, std::initializer_list<VARIANT*> elements) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
  // Indexes run from 0 to match the lower bound given to SafeArrayCreateVector.
  LONG i = 0;
  for (VARIANT* e : elements) {
    SafeArrayPutElement(psa, &i, e);
    ++i;
  }
  v->vt = VT_ARRAY | VT_VARIANT;
  v->parray = psa;
}

// Only arrays of VARIANTs become text, each element followed by ';': four elements give "7;x;-3;;"
// with the BOOL empty. An empty array gives null, not "", while a lone BOOL gives "1" or "0" and a
// lone BSTR or I4 gives null.
TEST(ResultTexts, VariantTable) {
  Variant seven;
  seven->vt = VT_I4;
  seven->lVal = 7;
  Variant x;
  x->vt = VT_BSTR;
  x->bstrVal = bstrFromUtf8("x");
  Variant negInt;
  negInt->vt = VT_INT;
  negInt->intVal = -3;
  Variant boolTrue;
  boolTrue->vt = VT_BOOL;
  boolTrue->boolVal = VARIANT_TRUE;
  Variant boolFalse;
  boolFalse->vt = VT_BOOL;
  boolFalse->boolVal = VARIANT_FALSE;
  Variant emptyText;
  emptyText->vt = VT_BSTR;
  emptyText->bstrVal = SysAllocStringLen(u"", 0);

  Variant mixed;
  variantArray(mixed, {seven.get(), x.get(), negInt.get(), boolTrue.get()});
  Variant none;
  variantArray(none, {});
  Variant blank;
  variantArray(blank, {emptyText.get(), emptyText.get()});
  Variant texts;
  texts->vt = VT_ARRAY | VT_BSTR;
  // Correctly labelled as an array of BSTRs, yet still null: only arrays of VARIANTs are
  // converted.
  texts->parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  Variant empty;

  const struct {
    const char* what;
    const VARIANT* v;
    const char* want;  // nullptr: no text
  } cases[] = {
      {"array: I4, BSTR, INT, and a BOOL that counts as empty", mixed.get(), "7;x;-3;;"},
      {"empty array", none.get(), nullptr},
      {"array of empty texts", blank.get(), ";;"},
      {"array of BSTR (not VARIANTs)", texts.get(), nullptr},
      {"true", boolTrue.get(), "1"},
      {"false", boolFalse.get(), "0"},
      {"single BSTR", x.get(), nullptr},
      {"single I4", seven.get(), nullptr},
      {"empty", empty.get(), nullptr},
  };
  for (const auto& c : cases) {
    const rt::Text t = variantToText(*c.v);
    if (c.want == nullptr) {
      EXPECT_EQ(t, nullptr) << c.what << ": " << str(t);
    } else {
      EXPECT_EQ(str(t), c.want) << c.what;
    }
  }
}

// A VARIANT that calls its array one of VARIANTs while the array holds texts
// gives no list: its elements are never fetched as VARIANTs (which would
// lose the copies made of them).
TEST(ResultTexts, ArrayOfOtherElementsUnderAVariantLabel) {
  // Only element 0 is filled; the label below claims VARIANTs while the array holds BSTRs.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(psa, nullptr);
  const Bstr reader = Bstr::fromUtf8("Reader A");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, reader.get()), S_OK);
  Variant mislabelled;
  mislabelled->vt = VT_ARRAY | VT_VARIANT;
  mislabelled->parray = psa;
  EXPECT_EQ(variantToText(*mislabelled.get()), nullptr);
}

// An array whose bounds can't be read is a failed conversion, not a text.
TEST(ResultTexts, BrokenArrayRaises) {
  // A plain VARIANT whose array pointer is null: the conversion must throw ComError rather than
  // return null.
  VARIANT broken;
  VariantInit(&broken);
  broken.vt = VT_ARRAY | VT_VARIANT;
  broken.parray = nullptr;
  EXPECT_THROW(variantToText(broken), ComError);
}

}  // namespace
}  // namespace brix::adapter
