/*
 * Checks that secureZero clears every byte of a filled buffer and accepts a null pointer or zero
 * length.
 */
#include <gtest/gtest.h>

#include <array>

#include "platform/core/Wipe.h"

TEST(SecureZero, ClearsEveryByteAndAcceptsEmptyInput) {
  std::array<unsigned char, 33> buf;
  buf.fill(0xA5);
  brix::secureZero(buf.data(), buf.size());
  for (unsigned char c : buf) EXPECT_EQ(c, 0);
  // These two calls check nothing afterwards; the test only needs them to return without faulting.
  brix::secureZero(nullptr, 10);
  brix::secureZero(buf.data(), 0);
}
