// The WebATM component as the service reaches it: registered with
// brix-regsvr, called through the WebATM adapter, talking to a financial
// chip card model in vpcd's reader. The gate's answer is made here with
// OpenSSL from the shared settings, not by the component's code.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/core/CallingPage.h"
#include "platform/core/GateAnswerLimit.h"
#include "platform/ui/HeadlessHost.h"
#include "tests/testkit/WaitFor.h"
#include "token/ZQSCUtil.h"

#include "tests/integration/adapters/AdapterFixture.h"
#include "tests/integration/pcsc/AdvancedList.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/integration/webatm/WebAtmRun.h"
#include "tests/tools/pcsc/WebAtmCard.h"

namespace brix::adapter::test {
namespace {

using brix::test::Bytes;
using brix::test::VirtualCard;
using brix::test::WebAtmCard;

constexpr char kReader[] = "Virtual PCD 00 00";

using webatmtest::hex;

class WebAtmComponentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The dialogs' texts are compared in English, whatever the locale the
    // suite runs in (the component speaks the user's language).
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ASSERT_EQ(runProgram({env("BRIX_PROGRAM_DIR") + "/brix-regsvr",
                          env("BRIX_PROGRAM_DIR") + "/BrixWebATMLMQ.so"}),
              0);
  }
  void SetUp() override {
    model_.attach(card_);
    ASSERT_TRUE(card_.insert());
    ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
    ASSERT_TRUE(webatmtest::cardAnswers(kReader));
    atm_ = std::make_unique<LoadedAdapter>(kWebAtmAdapter, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(atm_->ready());
  }
  void TearDown() override { atm_.reset(); }

  std::string call(const std::string& function, const std::string& args = "") {
    return atm_->call(R"({"FunctionName":")" + function + "\"" + (args.empty() ? "" : "," + args) + "}");
  }
  void openGate() {
    const std::string challenge = call("GetServerAuth");
    ASSERT_FALSE(challenge.empty());
    ASSERT_EQ(call("VerifyServerResponse", R"("bResponse":")" + webatmtest::gateAnswer(challenge) + "\""), "0");
  }
  void connect() { ASSERT_EQ(call("ConnectCard", std::string(R"("readerName":")") + kReader + "\""), "0"); }
  std::string verifyPin(const std::string& pin) {
    return call("VerifyPIN", std::string(R"("bReaderName":")") + kReader +
                                 R"(","bAdvReaderList":"","PIN":")" + pin + R"(","iFlags":"0","iReplugTime":"0")");
  }
  // Commands with the given instruction byte sent so far.
  std::vector<Bytes> sent(unsigned char ins) {
    std::vector<Bytes> out;
    for (const Bytes& c : card_.commands()) {
      if (c.size() > 1 && c[1] == ins) out.push_back(c);
    }
    return out;
  }

  WebAtmCard model_;
  VirtualCard card_;
  std::unique_ptr<LoadedAdapter> atm_;
};

TEST_F(WebAtmComponentTest, GateRefusesCardMethodsUntilTheServerAnswers) {
  const std::size_t before = card_.commands().size();
  EXPECT_EQ(call("ConnectCard", std::string(R"("readerName":")") + kReader + "\""), "5908");
  EXPECT_EQ(verifyPin("123456"), "5908");
  EXPECT_EQ(call("SelectEF", R"("EFID":"1001")"), "5908");
  EXPECT_EQ(call("VerifyURL", R"("bOutURL":"https://bank.example/","iFlags":"0")"), "5907");
  EXPECT_EQ(call("VerifyServerResponse", R"("bResponse":"AAAA")"), "5907");  // no challenge yet
  std::string challenge = call("GetServerAuth");
  EXPECT_EQ(call("VerifyServerResponse", R"("bResponse":"AAAAAAAAAAAA")"), "5907");
  EXPECT_EQ(call("GetErrorCode"), "5907");
  // A wrong answer retires the challenge: its right answer comes too late.
  EXPECT_EQ(call("VerifyServerResponse", R"("bResponse":")" + webatmtest::gateAnswer(challenge) + "\""), "5907");
  EXPECT_EQ(card_.commands().size(), before);

  challenge = call("GetServerAuth");
  const std::string answer = webatmtest::gateAnswer(challenge);
  EXPECT_EQ(call("VerifyServerResponse", R"("bResponse":")" + answer + "\""), "0");
  // An answer opens the gate once; the object stays open.
  EXPECT_EQ(call("VerifyServerResponse", R"("bResponse":")" + answer + "\""), "5907");
  EXPECT_EQ(call("VerifyURL", R"("bOutURL":"x","iFlags":"0")"), "0");
  connect();
}

