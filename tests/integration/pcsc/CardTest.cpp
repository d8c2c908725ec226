// Card access and the reader monitor against a private pcscd whose readers
// are vpcd's, holding our VirtualCard.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/pcsc/Pcsc.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "token/ZQDetectMonitor.h"
#include "token/ZQSCUtil.h"

using brix::test::Bytes;
using brix::test::VirtualCard;
using pcscrun::kReader0;
using pcscrun::kReader1;

namespace {

// The tests expect kSelectApp to answer 9000 with no data, kSelectOther to answer 6A82, and
// kReadBinary to return the 16-character string checked below.
const Bytes kSelectApp = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01};
const Bytes kSelectOther = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x10};

// Lets CardPtr release a connection through ZQSCReleaseCard when a test ends, also after a failed
// ASSERT.
struct CardCloser {
  void operator()(ZQSCCard* card) const { ZQSCReleaseCard(card); }
};
using CardPtr = std::unique_ptr<ZQSCCard, CardCloser>;

// One APDU's outcome: the call's result code, the status word reported apart from the data, and
// the response data.
struct Exchange {
  int result;
  std::uint32_t sw;
  Bytes data;
};

Exchange send(ZQSCCard* card, const Bytes& command) {
  Exchange e{};
  unsigned char response[258];
  // length goes in as the buffer's size and comes back as the count of response bytes, which the
  // copy into data relies on.
  std::uint32_t length = sizeof response;
  e.result = sendRawAPDU(card, command.data(), static_cast<std::uint32_t>(command.size()), response,
                         &length, &e.sw);
  e.data.assign(response, response + length);
  return e;
}

// Each test gets a freshly inserted card in reader 0 and a started log, and leaves the reader
// empty.
class PcscCard : public ::testing::Test {
 protected:
  void SetUp() override {
    pcscrun::startLog();
    ASSERT_TRUE(card_.insert()) << "vpcd is not listening";
    ASSERT_TRUE(pcscrun::waitForCard(kReader0, true));
  }

  // The next test's card must meet an empty reader, not the service's
  // memory of this one.
  void TearDown() override {
    card_.remove();
    EXPECT_TRUE(pcscrun::waitForCard(kReader0, false));
  }

  // EXPECT rather than ASSERT lets this return a null pointer, which each test then checks with
  // ASSERT_NE.
  CardPtr connect() {
    ZQSCCard* raw = nullptr;
    EXPECT_EQ(ZQSCScanCardInReader(kReader0, 0, &raw), ZQSC_OK);
    return CardPtr(raw);
  }

  VirtualCard card_;
};

// Walks a list of NUL-terminated names, stopping at the empty name or at length, whichever comes
// first.
std::vector<std::string> split(const char* multi, std::uint32_t length) {
  std::vector<std::string> names;
  for (const char* p = multi; p < multi + length && *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

}  // namespace

TEST_F(PcscCard, ListsBothVirtualReaders) {
  char* readers = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(ZQSCListReaders(nullptr, &readers, &length), ZQSC_OK);
  EXPECT_EQ(split(readers, length), (std::vector<std::string>{kReader0, kReader1}));
  // Names, each with its NUL, and the empty name at the end.
  EXPECT_EQ(length, std::strlen(kReader0) + std::strlen(kReader1) + 3);
  // The last byte ends the empty name and the one before ends the second name; with two
  // 17-character names, length is 17+1+17+1+1 = 37.
  EXPECT_EQ(readers[length - 1], '\0');
  EXPECT_EQ(readers[length - 2], '\0');
  std::free(readers);
  // Asking for the length with no place for the list is refused.
  EXPECT_EQ(ZQSCListReaders(nullptr, nullptr, &length), ZQSC_BAD_ARGUMENT);
}

TEST_F(PcscCard, ConnectFillsTheRecord) {
  CardPtr card = connect();
  ASSERT_NE(card, nullptr);
  EXPECT_STREQ(card->readerName, kReader0);
  // The length counts the NUL: 17 + 1 = 18.
  EXPECT_EQ(card->readerNameLength, std::strlen(kReader0) + 1);
  EXPECT_EQ(Bytes(card->atr, card->atr + card->atrLength), (Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}));
  EXPECT_EQ(card->dwActiveProtocol, brix::pcsc::kProtocolT1);
  EXPECT_EQ(card->sendPci, brix::pcsc::sendPciFor(brix::pcsc::kProtocolT1));
  // pcsc-lite reports bits (0x34 here) plus an event counter; the record
  // holds the enumeration value of the highest bit.
  EXPECT_TRUE(card->cardState == brix::pcsc::kNegotiable || card->cardState == brix::pcsc::kSpecific)
      << card->cardState;
}

