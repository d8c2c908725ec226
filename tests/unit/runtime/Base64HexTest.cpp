#include <gtest/gtest.h>

#include <string>

#include "runtime/Tool.h"

namespace rt = brix::rt;

namespace {
std::string str(const rt::Text& t) { return t ? std::string(t.get()) : std::string("<null>"); }
}  // namespace

// Test vectors of RFC 4648, section 10.
TEST(Base64, EncodeAndDecodeRfcVectors) {
  const char* const pairs[][2] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(str(rt::base64Encode(p[0])), p[1]);
    EXPECT_EQ(str(rt::decodeEscapedBase64(p[1])), p[0]);
  }
  EXPECT_EQ(str(rt::base64Encode("\xff\xfe\xfd")), "//79");
  EXPECT_EQ(rt::base64Encode(nullptr), nullptr);
  EXPECT_EQ(rt::decodeEscapedBase64(nullptr), nullptr);
}

TEST(Base64, EscapedFormDecodesLikeThePlainForm) {
  struct Case {
    const char* escaped;
    const char* plain;
  } const cases[] = {
      {"%2F%2F79", "//79"},
      {"Pz8%2B", "Pz8+"},
      {"Zm8%3D", "Zm8="},
      {"eyJhIjoiPz4%2FIn0%3D", "eyJhIjoiPz4/In0="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(rt::decodeEscapedBase64(c.escaped)), str(rt::decodeEscapedBase64(c.plain))) << c.escaped;
  }
  EXPECT_EQ(str(rt::decodeEscapedBase64("Pz8+")), "?\?>");
  // Lower-case escapes are not escapes; decoding stops at the '%'.
  EXPECT_EQ(str(rt::decodeEscapedBase64("Zm9v%2bYmFy")), "foo");
  // Decoding stops at the first character outside the alphabet.
  EXPECT_EQ(str(rt::decodeEscapedBase64("Zm9v YmFy")), "foo");
  EXPECT_EQ(str(rt::decodeEscapedBase64("Zm9vY")), "foo");  // a lone last character gives nothing
}

TEST(Hex, HexToBytes) {
  struct Case {
    const char* hex;
    std::string bytes;
  } const cases[] = {
      {"414243", "ABC"},
      {"4a4B", "JK"},
      {"41424", "AB"},                      // odd last character ignored
      {"4G41", std::string("\x40\x41")},  // other characters count as 0
      {"", ""},
  };
  for (const Case& c : cases) {
    rt::Text out = rt::hexToBytes(c.hex);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out.get(), c.bytes.size()), c.bytes) << c.hex;
    EXPECT_EQ(out.get()[c.bytes.size()], '\0');
  }
  rt::Text zero = rt::hexToBytes("00ff");
  EXPECT_EQ(static_cast<unsigned char>(zero.get()[1]), 0xFF);
  EXPECT_EQ(rt::hexToBytes(nullptr), nullptr);
}

TEST(Json, UnescapeJsonText) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {R"(a\r\nb\tc)", "a\r\nb\tc"},
      {R"(\u000f\u000e\u001b)", "\x0f\x0e\x1b"},
      {R"(say \"hi\")", "say \"hi\""},
      {R"(C:\\dir)", R"(C:\\dir)"},  // an escaped backslash stays two
      {R"(\u0041)", R"(\u0041)"},    // no other escapes
      // A backslash before an escape stays; the escape behind it is decoded.
      {R"(\\r)", "\\\r"},
      {R"(\\")", "\\\""},
      {R"(\\u001b)", "\\\x1b"},
      {R"(\"\r\u000)", "\"\r\\u000"},  // a cut escape stays as written
      {R"(end\)", R"(end\)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(str(rt::unescapeJsonText(c.in)), c.out) << c.in;
  EXPECT_EQ(rt::unescapeJsonText(nullptr), nullptr);
}