// Any answer retires the challenge, also one refused without comparison
// while the page's origin waits out its wrong answers: the right answer,
// sent again once the origin may answer, finds no challenge.
TEST_F(WebAtmComponentTest, AnAnswerRefusedUncomparedRetiresTheChallengeToo) {
  std::string challenge;
  {
    const CallingPage page("https://guessing.example");
    for (std::uint32_t i = 0; i < GateAnswerLimit::kFreeWrongAnswers; ++i) {
      ASSERT_FALSE(call("GetServerAuth").empty());
      ASSERT_EQ(call("VerifyServerResponse", R"("bResponse":"AAAAAAAAAAAA")"), "5907");
    }
    challenge = call("GetServerAuth");
    EXPECT_EQ(call("VerifyServerResponse", R"("bResponse":")" + webatmtest::gateAnswer(challenge) + "\""), "5907");
  }
  // A call made for no page is not limited: the answer would be compared.
  EXPECT_EQ(call("VerifyServerResponse", R"("bResponse":")" + webatmtest::gateAnswer(challenge) + "\""), "5907");
  EXPECT_EQ(call("ConnectCard", std::string(R"("readerName":")") + kReader + "\""), "5908");
  openGate();
}

TEST_F(WebAtmComponentTest, VerifyPinSendsTheSelectAndVerifyBytes) {
  openGate();
  connect();
  EXPECT_EQ(verifyPin("1234567"), "30");  // wrong PIN: 66 08
  EXPECT_EQ(verifyPin("123456"), "0");
  const auto selects = sent(0xA4);
  ASSERT_FALSE(selects.empty());
  EXPECT_EQ(hex(selects.back()), "00A4040008A00000017295000100");
  const auto verifies = sent(0x20);
  ASSERT_EQ(verifies.size(), 2u);
  EXPECT_EQ(hex(verifies[0]), "00200010081234567FFFFFFFFF");
  EXPECT_EQ(hex(verifies[1]), "0020001008123456FFFFFFFFFF");

  // Outside 6 to 12 digits nothing is sent.
  EXPECT_EQ(verifyPin("12345"), "5909");
  EXPECT_EQ(verifyPin("1234567890123"), "5909");
  EXPECT_EQ(sent(0x20).size(), 2u);
}

TEST_F(WebAtmComponentTest, VerifyStatusWords) {
  openGate();
  connect();
  const struct {
    std::uint16_t sw;
    const char* result;
  } cases[] = {{0x6608, "30"}, {0x6610, "30"}, {0x6620, "31"}, {0x69F0, "5070"}, {0x6E00, "3005"},
               {0x6602, "5001"}, {0x6700, "5001"}, {0x6A80, "5001"}};
  for (const auto& c : cases) {
    // The reconnect and the SELECT pass; the VERIFY gets the status word.
    card_.setHandler([h = model_.handler(), sw = c.sw](const Bytes& cmd) {
      if (cmd.size() > 1 && cmd[1] == 0x20) return Bytes{static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)};
      return h(cmd);
    });
    EXPECT_EQ(verifyPin("123456"), c.result) << std::hex << c.sw;
  }
}

TEST_F(WebAtmComponentTest, ChangePinThenVerifyWithTheNewOne) {
  openGate();
  connect();
  EXPECT_EQ(call("ChangePIN", R"("oldPIN":"123456","newPIN":"6543210")"), "0");
  EXPECT_EQ(model_.pin(), "6543210");
  EXPECT_EQ(verifyPin("123456"), "30");
  EXPECT_EQ(verifyPin("6543210"), "0");
  EXPECT_EQ(call("ChangePIN", R"("oldPIN":"12345","newPIN":"6543210")"), "5909");
}