TEST_F(PcscCard, ConnectToAnEmptyReaderKeepsNothing) {
  // raw starts non-null (its own address), so the check below proves that a failed connect writes
  // nullptr.
  ZQSCCard* raw = reinterpret_cast<ZQSCCard*>(&raw);
  EXPECT_EQ(ZQSCScanCardInReader(kReader1, 0, &raw), ZQSC_CONNECT_FAILED);
  EXPECT_EQ(raw, nullptr);
  // An unknown reader fails the same way as an empty one.
  EXPECT_EQ(ZQSCScanCardInReader("No Such Reader 00 00", 1, &raw), ZQSC_CONNECT_FAILED);
  EXPECT_EQ(ZQSCScanCardInReader(kReader0, 0, nullptr), ZQSC_BAD_ARGUMENT);
}

TEST_F(PcscCard, StatusWordsMapToResults) {
  CardPtr card = connect();
  ASSERT_NE(card, nullptr);
  Exchange e = send(card.get(), kSelectApp);
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.sw, 0x9000u);
  EXPECT_TRUE(e.data.empty());

  // A status word other than 9000 gives ZQSC_STATUS_WORD, while sw still carries the card's word
  // and no data comes back.
  e = send(card.get(), kSelectOther);
  EXPECT_EQ(e.result, ZQSC_STATUS_WORD);
  EXPECT_EQ(e.sw, 0x6A82u);
  EXPECT_TRUE(e.data.empty());

  e = send(card.get(), kReadBinary);
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.sw, 0x9000u);
  EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "0000000000000001");

  // The next answer carries this word; it is reported as is, and the command list below shows the
  // read was not sent again.
  card_.injectStatus(0x6C10);
  e = send(card.get(), kReadBinary);
  EXPECT_EQ(e.result, ZQSC_STATUS_WORD);
  EXPECT_EQ(e.sw, 0x6C10u);

  // The card saw exactly what was sent, in order.
  EXPECT_EQ(card_.commands(), (std::vector<Bytes>{kSelectApp, kSelectOther, kReadBinary, kReadBinary}));
}

TEST_F(PcscCard, AnswerWithoutStatusWordIsAFailedExchange) {
  CardPtr card = connect();
  ASSERT_NE(card, nullptr);
  // A one-byte answer is too short to hold a two-byte status word.
  card_.setHandler([](const Bytes&) { return Bytes{0x90}; });
  const Exchange e = send(card.get(), kSelectApp);
  EXPECT_NE(e.result, 0);
  EXPECT_NE(e.result, ZQSC_STATUS_WORD);
  EXPECT_TRUE(e.data.empty());
}

TEST_F(PcscCard, PinDataNeverReachesTheLog) {
  CardPtr card = connect();
  ASSERT_NE(card, nullptr);
  // VERIFY, CHANGE, RESET RETRY COUNTER and the PIN write carry PIN blocks.
  for (unsigned char ins : {0x20, 0x24, 0x2C, 0xD2}) {
    // Each command carries an 8-byte data field, which the log must mask.
    const Bytes command = {0x00, ins, 0x00, 0x10, 0x08, 0x31, 0x37, 0x39, 0x35, 0x33, 0x39, 0xFF, 0xFF};
    const Exchange e = send(card.get(), command);
    EXPECT_EQ(e.result, ZQSC_STATUS_WORD);
  }
  // A command without PIN data follows, so the log holds both kinds.
  send(card.get(), kSelectApp);
  const std::string log = pcscrun::logText();
  // The first five data bytes, in the log's hex form, must appear nowhere.
  EXPECT_EQ(log.find("3137393533"), std::string::npos) << log;
  // The header stays readable and the 8 data bytes become 16 asterisks, two per byte.
  EXPECT_NE(log.find("0020001008****************"), std::string::npos) << log;
  EXPECT_NE(log.find("00D2001008****************"), std::string::npos) << log;
  // Other commands are logged whole.
  EXPECT_NE(log.find("00A4040008A000000172950001"), std::string::npos) << log;
  EXPECT_NE(log.find("uiSW12 9000"), std::string::npos) << log;
}

TEST_F(PcscCard, ResetByAnotherClientIsReported) {
  CardPtr card = connect();
  ASSERT_NE(card, nullptr);
  // A second connection to the same card resets it on disconnect, behind the first connection's
  // back.
  ZQSCCard* other = nullptr;
  ASSERT_EQ(ZQSCScanCardInReader(kReader0, 0, &other), ZQSC_OK);
  EXPECT_EQ(brix::pcsc::disconnect(other->card, brix::pcsc::kResetCard), brix::pcsc::kSuccess);
  // The handle was disconnected above, so it is zeroed before the record is released.
  other->card = 0;
  ZQSCReleaseCard(other);
  EXPECT_EQ(send(card.get(), kSelectApp).result, ZQSC_CARD_RESET);
}

