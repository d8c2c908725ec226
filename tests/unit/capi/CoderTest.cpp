// The library's text coder: base64 line layout and buffer rules, PEM armour
// lists, hex.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "token/ZQXCAPI.h"

namespace {

// The library allocates the text; the return value must equal the reported length, and the text is
// freed with ZQXCAPI_Free.
std::string encodeWrapped(const std::string& bytes) {
  char* text = nullptr;
  int length = 0;
  const int rc = zqbase64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), &text, &length);
  EXPECT_EQ(rc, length);
  std::string out(text, static_cast<std::size_t>(length));
  ZQXCAPI_Free(text);
  return out;
}

TEST(CapiBase64, LinesOf64WithABreakAfterTheLastLine) {
  struct Case {
    std::size_t bytes;
    std::size_t chars;
  } cases[] = {{0, 0}, {1, 5}, {2, 5}, {3, 5}, {48, 65}, {49, 70}, {96, 130}};
  for (const auto& c : cases) {
    const std::string text = encodeWrapped(std::string(c.bytes, 'A'));
    EXPECT_EQ(text.size(), c.chars) << c.bytes;
    if (c.bytes != 0) {
      EXPECT_EQ(text.back(), '\n') << c.bytes;
    }
  }
  // The first 48 zero bytes encode to 64 'A', and the 49th zero byte encodes to "AA==" on a line
  // of its own.
  EXPECT_EQ(encodeWrapped(std::string(49, '\0')),
            std::string(64, 'A') + "\nAA==\n");
}

TEST(CapiBase64, UnwrappedFormCountsItsZeroInTheCapacity) {
  const unsigned char digest[20] = {1, 2, 3};
  // 28 characters: a caller buffer of exactly that is too small for the
  // text and its zero, and is left untouched.
  char buf[40];
  std::memset(buf, '#', sizeof buf);
  char* p = buf;
  int capacity = 28;
  // 20 bytes need 7 groups of 4, which is 28 characters; capacity 28 fails with 5003, reports 29
  // and writes nothing.
  EXPECT_EQ(zqbase64_encode_ex(digest, 20, &p, &capacity), 5003);
  EXPECT_EQ(capacity, 29);
  EXPECT_EQ(buf[0], '#');
  capacity = 29;
  // On success both the return value and capacity give 28, the text length without the zero, and
  // the zero sits at buf[28].
  EXPECT_EQ(zqbase64_encode_ex(digest, 20, &p, &capacity), 28);
  EXPECT_EQ(capacity, 28);
  EXPECT_EQ(buf[28], '\0');
  EXPECT_EQ(buf[29], '#');
  EXPECT_EQ(std::strchr(buf, '\n'), nullptr);
  // The wrapped form writes no zero and needs only the text.
  std::memset(buf, '#', sizeof buf);
  capacity = 29;
  // The wrapped form's 28 characters plus the final '\n' fill exactly 29 bytes, with no zero after
  // them.
  EXPECT_EQ(zqbase64_encode(digest, 20, &p, &capacity), 29);
  EXPECT_EQ(buf[28], '\n');
  EXPECT_EQ(buf[29], '#');
}

// Line breaks, CR included, are skipped; after that, a length that is not a multiple of 4, too
// much padding, or a character outside the alphabet fails with 5008, and empty text decodes to
// nothing.
TEST(CapiBase64, DecodeTable) {
  struct Case {
    std::string text;
    int rc;
    std::string bytes;
  } cases[] = {
      {"QQ==", 0, "A"},
      {"QQ==\n", 0, "A"},
      {"QUJD\r\nREVG\n", 0, "ABCDEF"},
      {"QQ=", 5008, ""},
      {"Q===", 5008, ""},
      {"QUJ", 5008, ""},
      {"QU@D", 5008, ""},
      {"", 0, ""},
      {std::string("QUJD\0QUJ", 8), 0, "ABC"},  // a zero byte ends the text
  };
  for (const auto& c : cases) {
    unsigned char* out = nullptr;
    int length = 0;
    const int rc = zqbase64_decode(c.text.data(), static_cast<int>(c.text.size()), &out, &length);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(length)), c.bytes)
          << c.text;
      // The allocated output carries a zero after the last decoded byte.
      EXPECT_EQ(out[length], 0);
    }
    // ZQXCAPI_Free is called for every case, including the failing ones, where out may still be
    // null.
    ZQXCAPI_Free(out);
  }
  // A blank is read as '+': "+/8=" is FB FF.
  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_EQ(zqbase64_decode(" /8=", 4, &out, &length), 0);
  ASSERT_EQ(length, 2);
  EXPECT_EQ(out[0], 0xFB);
  EXPECT_EQ(out[1], 0xFF);
  ZQXCAPI_Free(out);
}

