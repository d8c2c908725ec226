// Base64 decoding carries key texts: no buffer that held decoded bytes may
// be released with them still in it. This binary replaces the global
// allocation functions so that every release made while watching is
// checked for a marker that only the decoded bytes contain.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "tests/testkit/FreedBlockWatch.h"

namespace {

namespace freed = brix::testkit::freed;
const unsigned char kMarker[] = {0x9E, 0x31, 0xC7, 0x05, 0xD2, 0x6B, 0xA8, 0x14,
                                 0x7F, 0xE3, 0x52, 0x0C, 0xB9, 0x46, 0x8D, 0x21};

TEST(Base64Wipe, DecodedBytesAreWipedFromEveryReleasedBuffer) {
  std::vector<unsigned char> secret(96, 0x41);
  std::memcpy(secret.data() + 40, kMarker, sizeof kMarker);
  ZQXCryptBlob text{0, nullptr};
  ASSERT_EQ(ZQXCrypt_Encode(secret.data(), static_cast<int>(secret.size()), &text, "RSA PRIVATE KEY"), 0);
  ZQXCrypt_SetMemoryFunctions(nullptr, nullptr, freed::checkAndFree);

  freed::start(std::string_view(reinterpret_cast<const char*>(kMarker), sizeof kMarker));
  // Into a library buffer, then into a caller buffer.
  ZQXCryptBlob out{0, nullptr};
  EXPECT_EQ(ZQXCrypt_Decode(reinterpret_cast<const char*>(text.bytes), text.length, &out, "RSA PRIVATE KEY"), 0);
  EXPECT_EQ(out.length, static_cast<int>(secret.size()));
  ZQXCrypt_FreeBlob(&out);
  std::vector<unsigned char> caller(secret.size());
  ZQXCryptBlob into{static_cast<int>(caller.size()), caller.data()};
  EXPECT_EQ(ZQXCrypt_Decode(reinterpret_cast<const char*>(text.bytes), text.length, &into, "RSA PRIVATE KEY"), 0);
  EXPECT_EQ(std::memcmp(caller.data(), secret.data(), secret.size()), 0);
  std::memset(caller.data(), 0, caller.size());
  EXPECT_EQ(freed::stop(), 0);
  ZQXCrypt_SetMemoryFunctions(nullptr, nullptr, nullptr);
  ZQXCrypt_FreeBlob(&text);
}

}  // namespace