TEST_F(PcscCard, MonitorSeesRemovalAndReinsertion) {
  // Counts the monitor's wake-ups, so the test can wait for each one.
  pcscrun::CountingSink sink;
  brix::token::ReaderMonitor monitor;
  monitor.clear();
  monitor.setSink(&sink);
  ASSERT_EQ(monitor.StartDetectCard(), 0);
  ASSERT_EQ(monitor.readerCount(), 2);
  EXPECT_STREQ(monitor.readerName(0), kReader0);
  EXPECT_STREQ(monitor.readerName(1), kReader1);
  // One card among the two readers.
  EXPECT_EQ(monitor.CheckCard(), 1);
  std::uint32_t saved[brix::token::ReaderMonitor::kMaxReaders];
  // saved keeps the readers' state as it is now; GetChangedReader compares against it and gives
  // nullptr while nothing has changed.
  monitor.snapshot(saved);
  EXPECT_EQ(monitor.GetChangedReader(saved), nullptr);

  // Connected before the removal, to see how an open connection reports it.
  CardPtr card = connect();
  ASSERT_NE(card, nullptr);
  card_.remove();
  // Waits for the first wake-up, bounded by kBound.
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_EQ(monitor.present(0), 0u);
  EXPECT_EQ(monitor.CheckCard(), 0);
  EXPECT_STREQ(monitor.GetChangedReader(saved), kReader0);
  // The connection opened before the removal now answers "removed".
  EXPECT_EQ(send(card.get(), kSelectApp).result, ZQSC_CARD_REMOVED);

  // The card returns with a new string, as another card would.
  ASSERT_TRUE(card_.reinsertAs("0000000000000002"));
  ASSERT_TRUE(sink.waitFor(2));
  EXPECT_EQ(monitor.CheckCard(), 1);
  // One message for the removal, one for the insertion.
  EXPECT_EQ(sink.count(), 2);

  // Cancelled and joined, not killed: every thread ended with the service's
  // "cancelled" answer.
  monitor.StopDetectCard();
  EXPECT_EQ(static_cast<std::uint32_t>(monitor.threadResult(0)), brix::pcsc::kECancelled);
  EXPECT_EQ(static_cast<std::uint32_t>(monitor.threadResult(1)), brix::pcsc::kECancelled);

  // A second detection lists and watches the readers anew.
  monitor.clear();
  // clear comes first, as at the start of the test.
  ASSERT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.readerCount(), 2);
  EXPECT_EQ(monitor.CheckCard(), 1);
  monitor.StopDetectCard();
}

TEST_F(PcscCard, NamedReaderIsTheOnlyOneWatched) {
  brix::token::ReaderMonitor monitor;
  // Only reader 1, which is empty, is watched, so one reader is listed and no card is found.
  monitor.setSingleReader(kReader1);
  ASSERT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.readerCount(), 1);
  EXPECT_EQ(monitor.CheckCard(), 0);
  monitor.StopDetectCard();
  // After a stop, naming reader 0 and starting again finds its card.
  monitor.setSingleReader(kReader0);
  ASSERT_EQ(monitor.StartDetectCard(), 0);
  EXPECT_EQ(monitor.CheckCard(), 1);
}

TEST_F(PcscCard, OpenscToolSeesTheSameAnswers) {
  // Runs opensc-tool on reader 0 with one APDU and collects its output, errors included.
  auto run = [](const std::string& apdu) {
    const std::string command = "opensc-tool -r 0 -s " + apdu + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
      ::pclose(p);
    }
    return out;
  };
  // The test is skipped where opensc-tool is not installed.
  if (std::system("command -v opensc-tool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no opensc-tool";
  EXPECT_NE(run("00:A4:04:00:08:A0:00:00:01:72:95:00:01").find("SW1=0x90, SW2=0x00"), std::string::npos);
  EXPECT_NE(run("00:A4:04:00:08:A0:00:00:00:03:00:00:00").find("SW1=0x6A, SW2=0x82"), std::string::npos);
  // The virtual card recorded the tool's commands too, which shows the same card answered.
  const std::vector<Bytes> seen = card_.commands();
  EXPECT_NE(std::find(seen.begin(), seen.end(), kSelectApp), seen.end());
}
