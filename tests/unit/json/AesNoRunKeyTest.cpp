// Without a run key, strings are not enciphered (no all-zero key is used).
#include <gtest/gtest.h>

#include "runtime/AES.h"

namespace brix::rt {
namespace {

TEST(AesStringWithoutRunKey, IsRefused) {
  std::size_t len = 7;
  EXPECT_EQ(encryptAESString("text", &len), nullptr);
  EXPECT_EQ(len, 7u);
}

}  // namespace
}  // namespace brix::rt
