// The smart-card layer with no pcscd at all.
#include <gtest/gtest.h>

#include "token/ZQDetectMonitor.h"
#include "token/ZQSCUtil.h"

TEST(PcscNoService, EveryEntryAnswersItsCode) {
  char* readers = nullptr;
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
  EXPECT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.threadResult(0), ZQSC_NO_CONTEXT);
  EXPECT_EQ(monitor.CheckCard(), 0);
}
