// Readers whose names mark them as virtual are neither monitored nor counted,
// even with a card in them (vpcd's readers named "AKS ifdh" here).
#include <gtest/gtest.h>

#include "tests/integration/pcsc/PcscRun.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "token/ZQDetectMonitor.h"

TEST(VirtualReaders, NeverMonitoredNorCounted) {
  brix::test::VirtualCard card;
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(pcscrun::waitForCard("AKS ifdh 00 00", true));

  brix::token::ReaderMonitor monitor;
  ASSERT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.readerCount(), 0);
  EXPECT_EQ(monitor.CheckCard(), 0);

  // Named by the caller it is watched, but still not counted.
  monitor.setSingleReader("AKS ifdh 00 00");
  ASSERT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.present(0), 1u);
  EXPECT_EQ(monitor.CheckCard(), 0);
}
