// pcsc-lite's card state bits and protocol numbers as the layer hands them on.
#include <gtest/gtest.h>

#include "platform/pcsc/Pcsc.h"
#include "token/ZQDetectMonitor.h"

namespace pcsc = brix::pcsc;

// The highest set bit among the low sixteen picks the state: 0x0034 has 0x20, 0x10 and 0x04 set
// and gives kNegotiable, while 0x10034 and 0x7FFF0002 show that bits from 0x10000 up never change
// the answer.
TEST(PcscNormalise, CardStateTakesTheHighestBit) {
  const struct {
    std::uint32_t bits, state;
  } cases[] = {
      {0x0000, pcsc::kUnknown},   {0x0001, pcsc::kUnknown},  {0x0002, pcsc::kAbsent},
      {0x0004, pcsc::kPresent},   {0x0008, pcsc::kSwallowed}, {0x0014, pcsc::kPowered},
      {0x0034, pcsc::kNegotiable}, {0x0054, pcsc::kSpecific}, {0x10034, pcsc::kNegotiable},
      {0x7FFF0002, pcsc::kAbsent},  // event counter only in the high bits
  };
  for (const auto& c : cases) EXPECT_EQ(pcsc::normaliseCardState(c.bits), c.state) << std::hex << c.bits;
}

// Only the single bits 1, 2 and 4 map to a protocol, and 8 comes back undefined. An undefined
// protocol has no send PCI, so sendPciFor returns null for it.
TEST(PcscNormalise, ProtocolsInTheWindowsNumbering) {
  EXPECT_EQ(pcsc::normaliseProtocol(1), pcsc::kProtocolT0);
  EXPECT_EQ(pcsc::normaliseProtocol(2), pcsc::kProtocolT1);
  EXPECT_EQ(pcsc::normaliseProtocol(4), pcsc::kProtocolRaw);
  EXPECT_EQ(pcsc::normaliseProtocol(8), pcsc::kProtocolUndefined);
  EXPECT_EQ(pcsc::sendPciFor(pcsc::kProtocolUndefined), nullptr);
  EXPECT_NE(pcsc::sendPciFor(pcsc::kProtocolRaw), nullptr);
}

TEST(PcscService, ForcedStatesGiveTheirAnswers) {
  pcsc::setServiceStateForTest(pcsc::ServiceState::Running);
  EXPECT_EQ(SCardServiceDetect(), 0);
  pcsc::setServiceStateForTest(pcsc::ServiceState::Stopped);
  EXPECT_EQ(SCardServiceDetect(), 5074);
  pcsc::setServiceStateForTest(pcsc::ServiceState::AccessDenied);
  EXPECT_EQ(SCardServiceDetect(), 5906);
  // Clears the forced state so that later tests in the run see real detection again.
  pcsc::setServiceStateForTest(std::nullopt);
}

TEST(ReaderMonitor, VirtualReadersAndAdvancedList) {
  using brix::token::ReaderMonitor;
  // The second argument decides only for the Windows Hello name. A name that merely contains
  // Virtual, like Virtual PCD, is not taken as virtual.
  EXPECT_TRUE(ReaderMonitor::isVirtualReader("AKS ifdh 0", true));
  EXPECT_TRUE(ReaderMonitor::isVirtualReader("AKS ifdh 0", false));
  EXPECT_TRUE(ReaderMonitor::isVirtualReader("Rainbow Technologies iKeyVirtualReader 0", false));
  EXPECT_TRUE(ReaderMonitor::isVirtualReader("Windows Hello for Business 1", true));
  EXPECT_FALSE(ReaderMonitor::isVirtualReader("Windows Hello for Business 1", false));
  EXPECT_FALSE(ReaderMonitor::isVirtualReader("Virtual PCD 00 00", true));

  ReaderMonitor monitor;
  monitor.setAdvancedReaders("CASTLES EZ710;ACS ACR39");
  // A listed entry matches a longer reader name such as CASTLES EZ710PU 00 00. While
  // kAdvancedReadersInUse is clear, even a listed reader answers 1; once it is set, listed readers
  // answer 2 and unlisted or null names answer 1.
  EXPECT_EQ(monitor.CheckAdvReader("CASTLES EZ710PU 00 00"), 1);  // not in use yet
  monitor.stateFlags() |= brix::token::kAdvancedReadersInUse;
  const struct {
    const char* reader;
    int answer;
  } cases[] = {{"CASTLES EZ710PU 00 00", 2}, {"ACS ACR39U 01 00", 2}, {"Virtual PCD 00 00", 1}, {nullptr, 1}};
  // Asked twice: the list is not used up by the first check.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(monitor.CheckAdvReader(c.reader), c.answer) << (c.reader ? c.reader : "null");
}

TEST(ReaderMonitor, LongNamedReaderIsCutToTheTable) {
  brix::token::ReaderMonitor monitor;
  const std::string longName(300, 'R');
  monitor.setSingleReader(longName.c_str());
  // A 300-character name is kept cut to its first 99 characters.
  EXPECT_EQ(std::string(monitor.readerName(0)), std::string(99, 'R'));
}