// VerifyPIN with the remove/re-insert flag: the prompt runs over the card's
// reader, and the VERIFY goes to whatever card came back.
TEST_F(WebAtmComponentTest, VerifyPinAfterTheCardWasPulledAndPutBack) {
  using brix::ui::test::Session;
  openGate();
  connect();
  auto drawnText = [](Session& s) {
    for (const brix::ui::DrawOp& op : s.paint())
      if (op.kind == brix::ui::DrawOp::Kind::Text) return op.text;
    return std::u16string();
  };
  auto pumpUntil = [](Session& s, auto done) {
    return brix::testkit::waitFor([&] {
      s.advance(0);
      return s.ended() || done();
    }, pcscrun::kBound);
  };
  const std::string replug = std::string(R"("bReaderName":")") + kReader +
                             R"(","bAdvReaderList":"","PIN":"123456","iFlags":"131072","iReplugTime":"60")";
  for (const bool otherCard : {false, true}) {
    SCOPED_TRACE(otherCard ? "another card" : "the same card");
    brix::ui::headlessHost().queue(30010, [&](Session& s) {
      ASSERT_TRUE(pumpUntil(s, [&] { return drawnText(s) == u"Please draw out your ATM Card first and insert again."; }));
      card_.remove();
      ASSERT_TRUE(pumpUntil(s, [&] { return drawnText(s) == u"Please insert your ATM Card."; }));
      if (otherCard) {
        card_.setHandler([h = model_.handler()](const Bytes& cmd) {
          if (cmd.size() > 1 && cmd[1] == 0xB0) {
            Bytes serial(16, 0x5A);
            serial.insert(serial.end(), {0x90, 0x00});
            return serial;
          }
          return h(cmd);
        });
      }
      ASSERT_TRUE(card_.insert());
      ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
      EXPECT_TRUE(pumpUntil(s, [] { return false; }));
    });
    const std::size_t verifies = sent(0x20).size();
    EXPECT_EQ(call("VerifyPIN", replug), "0");
    EXPECT_EQ(sent(0x20).size(), verifies + 1);
    EXPECT_EQ(call("GetSN"), otherCard ? "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A" : "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  }
  EXPECT_TRUE(brix::ui::headlessHost().takeFailures().empty());
}

TEST_F(WebAtmComponentTest, VerifyPinEndsWithThePromptsAnswer) {
  openGate();
  connect();
  const std::string replug = std::string(R"("bReaderName":")") + kReader +
                             R"(","bAdvReaderList":"","PIN":"123456","iFlags":"131072","iReplugTime":"60")";
  brix::ui::headlessHost().queue(30010, [](brix::ui::test::Session& s) { EXPECT_TRUE(s.click(2)); });
  EXPECT_EQ(call("VerifyPIN", replug), "5070");
  brix::ui::headlessHost().queue(30010, [](brix::ui::test::Session& s) { s.advance(60000); });
  EXPECT_EQ(call("VerifyPIN", replug), "5073");
  EXPECT_TRUE(sent(0x20).empty());
  EXPECT_TRUE(brix::ui::headlessHost().takeFailures().empty());
}

