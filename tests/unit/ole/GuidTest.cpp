/*
 * Tests GUID text handling: guid() parses the braced registry form at compile time, parseGuid also
 * accepts lower case without braces and returns an empty optional on malformed text, and
 * formatGuid writes upper case with braces; it also pins the type sizes and HRESULT values the OLE
 * types rely on.
 */
#include <gtest/gtest.h>

#include "platform/ole/OleTypes.h"

using namespace brix::ole;

TEST(Guid, ParsesAndFormatsTheRegistryForm) {
  constexpr GUID g = guid("{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}");
  // These are static_asserts, so the parse runs at compile time and a wrong field fails the build.
  static_assert(g.Data1 == 0x8CB6AB09u && g.Data2 == 0x164B && g.Data3 == 0xD3ED);
  static_assert(g.Data4[0] == 0xBA && g.Data4[7] == 0x69);
  EXPECT_EQ(formatGuid(g), "{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}");
  // Lower case and no braces parse to the same value.
  EXPECT_EQ(parseGuid("8cb6ab09-164b-d3ed-bad5-df7de43b7569"), g);
  EXPECT_EQ(formatGuid(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

TEST(Guid, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569",    // no closing brace
      "8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}",    // no opening brace
      "{8CB6AB09-164B-D3ED-BAD5-DF7DE43B756G}",   // not hex
      "{8CB6AB09-164BD-3ED-BAD5-DF7DE43B7569}",   // dash misplaced
      "{8CB6AB09-164B-D3ED-BAD5-DF7DE43B75690}",  // too long
  };
  for (const char* s : bad) EXPECT_FALSE(parseGuid(s).has_value()) << s;
}

TEST(Guid, HresultsAndSizes) {
  static_assert(sizeof(LONG) == 4 && sizeof(HRESULT) == 4 && sizeof(OLECHAR) == 2);
  // FAILED tests the sign bit, which 0x80040154 sets; S_FALSE is still a success code.
  EXPECT_TRUE(FAILED(REGDB_E_CLASSNOTREG));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_EQ(static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);
  EXPECT_EQ(static_cast<std::uint32_t>(CO_E_ERRORINDLL), 0x800401F9u);
}
