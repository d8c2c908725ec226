// The smart-card layer with no pcscd at all, and with a pcscd without readers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "token/ZQDetectMonitor.h"
#include "token/ZQSCUtil.h"

TEST(PcscNoService, EveryEntryAnswersItsCode) {
  // SCardServiceDetect gives 0 when a service answers, so this test runs only without one.
  if (SCardServiceDetect() == 0) GTEST_SKIP() << "run beside a service";
  char* readers = nullptr;
  // length starts nonzero, so the check below shows it is reset to 0 on failure.
  std::uint32_t length = 7;
  EXPECT_EQ(ZQSCListReaders(nullptr, &readers, &length), ZQSC_NO_CONTEXT);
  EXPECT_EQ(readers, nullptr);
  EXPECT_EQ(length, 0u);
  ZQSCCard* card = nullptr;
  EXPECT_EQ(ZQSCScanCardInReader("Virtual PCD 00 00", 0, &card), ZQSC_NO_CONTEXT);
  EXPECT_EQ(card, nullptr);
  EXPECT_EQ(SCardServiceDetect(), 5074);

  brix::token::ReaderMonitor monitor;
  monitor.setSingleReader("Virtual PCD 00 00");
  // Starting detection still succeeds; the missing service shows only in the watching thread's
  // result and a card count of 0.
  EXPECT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.threadResult(0), ZQSC_NO_CONTEXT);
  EXPECT_EQ(monitor.CheckCard(), 0);
}

TEST(PcscNoReaders, ListIsOneEmptyName) {
  // Here a service runs but has no readers.
  if (SCardServiceDetect() != 0) GTEST_SKIP() << "run without a service";
  char* readers = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(ZQSCListReaders(nullptr, &readers, &length), ZQSC_OK);
  ASSERT_NE(readers, nullptr);
  // The empty list is the closing NUL alone.
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(readers[0], '\0');
  std::free(readers);

  brix::token::ReaderMonitor monitor;
  EXPECT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.readerCount(), 0);
  EXPECT_EQ(monitor.CheckCard(), 0);
}
