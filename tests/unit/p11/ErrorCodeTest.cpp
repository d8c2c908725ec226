/*
 * Checks ZQXP11_ErrorCode's mapping from PKCS#11 return values to statuses. Each of the 83 listed
 * standard values gets the next number from 9001 in list order. Other values either pass through
 * unchanged or fall to 9999, as the second table shows case by case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "token/ZQP11Err.h"

// The PKCS#11 v2 return values in the order of the standard's list, with
// the status each must become.
TEST(ZQXP11ErrorCode, StandardListInOrder) {
  const std::pair<CK_RV, int> listed[] = {
    {0x1, 9001}, {0x2, 9002}, {0x3, 9003}, {0x5, 9004}, {0x6, 9005}, {0x7, 9006}, {0x8, 9007},
    {0x9, 9008}, {0xA, 9009}, {0x10, 9010}, {0x11, 9011}, {0x12, 9012}, {0x13, 9013}, {0x20, 9014},
    {0x21, 9015}, {0x30, 9016}, {0x31, 9017}, {0x32, 9018}, {0x40, 9019}, {0x41, 9020},
    {0x50, 9021}, {0x51, 9022}, {0x54, 9023}, {0x60, 9024}, {0x62, 9025}, {0x63, 9026},
    {0x64, 9027}, {0x65, 9028}, {0x66, 9029}, {0x67, 9030}, {0x68, 9031}, {0x69, 9032},
    {0x6A, 9033}, {0x70, 9034}, {0x71, 9035}, {0x82, 9036}, {0x90, 9037}, {0x91, 9038},
    {0xA0, 9039}, {0xA1, 9040}, {0xA2, 9041}, {0xA3, 9042}, {0xA4, 9043}, {0xB0, 9044},
    {0xB1, 9045}, {0xB3, 9046}, {0xB4, 9047}, {0xB5, 9048}, {0xB6, 9049}, {0xB7, 9050},
    {0xB8, 9051}, {0xC0, 9052}, {0xC1, 9053}, {0xD0, 9054}, {0xD1, 9055}, {0xE0, 9056},
    {0xE1, 9057}, {0xE2, 9058}, {0xF0, 9059}, {0xF1, 9060}, {0xF2, 9061}, {0x100, 9062},
    {0x101, 9063}, {0x102, 9064}, {0x103, 9065}, {0x104, 9066}, {0x105, 9067}, {0x110, 9068},
    {0x112, 9069}, {0x113, 9070}, {0x114, 9071}, {0x115, 9072}, {0x120, 9073}, {0x121, 9074},
    {0x150, 9075}, {0x160, 9076}, {0x170, 9077}, {0x180, 9078}, {0x190, 9079}, {0x191, 9080},
    {0x1A0, 9081}, {0x1A1, 9082}, {0x80000000, 9083},
  };
  // The count catches a dropped or doubled row, which would shift every later status by one.
  ASSERT_EQ(sizeof listed / sizeof listed[0], 83u);
  for (const auto& [rv, status] : listed) EXPECT_EQ(ZQXP11_ErrorCode("t", rv), status) << std::hex << rv;
}

TEST(ZQXP11ErrorCode, EverythingElse) {
  // Zero stays zero; unlisted standard values, 6000 to 8999, anything from 10000 and anything past
  // 32 bits become 9999; 5000 to 5999, 9000 to 9999 and 32-bit values with the top bit set come
  // back unchanged.
  const std::pair<CK_RV, std::int64_t> cases[] = {
      {0x0, 0},
      {0x4, 9999},            // a gap of the list
      {0x130, 9999},          // in the standard, not in the list
      {0x200, 9999},
      {0x80000005, 0x80000005},  // vendor values keep their pattern
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0x100000000, 9999},    // beyond 32 bits
      {5000, 5000},           // our own codes travel through
      {5002, 5002},
      {5999, 5999},
      {6000, 9999},
      {8999, 9999},
      {9000, 9000},
      {9100, 9100},
      {9999, 9999},
      {10000, 9999},
  };
  for (const auto& [rv, status] : cases) {
    // Comparing as 32-bit unsigned lets 0x80000005, which comes back as a negative int, match its
    // 64-bit expectation.
    EXPECT_EQ(static_cast<std::uint32_t>(ZQXP11_ErrorCode("t", rv)), static_cast<std::uint32_t>(status))
        << std::hex << rv;
  }
}