TEST(CapiBase64, CallerBufferGetsAZeroOnlyWhenLarger) {
  unsigned char buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  unsigned char* p = buf;
  int capacity = 2;
  // "QUI=" decodes to 2 bytes, so a capacity of 2 is enough, and no zero is written after them.
  EXPECT_EQ(zqbase64_decode("QUI=", 4, &p, &capacity), 0);
  EXPECT_EQ(capacity, 2);
  EXPECT_EQ(buf[2], 0xEE);
  capacity = 1;
  // One byte short fails with 5003 and reports the 2 bytes needed.
  EXPECT_EQ(zqbase64_decode("QUI=", 4, &p, &capacity), 5003);
  EXPECT_EQ(capacity, 2);
  capacity = 8;
  // Only a larger buffer gets the zero, at buf[2].
  EXPECT_EQ(zqbase64_decode("QUI=", 4, &p, &capacity), 0);
  EXPECT_EQ(buf[2], 0);
}

std::string armour(const char* label, const std::string& body) {
  return std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----\n";
}

// The label list is separated by ';', and any of its entries may match the BEGIN line; blank text
// before the armour is skipped.
TEST(CapiPem, LabelListTable) {
  const std::string body = "QUJDREVG\n";
  // A 111-character list is refused with 5045 even though the armour it is paired with is well
  // formed.
  const std::string longLabel(111, 'L');
  struct Case {
    std::string text;
    const char* labels;
    int rc;
  } cases[] = {
      {armour("X509 CERTIFICATE", body), "CERTIFICATE;X509 CERTIFICATE", 0},
      {armour("CERTIFICATE", body), "CERTIFICATE;X509 CERTIFICATE", 0},
      {"  \n" + armour("CERTIFICATE", body), "CERTIFICATE", 0},
      {armour("PKCS7", body), "CERTIFICATE;X509 CERTIFICATE", 5008},
      {"-----BEGIN CERTIFICATE-----\n" + body + body + body, "CERTIFICATE", 5045},
      {"-----BEGIN CERTIFICATE-----\n" + std::string(40, ' ') + "\n", "CERTIFICATE", 5045},
      {armour("CERTIFICATE", body), longLabel.c_str(), 5045},
      {body, "CERTIFICATE", 0},
      {body, nullptr, 0},
      {armour("CERTIFICATE", body), nullptr, 5008},
  };
  // A label outside the list, or armour with a null list, fails with 5008; a missing END line,
  // even after blank padding, fails with 5045; text with no armour decodes as plain base64
  // whatever the list.
  for (const auto& c : cases) {
    ZQXCAPIBlob out{0, nullptr};
    EXPECT_EQ(ZQXCAPI_Decode(c.text.data(), static_cast<int>(c.text.size()), &out, c.labels), c.rc)
        << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), "ABCDEF");
    }
    ZQXCAPI_FreeBlob(&out);
  }
}

TEST(CapiPem, EncodeArmourAndCallerBuffers) {
  const unsigned char data[] = "ABCDEF";
  ZQXCAPIBlob out{0, nullptr};
  ASSERT_EQ(ZQXCAPI_Encode(data, 6, &out, "CERTIFICATE"), 0);
  const std::string text(reinterpret_cast<char*>(out.data), out.length);
  EXPECT_EQ(text, armour("CERTIFICATE", "QUJDREVG\n"));
  // "-----BEGIN " is 11, each "-----\n" is 6 and "-----END " is 9, which makes the fixed 32; the
  // label counts twice (2 × 11) and the body is 9, so 63 in all.
  EXPECT_EQ(out.length, 9 + 2 * 11 + 32u);
  // An allocated blob also gets a zero after the text, and the length does not count it.
  EXPECT_EQ(out.data[out.length], 0);
  ZQXCAPI_FreeBlob(&out);

  unsigned char buf[64];
  ZQXCAPIBlob small{20, buf};
  EXPECT_EQ(ZQXCAPI_Encode(data, 6, &small, "CERTIFICATE"), 5003);
  // A caller buffer that is too small fails with 5003 and reports the 63 bytes needed.
  EXPECT_EQ(small.length, 63u);
  ZQXCAPIBlob bare{5, buf};
  EXPECT_EQ(ZQXCAPI_Encode(data, 6, &bare, nullptr), 5003);
  EXPECT_EQ(bare.length, 5u);  // the unarmoured form leaves the length as it was
  // A null output blob fails with 5005, for encoding and decoding alike.
  EXPECT_EQ(ZQXCAPI_Encode(data, 6, nullptr, nullptr), 5005);
  EXPECT_EQ(ZQXCAPI_Decode("QQ==", 4, nullptr, nullptr), 5005);
}