// A reader of the advanced list takes the PIN on its own keypad: the keypad
// window is shown while the VERIFY (PIN block all FF) goes out, and closes
// at its first second after the method returned.
TEST_F(WebAtmComponentTest, VerifyPinOnAKeypadReaderShowsTheKeypadWindow) {
  openGate();
  connect();
  std::atomic<bool> returned{false};
  std::atomic<bool> openDuringCall{false};
  std::atomic<std::intptr_t> result{-2};
  brix::ui::headlessHost().queue(206, [&](brix::ui::test::Session& s) {
    openDuringCall = !returned.load();
    ASSERT_TRUE(brix::testkit::waitFor([&] { return returned.load(); }));
    s.advance(1000);
    result = s.result();
  });
  // The reader's keypad puts the PIN the user typed into the all-FF block.
  card_.setHandler([h = model_.handler()](const Bytes& cmd) {
    if (cmd.size() == 13 && cmd[1] == 0x20 && std::all_of(cmd.begin() + 5, cmd.end(), [](unsigned char b) { return b == 0xFF; }))
      return Bytes{0x90, 0x00};
    return h(cmd);
  });
  const std::string list = pcscrun::encryptAdvancedList("Virtual PCD", "6E44192A-7B51-07FF-0B98-EDA9690F4994", "BrixWebATM");
  EXPECT_EQ(call("VerifyPIN", std::string(R"("bReaderName":")") + kReader + R"(","bAdvReaderList":")" + list +
                                  R"(","PIN":"","iFlags":"0","iReplugTime":"0")"),
            "0");
  returned = true;
  ASSERT_TRUE(brix::testkit::waitFor([&] { return result.load() != -2; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(openDuringCall.load());
  const auto verifies = sent(0x20);
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(hex(verifies[0]), "0020001008FFFFFFFFFFFFFFFF");
  EXPECT_TRUE(brix::ui::headlessHost().takeFailures().empty());
}

// An empty PIN is asked for on the pad, which gives up after 60 seconds.
TEST_F(WebAtmComponentTest, VerifyPinAsksOnTheCountdownPad) {
  openGate();
  connect();
  brix::ui::headlessHost().queue(28000, [](brix::ui::test::Session& s) {
    EXPECT_EQ(s.text(504), u"60");
    EXPECT_TRUE(s.pressOnscreen(u"123456"));
    EXPECT_TRUE(s.click(1));
  });
  EXPECT_EQ(verifyPin(""), "0");
  brix::ui::headlessHost().queue(28000, [](brix::ui::test::Session& s) {
    EXPECT_TRUE(s.pressOnscreen(u"123456"));
    s.advance(60000);
  });
  EXPECT_EQ(verifyPin(""), "5073");
  EXPECT_EQ(sent(0x20).size(), 1u);
  EXPECT_TRUE(brix::ui::headlessHost().takeFailures().empty());
}

// GET CHALLENGE gives 8 bytes and READ BINARY the 16-byte serial; a card
// that answers 90 00 with any other length has not given them.
TEST_F(WebAtmComponentTest, RandomAndSerialNeedTheirFullLength) {
  openGate();
  connect();
  const struct {
    const char* method;
    unsigned char ins;
    std::size_t length;
    bool ok;
  } cases[] = {{"GenRandom", 0x86, 8, true},   {"GenRandom", 0x86, 1, false}, {"GenRandom", 0x86, 7, false},
               {"GenRandom", 0x86, 9, false},  {"GenRandom", 0x86, 0, false}, {"GenRandom", 0x86, 255, false},
               {"GetSN", 0xB0, 16, true},      {"GetSN", 0xB0, 1, false},     {"GetSN", 0xB0, 255, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + std::to_string(k.length));
    card_.setHandler([h = model_.handler(), k](const Bytes& cmd) {
      if (cmd.size() > 1 && cmd[1] == k.ins) {
        Bytes answer(k.length, 0x3C);
        answer.insert(answer.end(), {0x90, 0x00});
        return answer;
      }
      return h(cmd);
    });
    EXPECT_EQ(call(k.method), k.ok ? hex(Bytes(k.length, 0x3C)) : "");
    EXPECT_EQ(call("GetErrorCode"), k.ok ? "0" : "5001");
  }
}

TEST_F(WebAtmComponentTest, Reads) {
  model_.setRecord(0x1001, 1, {0x00, 0x01, 0x02, 0x03, 0x04});
  // EF 1080: 2 unused, L1=3 "ABC", L2=2 "de", 2 unused, 8 bytes "12345678".
  Bytes r = {0, 0, 3, 'A', 'B', 'C', 2, 'd', 'e', 0, 0, '1', '2', '3', '4', '5', '6', '7', '8'};
  model_.setRecord(0x1080, 2, r);
  model_.setRecord(0x2000, 1, {0x01, 0x02, 'x', 'y'});
  openGate();
  connect();
  EXPECT_EQ(call("GetCardStatus"), "0");
  EXPECT_EQ(call("GetSN"), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  EXPECT_EQ(call("GenRandom").size(), 16u);
  EXPECT_EQ(call("GetAccount", R"("index":"1")"), "0001020304");
  EXPECT_EQ(call("SelectEF", R"("EFID":"1080")"), "0");
  EXPECT_EQ(call("ReadRecord", R"("index":"2","iFlags":"0")"), "ABC|de|12345678");
  EXPECT_EQ(call("ReadRecord", R"("index":"2","iFlags":"16777216")"), "414243|6465|3132333435363738");
  // Lengths that point past the record are refused, not read beyond it.
  model_.setRecord(0x1080, 3, {0, 0, 3, 'A', 'B', 'C', 40, 'd', 'e', 0, 0, '1', '2', '3', '4', '5', '6', '7', '8'});
  model_.setRecord(0x1080, 4, {0, 0, 200, 'A'});
  EXPECT_EQ(call("ReadRecord", R"("index":"3","iFlags":"0")"), "");
  EXPECT_EQ(call("GetErrorCode"), "5001");
  EXPECT_EQ(call("ReadRecord", R"("index":"4","iFlags":"0")"), "");
  EXPECT_EQ(call("GetErrorCode"), "5001");
  EXPECT_EQ(call("SelectEF", R"("EFID":"2000")"), "0");
  EXPECT_EQ(call("ReadRecord", R"("index":"1","iFlags":"0")"), "xy");
  EXPECT_EQ(call("ReadRecord", R"("index":"1","iFlags":"16777216")"), "7879");
  // The id is hex, two digits a byte; nothing goes out for a bad one.
  const struct {
    const char* id;
    const char* result;
    const char* sent;  // the SELECT EF command, or "" for none
  } ids[] = {{"10G0", "5009", ""},
             {"", "5002", ""},
             {"100", "5005", ""},     // a digit left over
             {"102030", "5005", ""},  // three bytes are no file id
             {"00c2", "0", "00A402000200C2"},
             {"10", "5001", "00A402000110"}};  // the card model knows no one-byte id
  for (const auto& k : ids) {
    SCOPED_TRACE(k.id);
    const std::size_t before = card_.commands().size();
    EXPECT_EQ(call("SelectEF", std::string(R"("EFID":")") + k.id + "\""), k.result);
    const auto& after = card_.commands();
    const std::string last = after.size() > before ? hex(after.back()) : "";
    EXPECT_EQ(last, k.sent);
  }
  EXPECT_EQ(call("GetReaderList").find(kReader) != std::string::npos, true);

  card_.remove();
  ASSERT_TRUE(pcscrun::waitForCard(kReader, false));
  EXPECT_EQ(call("GetCardStatus"), "0");  // the state read at connection time
  EXPECT_EQ(call("ConnectCard", std::string(R"("readerName":")") + kReader + "\""), "3005");
  EXPECT_EQ(call("GetCardStatus"), "13");
  EXPECT_EQ(call("GetSN"), "");
  EXPECT_EQ(call("GetErrorCode"), "13");
}

// Record texts are Big5 on the card; the page gets them as characters, and
// the hex form keeps the card's bytes.
TEST_F(WebAtmComponentTest, RecordTextsComeFromBig5) {
  // EF 1080: the holder 王大明 and the bank 臺灣銀行.
  model_.setRecord(0x1080, 1, {0, 0, 6, 0xA4, 0xFD, 0xA4, 0x6A, 0xA9, 0xFA, 8, 0xBB, 0x4F, 0xC6, 0x57, 0xBB,
                               0xC8, 0xA6, 0xE6, 0, 0, '1', '2', '3', '4', '5', '6', '7', '8'});
  model_.setRecord(0x2000, 1, {0x01, 0x02, 0xC5, 0xAA, 0xA5, 0x64, 0xBE, 0xF7});  // 讀卡機
  openGate();
  connect();
  EXPECT_EQ(call("SelectEF", R"("EFID":"1080")"), "0");
  EXPECT_EQ(call("ReadRecord", R"("index":"1","iFlags":"0")"), "王大明|臺灣銀行|12345678");
  EXPECT_EQ(call("ReadRecord", R"("index":"1","iFlags":"16777216")"),
            "A4FDA46AA9FA|BB4FC657BBC8A6E6|3132333435363738");
  EXPECT_EQ(call("SelectEF", R"("EFID":"2000")"), "0");
  EXPECT_EQ(call("ReadRecord", R"("index":"1","iFlags":"0")"), "讀卡機");
}

// A balance inquiry through the adapter: the TAC the page reads back is the
// card's MAC over the fields as the test joins them.
TEST_F(WebAtmComponentTest, InquiryTacThroughTheAdapter) {
  const std::string args = R"("PIN":"123456","bTermainalDeviceCheckID":"CHK000000001","bAccountNo":"ACC000000002","bPCode":"2500")";
  EXPECT_EQ(call("DoInquiryTAC", args), "5908");
  openGate();
  connect();
  EXPECT_EQ(call("DoInquiryTAC", args), "0");
  const std::string data = "2500CHK000000001ACC000000002";
  EXPECT_EQ(hex(model_.lastTacData()), hex(Bytes(data.begin(), data.end())));
  EXPECT_EQ(call("GetTSAC"), hex(webatmtest::expectedTac(data)));
  EXPECT_EQ(call("GetTSN").substr(0, 10), model_.lastTsn());
  // Without a PIN the reader's keypad supplies it: no VERIFY is sent.
  const std::size_t verifies = sent(0x20).size();
  EXPECT_EQ(call("DoInquiryTAC", R"("PIN":"","bTermainalDeviceCheckID":"CHK000000001","bAccountNo":"ACC000000003","bPCode":"2500")"), "0");
  EXPECT_EQ(sent(0x20).size(), verifies);
  EXPECT_EQ(call("GetTSAC"), hex(webatmtest::expectedTac("2500CHK000000001ACC000000003")));
}

}  // namespace
}  // namespace brix::adapter::test
