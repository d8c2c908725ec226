// The bundle tag walker: tag numbers only, any tag for 0xA0, and every
// element checked against the bytes left.
#include <gtest/gtest.h>

#include "crypto/ZQXCryptBundle.h"

namespace {

// Each case starts a fresh cursor over its own bytes. A refused element leaves the bytes-left
// count as it was: "length beyond the input" still has all 4.
TEST(BundleWalker, Steps) {
  // stepOver 0 enters the element, so its content comes next. stepOver 1 moves past the header and
  // content, so a 5-byte SEQUENCE in 6 bytes leaves 1.
  struct Case {
    const char* name;
    std::vector<unsigned char> der;
    int expected;
    int stepOver;
    int rc;
    long left;  // bytes left afterwards
  } cases[] = {
      {"enter a SEQUENCE", {0x30, 0x03, 0x02, 0x01, 0x05}, 16, 0, 0, 3},
      {"step over a SEQUENCE", {0x30, 0x03, 0x02, 0x01, 0x05, 0xFF}, 16, 1, 0, 1},
      {"context tag [16] counts as 16", {0xB0, 0x00, 0xFF}, 16, 1, 0, 1},
      {"0xA0 accepts any tag", {0x13, 0x01, 0x41, 0xFF}, 0xA0, 1, 0, 1},
      {"another tag number", {0x0C, 0x01, 0x41}, 19, 1, -1, 3},
      {"length beyond the input", {0x30, 0x05, 0x02, 0x01}, 16, 0, -1, 4},
      {"long-form length beyond the input", {0x30, 0x82, 0x01, 0x00, 0x00}, 16, 1, -1, 5},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, 16, 1, -1, 4},
      {"empty input", {}, 16, 1, -1, 0},
      {"high tag number form", {0x1F, 0x81, 0x00, 0x00, 0xFF}, 128, 1, 0, 1},
  };
  for (const Case& c : cases) {
    const unsigned char* cursor = c.der.data();
    long left = static_cast<long>(c.der.size());
    long content = -1;
    // In the high tag form, 0x1F is followed by 0x81 0x00, which reads as (1 << 7) + 0 = 128. The
    // length byte 0 follows, so only 0xFF is left.
    EXPECT_EQ(zqxCryptASN1Expect(&cursor, &left, c.expected, c.stepOver, &content), c.rc) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// A null bundle gives 5005, while an empty SEQUENCE given to the certificate lookup gives -1.
TEST(BundleWalker, RefusesNullAndEmptyInputs) {
  unsigned char* out = nullptr;
  int length = 0;
  EXPECT_EQ(ZQXCrypt_CertBundleGetCertificate(nullptr, 0, 0, &out, &length), 5005);
  const unsigned char junk[] = {0x30, 0x00};
  EXPECT_EQ(ZQXCrypt_CertBundleGetCertificate(junk, sizeof junk, 0, &out, &length), -1);
  EXPECT_EQ(ZQXCrypt_KeyBundleToPKCS12(junk, sizeof junk, "", nullptr, 0, &out, &length), 5005);
  EXPECT_EQ(ZQXCrypt_KeyBundleToPKCS12(junk, sizeof junk, "pw", nullptr, 0, &out, &length), 5005);
  // None of the four refused calls writes the out pointer.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