TEST(CapiHex, DecodeAndEncodeTable) {
  struct Case {
    const char* text;
    int rc;
    std::string bytes;
  } cases[] = {
      {"0G", 5009, ""}, {"G0", 5009, ""}, {"abc", 0, "\xAB"}, {"", 5002, ""},
      {"00ff7A", 0, std::string("\x00\xFF\x7A", 3)},
  };
  // An odd length drops the last digit ("abc" gives AB), a non-hex character in either position
  // fails with 5009, and empty text fails with 5002.
  for (const auto& c : cases) {
    unsigned char* out = nullptr;
    int count = -1;
    EXPECT_EQ(ZQXCAPI_HexDecode(c.text, static_cast<int>(std::strlen(c.text)), &out, &count), c.rc)
        << c.text;
    ASSERT_NE(out, nullptr) << "the buffer is handed back on every path: " << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(count)), c.bytes);
    }
    ZQXCAPI_Free(out);
  }
  const unsigned char bytes[] = {0x00, 0xAB, 0x7f};
  char* text = nullptr;
  int length = 0;
  // Encoding writes upper-case digits and a terminating zero; the length counts only the 6 digits.
  ASSERT_EQ(ZQXCAPI_HexEncode(bytes, 3, &text, &length), 0);
  EXPECT_STREQ(text, "00AB7F");
  EXPECT_EQ(length, 6);
  ZQXCAPI_Free(text);
}

TEST(CapiHandles, WideTextGoesToTheAnsiCodePage) {
  // U+4E2D U+6587 in CP950 (the default ANSI page) is A4 A4 A4 E5.
  ZQXCAPIBlob blob{0, nullptr};
  ASSERT_EQ(zqxCAPIAssignBlobW(&blob, u"\u4e2d\u6587", -1), 0);
  // The two characters become 4 bytes in that page, and a count of -1 adds the zero, which makes
  // 5.
  ASSERT_EQ(blob.length, 5u);  // with the terminating zero when the count is -1
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.data), 5), std::string("\xA4\xA4\xA4\xE5\0", 5));
  ZQXCAPI_FreeBlob(&blob);
  ASSERT_EQ(zqxCAPIAssignBlobW(&blob, u"ab", 2), 0);
  EXPECT_EQ(blob.length, 2u);
  ZQXCAPI_FreeBlob(&blob);
  // Empty input converts nothing and fails with 5001.
  EXPECT_EQ(zqxCAPIAssignBlobW(&blob, u"", 0), 5001);  // nothing converted
  unsigned char small[2];
  ZQXCAPIBlob caller{2, small};
  // Three bytes into a 2-byte caller blob fail with 5003 and leave its length at 2, unlike
  // ZQXCAPI_Encode, which reports the size needed.
  EXPECT_EQ(zqxCAPIAssignBlobW(&caller, u"abc", 3), 5003);
  EXPECT_EQ(caller.length, 2u);
}

TEST(CapiHandles, NullHandleAndEmptyBlobAreNoOps) {
  EXPECT_EQ(ZQXCAPI_FreeHandle(nullptr), 0);
  ZQXCAPIBlob blob{7, nullptr};
  // A blob with no data is left as it is, length included.
  ZQXCAPI_FreeBlob(&blob);
  EXPECT_EQ(blob.length, 7u);
  unsigned char bytes[] = {1, 2, 3};
  ZQXCAPIBlob r{3, bytes};
  // Reverses the blob's bytes in place.
  zqxCAPIReverseBytes(&r);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[2], 1);
  unsigned char two[2];
  ZQXCAPIBlob shortBlob{2, two};
  // Copying 3 bytes into a 2-byte blob fails with 5003 and leaves the length unchanged.
  EXPECT_EQ(zqxCAPIAssignBlob(&shortBlob, bytes, 3), 5003);
  EXPECT_EQ(shortBlob.length, 2u);
}

}  // namespace
