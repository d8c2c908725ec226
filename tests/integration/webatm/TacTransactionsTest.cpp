// The TAC transactions and GenerateTAC on the class itself, with the card
// model in vpcd's reader beside a private pcscd. The windows are a scripted
// stand-in that does what the cardholder would: pull the card out and put it
// back (the same card or another), confirm, cancel, let time run out, type
// a PIN. Expected TACs are the test's own HMAC over the data it joins from
// the fields by the transaction's rules. Everything runs at log level 5
// with a canary PIN that no log may contain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/WebATMTacRows.h"
#include "adapters/reference/MethodNotes.h"
#include "platform/core/Folders.h"
#include "platform/ole/Bstr.h"
#include "platform/pcsc/Pcsc.h"
#include "support/ZQConvert.h"
#include "support/ZQLog.h"
#include "tests/integration/pcsc/AdvancedList.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/integration/webatm/WebAtmRun.h"
#include "tests/tools/pcsc/WebAtmCard.h"
#include "webatm_component/WebAtmObject.h"

namespace brix::webatm {
namespace {

using brix::test::Bytes;
using brix::test::VirtualCard;
using brix::test::WebAtmCard;
using ole::Bstr;
using ole::INT;
using webatmtest::expectedTac;
using webatmtest::hex;

constexpr char kReader[] = "Virtual PCD 00 00";
constexpr char kPin[] = "739154";  // the canary: no log may hold it
const Bytes kOtherSerial = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                            0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

// The windows, scripted: what was shown, and what the cardholder does.
class ScriptedPrompts final : public TransactionPrompts {
 public:
  std::function<void()> pullAndPutBack;
  std::vector<std::string> shown;
  int ends = 0;
  int reinsertResult = 0;
  int confirmResult = 0;
  std::string pinTyped;
  int pinResult = 0;
  std::u16string message;
  std::u16string title;

  int removeAndInsert(const char*, std::uint32_t times, std::uint32_t flags) override {
    char what[64];
    std::snprintf(what, sizeof what, "reinsert %u 0x%X", times, flags);
    shown.push_back(what);
    if (reinsertResult != 0) return reinsertResult;
    pullAndPutBack();
    return 0;
  }
  int askPin(bool countdown, std::string& pin) override {
    shown.push_back(countdown ? "pin pad countdown" : "pin pad");
    pin = pinTyped;
    return pinResult;
  }
  void startKeypadWindow(const std::u16string& t) override {
    shown.push_back("keypad window");
    title = t;
  }
  void endKeypadWindow() override { ++ends; }
  int confirmTransaction(const char* reader, const std::u16string& m) override {
    shown.push_back(std::string("confirm ") + reader);
    message = m;
    if (confirmResult != 0) return confirmResult;
    pullAndPutBack();
    return 0;
  }
  void keypadPrompt(const std::u16string& t) override {
    shown.push_back("keypad prompt");
    title = t;
  }
};

// The fields of the four transaction methods.
struct Txn {
  std::string pin = kPin;
  std::string pcode = "2561";
  std::string amount = "1500";
  std::string deviceId = "DEV00001";
  std::string checkId = "CHK000000001";
  std::string time = "20261212093000";
  std::string inBank = "812";
  std::string inAccount = "IN0000000011";
  std::string outBank = "004";
  std::string outAccount = "OUT000000022";
  std::string taxType = "15";
  std::string account = "ACC000000002";
  std::string writeOff = "WO000000033";
};

// The amount as the card gets it: 12 characters, '0' in front, then "00".
std::string amount14(const std::string& a) { return std::string(12 - a.size(), '0') + a + "00"; }

Bstr B(const std::string& s) { return Bstr::fromUtf8(s); }

class TacTransactions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
    std::filesystem::create_directories(run + "/log");
    std::ofstream(folders::windowsDir() + "/BrixWebATM.ini")
        << "[BrixWebATM]\nLog File=" << run << "/log/BrixWebATM.log\nLog Level=5\n";
    ZQLogInit("BrixWebATM", "BrixWebATM.ini");
  }

  void SetUp() override {
    model_.attach(card_);
    ASSERT_TRUE(card_.insert());
    ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
    ASSERT_TRUE(webatmtest::cardAnswers(kReader));
    prompts_.pullAndPutBack = [this] {
      card_.remove();
      ASSERT_TRUE(pcscrun::waitForCard(kReader, false));
      model_.setSerial(nextSerial_);
      ASSERT_TRUE(card_.insert());
      // The component's exclusive connection to the card that went may still
      // be held, so no other connection is tried here.
      ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
    };
    object_ = new WebAtmObject(module_);
    object_->AddRef();
    object_->setTransactionPrompts(prompts_);
  }

  void TearDown() override {
    object_->Release();
    // No log of the run holds the PIN, as digits or as its PIN block.
    EXPECT_EQ(logs().find(kPin), std::string::npos);
  }

  // Every log line the component wrote in this run.
  static std::string logs() {
    std::string all;
    const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
    for (const auto& e : std::filesystem::recursive_directory_iterator(run + "/log")) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  void openGateAndConnect() {
    Bstr challenge;
    object_->GetServerAuth(challenge.out());
    INT rc = -1;
    object_->VerifyServerResponse(B(webatmtest::gateAnswer(challenge.utf8())).get(), &rc);
    ASSERT_EQ(rc, 0);
    ole::LONG connected = -1;
    object_->ConnectCard(B(kReader).get(), &connected);
    ASSERT_EQ(connected, 0);
  }

  INT inquiry(const Txn& t) {
    INT rc = -1;
    object_->DoInquiryTAC(B(t.pin).get(), B(t.checkId).get(), B(t.account).get(), B(t.pcode).get(), &rc);
    return rc;
  }
  INT transfer(const Txn& t) {
    INT rc = -1;
    object_->DoTransferTAC(B(t.pin).get(), B(t.deviceId).get(), B(t.checkId).get(), B(t.outBank).get(),
                           B(t.outAccount).get(), B(t.inBank).get(), B(t.inAccount).get(),
                           B(t.amount).get(), B(t.pcode).get(), B(t.time).get(), &rc);
    return rc;
  }
  INT payTax(const Txn& t) {
    INT rc = -1;
    object_->DoPayTaxTAC(B(t.pin).get(), B(t.pcode).get(), B(t.amount).get(), B(t.deviceId).get(),
                         B(t.checkId).get(), B(t.time).get(), B(t.taxType).get(), B(t.account).get(),
                         B(t.writeOff).get(), &rc);
    return rc;
  }
  INT payFee(const Txn& t) {
    INT rc = -1;
    object_->DoPayFeeTAC(B(t.pin).get(), B(t.pcode).get(), B(t.amount).get(), B(t.deviceId).get(),
                         B(t.checkId).get(), B(t.time).get(), B(t.outAccount).get(), &rc);
    return rc;
  }
  INT generate(const std::string& pin, int pcode, const std::string& genTac,
               const std::string& confirm = "", int flags = 0) {
    INT rc = -1;
    object_->GenerateTAC(B(pin).get(), pcode, B(genTac).get(), B(confirm).get(), flags, &rc);
    return rc;
  }

  INT lastError() {
    ole::LONG last = -1;
    object_->GetErrorCode(&last);
    return static_cast<INT>(last);
  }
  std::string tsac() {
    Bstr out;
    object_->GetTSAC(out.out());
    return out.utf8();
  }
  std::u16string tsn() {
    Bstr out;
    object_->GetTSN(out.out());
    return std::u16string(out.view());
  }
  // The TSN text the card's last answer gives: its bytes from the second on,
  // up to the first zero byte, at most 40.
  std::u16string expectedTsn(const std::string& data) {
    const std::string digits = model_.lastTsn();
    Bytes answer(digits.begin(), digits.end());
    const Bytes tac = expectedTac(data);
    answer.insert(answer.end(), tac.begin(), tac.end());
    std::string bytes;
    for (unsigned char b : answer) {
      if (b == 0 || bytes.size() == 40) break;
      bytes += static_cast<char>(b);
    }
    Bstr converted(ZQMultiByteToBSTR(0, bytes.data(), static_cast<int>(bytes.size())));
    return std::u16string(converted.view());
  }
  // The instruction bytes of the commands sent since `from`.
  std::string instructions(std::size_t from = 0) {
    std::string out;
    const auto all = card_.commands();
    for (std::size_t i = from; i < all.size(); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X ", all[i].size() > 1 ? all[i][1] : 0);
      out += b;
    }
    return out;
  }
  std::size_t sentCount() { return card_.commands().size(); }
  // Answers the TAC command with `answer` instead of the card.
  void answerTacWith(Bytes answer) {
    card_.setHandler([h = model_.handler(), answer](const Bytes& c) {
      return c.size() > 1 && c[1] == 0xE2 ? answer : h(c);
    });
  }

  WebAtmCard model_{kPin};
  VirtualCard card_;
  Bytes nextSerial_ = model_.serial();
  ScriptedPrompts prompts_;
  ole::ServerModule module_;
  WebAtmObject* object_ = nullptr;
};

// Each method on screen: the card pulled out and put back (not for the
// inquiry), VERIFY, then the TAC over the fields joined by the method's rule.
TEST_F(TacTransactions, EachMethodGetsTheCardsTacOverItsFields) {
  openGateAndConnect();
  Txn t;
  const struct {
    const char* method;
    std::function<INT()> call;
    std::string data;
    const char* commands;
  } cases[] = {
      {"inquiry", [&] { return inquiry(t); }, t.pcode + t.checkId + t.account, "A4 20 E2 "},
      {"transfer", [&] { return transfer(t); },
       t.pcode + amount14(t.amount) + t.deviceId + t.checkId + t.time + t.inAccount + t.outAccount,
       "A4 B0 A4 B0 20 E2 "},
      {"tax", [&] { return payTax(t); },
       t.pcode + amount14(t.amount) + t.deviceId + t.checkId + t.time + t.taxType + t.account + t.writeOff,
       "A4 B0 A4 B0 20 E2 "},
      {"fee", [&] { return payFee(t); },
       t.pcode + amount14(t.amount) + t.deviceId + t.checkId + t.time + t.outAccount, "A4 B0 A4 B0 20 E2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    prompts_.shown.clear();
    const std::size_t before = sentCount();
    ASSERT_EQ(c.call(), 0);
    EXPECT_EQ(instructions(before), c.commands);
    EXPECT_EQ(hex(model_.lastTacData()), hex(Bytes(c.data.begin(), c.data.end())));
    EXPECT_EQ(tsac(), hex(expectedTac(c.data)));
    EXPECT_EQ(tsn(), expectedTsn(c.data));
    const std::string digits = model_.lastTsn();
    EXPECT_EQ(tsn().substr(0, 10), std::u16string(digits.begin(), digits.end()));
    const std::vector<std::string> reinsert = {"reinsert 60 0x20000"};
    EXPECT_EQ(prompts_.shown, std::string(c.method) == "inquiry" ? std::vector<std::string>{} : reinsert);
  }
  EXPECT_EQ(prompts_.ends, 4);  // every way out ends the keypad window
  // The log has the steps, with the VERIFY's data masked.
  const std::string log = logs();
  EXPECT_NE(log.find("composeData len(28) 2561CHK000000001ACC000000002"), std::string::npos);
  EXPECT_NE(log.find("Card SN2"), std::string::npos);
  EXPECT_NE(log.find("SEND 13 0020001008****************"), std::string::npos);
}

TEST_F(TacTransactions, AmountsAreTwelveCharactersThenTwoZeros) {
  openGateAndConnect();
  Txn t;
  t.pin = "";  // the keypad path: no card swap needed
  for (const std::string amount : {"123456789012", "7"}) {
    t.amount = amount;
    ASSERT_EQ(payFee(t), 0) << amount;
    const std::string data = t.pcode + amount14(amount) + t.deviceId + t.checkId + t.time + t.outAccount;
    EXPECT_EQ(hex(model_.lastTacData()), hex(Bytes(data.begin(), data.end())));
  }
  EXPECT_EQ(amount14("7"), "00000000000700");
}

// Another card put in while the prompt runs: 3002, no TAC, and none of the
// last transaction's either.
TEST_F(TacTransactions, AnotherCardAfterTheReinsertIsRefused) {
  openGateAndConnect();
  Txn t;
  ASSERT_EQ(inquiry(t), 0);
  ASSERT_FALSE(tsac().empty());
  nextSerial_ = kOtherSerial;
  const std::size_t before = sentCount();
  EXPECT_EQ(transfer(t), 3002);
  EXPECT_EQ(instructions(before), "A4 B0 A4 B0 ");
  EXPECT_EQ(tsac(), "");
  ole::LONG last = 0;
  object_->GetErrorCode(&last);
  EXPECT_EQ(last, 3002);
}

// A card that was taken out and put back, or reset by another program, has
// lost its selected application and its verified PIN, as a card does: the
// next command of any method is preceded by a SELECT of the application.
// Each row follows the one before on the same object and card.
TEST_F(TacTransactions, EveryPathSelectsTheApplicationAgainAfterAReset) {
  openGateAndConnect();
  const Txn t;
  // Another program resets the card (as a shared connection may): the
  // service then refuses this object's next command until it reconnects.
  auto resetByAnotherProgram = [] {
    pcsc::ContextHandle context = 0;
    ASSERT_EQ(pcsc::establishContext(&context), pcsc::kSuccess);
    pcsc::CardHandle other = 0;
    std::uint32_t protocol = 0;
    ASSERT_EQ(pcsc::connect(context, kReader, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1,
                            &other, &protocol),
              pcsc::kSuccess);
    EXPECT_EQ(pcsc::disconnect(other, pcsc::kResetCard), pcsc::kSuccess);
    pcsc::releaseContext(context);
  };
  auto getSn = [this] {
    Bstr out;
    object_->GetSN(out.out());
    EXPECT_EQ(out.utf8(), hex(model_.serial()));
    return lastError();
  };
  const struct {
    const char* what;
    std::function<void()> before;  // what happens to the card first
    std::function<INT()> call;
    const char* commands;
    std::string tacData;  // the data of the TAC it gets, if any
  } cases[] = {
      // The prompt inside the method pulls the card and puts it back.
      {"transfer", [] {}, [&] { return transfer(t); }, "A4 B0 A4 B0 20 E2 ",
       t.pcode + amount14(t.amount) + t.deviceId + t.checkId + t.time + t.inAccount + t.outAccount},
      {"tax", [] {}, [&] { return payTax(t); }, "A4 B0 A4 B0 20 E2 ",
       t.pcode + amount14(t.amount) + t.deviceId + t.checkId + t.time + t.taxType + t.account + t.writeOff},
      {"fee", [] {}, [&] { return payFee(t); }, "A4 B0 A4 B0 20 E2 ",
       t.pcode + amount14(t.amount) + t.deviceId + t.checkId + t.time + t.outAccount},
      {"GenerateTAC 0x10000", [] {},
       [&] { return generate(kPin, 2561, "p:2561;amt:1;a:T;b:C;c:D;d:E", "", 0x10000); },
       "A4 B0 A4 B0 20 E2 ", "2561" "00000000000100" "TCDE"},
      // Pulled out and put back between two calls.
      {"VerifyPIN", [&] { prompts_.pullAndPutBack(); },
       [&] {
         ole::LONG rc = -1;
         object_->VerifyPIN(B(kReader).get(), B("").get(), B(kPin).get(), 0, 0, &rc);
         return static_cast<INT>(rc);
       },
       "A4 20 ", ""},
      // Reset by another program between two calls: the SELECT the read
      // starts with is refused before it reaches the card, and sent again.
      {"GetSN", resetByAnotherProgram, getSn, "A4 B0 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const std::size_t before = sentCount();
    prompts_.shown.clear();
    ASSERT_EQ(c.call(), 0);
    EXPECT_EQ(instructions(before), c.commands);
    if (!c.tacData.empty()) {
      EXPECT_EQ(hex(model_.lastTacData()), hex(Bytes(c.tacData.begin(), c.tacData.end())));
      EXPECT_EQ(tsac(), hex(expectedTac(c.tacData)));
      EXPECT_EQ(prompts_.shown.size(), 1u);  // the card went out and came back once
    }
  }
}

// The status word of a read or of a serial check is the one the card gave
// to that command, mapped by the command's table: never the word of the
// command before.
TEST_F(TacTransactions, ReadsAndSerialChecksMapTheirOwnStatusWord) {
  openGateAndConnect();
  auto read = [this](auto method) {
    return [this, method] {
      Bstr out;
      (object_->*method)(out.out());
      return lastError();
    };
  };
  const struct {
    const char* what;
    unsigned char ins;
    std::uint16_t sw;
    std::function<INT()> call;
    INT result;
  } cases[] = {
      {"GetSN", 0xB0, 0x6E00, read(&WebAtmObject::GetSN), 5005},
      {"GenRandom", 0x86, 0x6D00, read(&WebAtmObject::GenRandom), 5005},
      {"GetAccount", 0xB2, 0x6610, [this] {
         Bstr out;
         object_->GetAccount(1, out.out());
         return lastError();
       }, 5005},
      {"transfer, first serial", 0xB0, 0x6620, [this] { return transfer(Txn{}); }, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card_.setHandler([h = model_.handler(), ins = c.ins, sw = c.sw](const Bytes& cmd) {
      if (cmd.size() > 1 && cmd[1] == ins) return Bytes{static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)};
      return h(cmd);
    });
    EXPECT_EQ(c.call(), c.result);
  }
  card_.setHandler(model_.handler());
}

TEST_F(TacTransactions, ReinsertCancelledOrTimedOutEndsTheTransaction) {
  openGateAndConnect();
  for (int result : {5070, 5073}) {
    prompts_.reinsertResult = result;
    const std::size_t before = sentCount();
    EXPECT_EQ(payTax(Txn{}), result);
    EXPECT_EQ(instructions(before), "A4 B0 ");
  }
}

// An empty PIN: the reader's keypad supplies it with the TAC command. No
// VERIFY, no serial check, the keypad window with the method's title.
TEST_F(TacTransactions, KeypadPathSendsTheTacWithoutVerify) {
  openGateAndConnect();
  Txn t;
  t.pin = "";
  const std::size_t before = sentCount();
  ASSERT_EQ(transfer(t), 0);
  EXPECT_EQ(instructions(before), "A4 E2 ");
  EXPECT_EQ(prompts_.shown, std::vector<std::string>{"keypad window"});
  EXPECT_EQ(prompts_.title, u"轉帳確認 Transfer Verification");
  EXPECT_EQ(prompts_.ends, 1);
  const std::string data =
      t.pcode + amount14(t.amount) + t.deviceId + t.checkId + t.time + t.inAccount + t.outAccount;
  EXPECT_EQ(tsac(), hex(expectedTac(data)));
}

// The keypad choice lasts between calls: a transaction without a PIN makes
// it, one with a PIN or the reader policy undoes it, and GenerateTAC and
// GetTAC follow it without changing it. Under it GenerateTAC shows the
// keypad prompt (whatever bPIN holds) and neither asks for nor verifies a
// PIN; GetTAC shows nothing and sends no VERIFY. Each row follows the one
// before on the same object and card.
TEST_F(TacTransactions, KeypadChoiceLastsUntilATransactionWithAPin) {
  openGateAndConnect();
  prompts_.pinTyped = kPin;
  Txn keypad;
  keypad.pin = "";
  auto getTac = [this](const char* data, int flags) {
    Bstr out;
    object_->GetTAC(B(data).get(), flags, out.out());
    return lastError();
  };
  const std::string fee = "p:2561;amt:1;a:T;b:C;c:D;d:E";
  const std::string feeData = "2561" "00000000000100" "TCDE";
  const struct {
    const char* what;
    std::function<INT()> call;
    const char* commands;
    std::vector<std::string> shown;
    std::u16string title;  // of the window or prompt shown
    std::string tacData;   // the TAC command's data, where the row checks it
  } steps[] = {
      {"transfer without a PIN", [&] { return transfer(keypad); }, "A4 E2 ", {"keypad window"},
       u"轉帳確認 Transfer Verification", ""},
      {"GenerateTAC 2561 without a PIN, 0x8000000", [&] { return generate("", 2561, fee, "", 0x8000000); },
       "A4 B0 A4 B0 E2 ", {"keypad prompt"}, u"轉帳確認", feeData},
      {"GenerateTAC 2521 with a PIN: the keypad all the same",
       [&] { return generate(kPin, 2521, "a:2521;b:100;c:12345678;d:x;e:y;f:z;g:w"); }, "A4 B0 A4 B0 E2 ",
       {"keypad prompt"}, u"繳費稅確認", ""},
      {"GetTAC over hex data", [&] { return getTac("A1B2C300", 0x1000000); }, "A4 E2 ", {}, u"", "\xA1\xB2\xC3"},
      {"inquiry with a PIN", [&] { return inquiry(Txn{}); }, "A4 20 E2 ", {}, u"", ""},
      {"GenerateTAC with a PIN verifies it", [&] { return generate(kPin, 2561, fee); },
       "A4 B0 A4 B0 20 E2 ", {}, u"", feeData},
      {"GetTAC asks for the PIN", [&] { return getTac("A1B2C300", 0x1000000); }, "A4 20 E2 ", {"pin pad"}, u"", ""},
      {"fee payment without a PIN", [&] { return payFee(keypad); }, "A4 E2 ", {"keypad window"},
       u"全國繳費稅確認 Payment Verification", ""},
      {"the reader policy: a list that names no reader", [&] {
         INT rc = -1;
         object_->DetectAdvReader(B(kReader).get(), B("").get(), 0, 0, &rc);
         return rc;
       }, "", {}, u"", ""},
      {"GenerateTAC without a PIN: the PIN pad", [&] { return generate("", 2561, fee); },
       "A4 B0 A4 B0 20 E2 ", {"pin pad countdown"}, u"", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    prompts_.shown.clear();
    prompts_.title.clear();
    const std::size_t before = sentCount();
    ASSERT_EQ(s.call(), 0);
    EXPECT_EQ(instructions(before), s.commands);
    EXPECT_EQ(prompts_.shown, s.shown);
    EXPECT_EQ(prompts_.title, s.title);
    if (!s.tacData.empty()) {
      EXPECT_EQ(hex(model_.lastTacData()), hex(Bytes(s.tacData.begin(), s.tacData.end())));
    }
  }
}

// Field rules are checked before any card command.
TEST_F(TacTransactions, FieldRulesRefuseBeforeAnyCommand) {
  openGateAndConnect();
  auto with = [](std::function<void(Txn&)> change) {
    Txn t;
    change(t);
    return t;
  };
  const struct {
    const char* what;
    std::function<INT()> call;
  } cases[] = {
      {"check id and account of 23", [&] { return inquiry(with([](Txn& t) { t.account.pop_back(); })); }},
      {"check id and account of 25", [&] { return inquiry(with([](Txn& t) { t.account += "9"; })); }},
      {"inquiry over 31", [&] { return inquiry(with([](Txn& t) { t.pcode = "25000000"; })); }},
      {"inquiry without PCode", [&] { return inquiry(with([](Txn& t) { t.pcode.clear(); })); }},
      {"transfer without bInBankNo", [&] { return transfer(with([](Txn& t) { t.inBank.clear(); })); }},
      {"transfer without bOutBankNo", [&] { return transfer(with([](Txn& t) { t.outBank.clear(); })); }},
      {"amount of 13", [&] { return transfer(with([](Txn& t) { t.amount = "1234567890123"; })); }},
      {"tax over 127", [&] { return payTax(with([](Txn& t) { t.writeOff = std::string(90, '9'); })); }},
      {"fee without account", [&] { return payFee(with([](Txn& t) { t.outAccount.clear(); })); }},
  };
  const std::size_t before = sentCount();
  for (const auto& c : cases) EXPECT_EQ(c.call(), 5005) << c.what;
  EXPECT_EQ(sentCount(), before);
  // The PIN's length is checked after the application is selected.
  EXPECT_EQ(inquiry(with([](Txn& t) { t.pin = "12345"; })), 5909);
  EXPECT_EQ(instructions(before), "A4 ");
}

// The answer must hold the TSN and the 8 TAC bytes (19 bytes): a shorter one
// is a failure and the last TAC stays.
TEST_F(TacTransactions, ShortTacAnswerIsAFailure) {
  openGateAndConnect();
  Txn t;
  t.pin = "";
  for (std::size_t length : {0u, 11u, 18u}) {
    card_.setHandler(model_.handler());
    ASSERT_EQ(inquiry(t), 0);
    ASSERT_FALSE(tsac().empty());
    Bytes answer(length, '5');
    answer.push_back(0x90);
    answer.push_back(0x00);
    answerTacWith(answer);
    EXPECT_EQ(inquiry(t), 5001) << length;
    EXPECT_EQ(tsac(), "") << "the last transaction's TAC";
    EXPECT_EQ(tsn(), u"");
  }
}

// A transaction that fails, however it fails, leaves no TAC or TSN of the
// one before: a page that ignores the result has nothing stale to send.
TEST_F(TacTransactions, AFailedTransactionLeavesNoTacOfTheLastOne) {
  openGateAndConnect();
  Txn t;
  t.pin = "";
  const std::string genTac = "pcode:2500;id:CHK000000001;acct:ACC000000002";
  const struct {
    const char* what;
    Bytes tacAnswer;  // empty: the card's own answer
    std::function<INT()> call;
    INT result;
  } cases[] = {
      {"inquiry, 6E00", {0x6E, 0x00}, [&] { return inquiry(t); }, 3005},
      {"GenerateTAC, 6E00", {0x6E, 0x00}, [&] { return generate(kPin, 2500, genTac); }, 3005},
      {"GenerateTAC, an answer without a status word", {0x42}, [&] { return generate(kPin, 2500, genTac); }, 0},
      {"GenerateTAC, an unsupported PCode", {}, [&] { return generate(kPin, 2525, genTac); }, 5004},
      {"payment, a missing field", {}, [&] { Txn m = t; m.amount = ""; return payFee(m); }, 5005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card_.setHandler(model_.handler());
    ASSERT_EQ(generate(kPin, 2500, genTac), 0);
    ASSERT_FALSE(tsac().empty());
    ASSERT_FALSE(tsn().empty());
    if (!c.tacAnswer.empty()) answerTacWith(c.tacAnswer);
    const INT rc = c.call();
    if (c.result != 0) {
      EXPECT_EQ(rc, c.result);
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(tsac(), "");
    EXPECT_EQ(tsn(), u"");
  }
}

TEST_F(TacTransactions, TacStatusWords) {
  openGateAndConnect();
  Txn t;
  t.pin = "";
  const struct {
    std::uint16_t sw;
    INT inquiry;
    INT fee;  // the fee payment has no 6E00 row
  } cases[] = {{0x6608, 30, 30}, {0x6620, 31, 31}, {0x69F0, 5070, 5070}, {0x6E00, 3005, 5001}, {0x6A80, 5001, 5001}};
  for (const auto& c : cases) {
    answerTacWith({static_cast<unsigned char>(c.sw >> 8), static_cast<unsigned char>(c.sw)});
    EXPECT_EQ(inquiry(t), c.inquiry) << std::hex << c.sw;
    EXPECT_EQ(payFee(t), c.fee) << std::hex << c.sw;
  }
}

// Every supported group, the examples first: the TAC over the data the
// test joins from the values by the group's rule.
TEST_F(TacTransactions, GenerateTacForEveryGroup) {
  openGateAndConnect();
  const struct {
    int pcode;
    const char* genTac;
    std::string data;
    int flags;
  } cases[] = {
      {2521, "a:2521;b:100;c:12345678;d:x;e:y;f:z;g:w", "2521" "00000000010000" "12345678xyzw", 0},
      // Second and third values of 12 characters; two ':' keep the rest.
      {2500, "pcode:2500;id:AB:CDEFGHIJK;acct:ACC000000002", "2500AB:CDEFGHIJKACC000000002", 0},
      {2522, "p:2522;a:9;b:LONGER_8;c:1;d:2;e:3;f:4;", "2522" "00000000000900" "LONGER_81234", 0},
      {2523, "p:2523;a:1;b:12345678;c:1;d:2;e:3;f:4", "2523" "00000000000100" "123456781234", 0},
      {2524, "p:2524;a:1;b:12345678;c:1;d:2;e:3;f:4", "2524" "00000000000100" "123456781234", 0},
      {2531, "p:2531;amt:5;a:T1;b:C1;c:20261212;d:X;e:Y;f:Z", "2531" "00000000000500" "T1C120261212XYZ", 0},
      {2532, "p:2532;amt:5;a:T1;b:C1;c:20261212;d:X;e:Y;f:Z", "2532" "00000000000500" "T1C120261212XYZ", 0},
      {2568, "p:2568;amt:5;a:T1;b:C1;c:20261212;d:X;e:Y;f:Z", "2568" "00000000000500" "T1C120261212XYZ", 0},
      {2561, "p:2561;amt:123456789012;a:T;b:C;c:D;d:E", "2561" "12345678901200" "TCDE", 0},
      {2562, "p:2562;amt:1;a:T;b:C;c:D;d:E", "2562" "00000000000100" "TCDE", 0},
      {2563, "p:2563;amt:1;a:T;b:C;c:D;d:E", "2563" "00000000000100" "TCDE", 0x8030000},
      {2564, "p:2564;amt:1;a:T;b:C;c:D;d:E", "2564" "00000000000100" "TCDE", 0x30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcode);
    prompts_.shown.clear();
    const std::size_t before = sentCount();
    ASSERT_EQ(generate(kPin, c.pcode, c.genTac, "", c.flags), 0);
    EXPECT_EQ(hex(model_.lastTacData()), hex(Bytes(c.data.begin(), c.data.end())));
    EXPECT_EQ(tsac(), hex(expectedTac(c.data)));
    EXPECT_EQ(tsn(), expectedTsn(c.data));
    // Select, first serial, (re-opened) select, second serial, VERIFY, TAC.
    EXPECT_EQ(instructions(before), "A4 B0 A4 B0 20 E2 ");
    const bool prompt = c.flags == 0x30000;
    EXPECT_EQ(prompts_.shown, prompt ? std::vector<std::string>{"reinsert 60 0x30000"} : std::vector<std::string>{});
  }
  EXPECT_EQ(prompts_.ends, 0);  // GenerateTAC leaves the keypad window alone
}

// What the reference says of each GenerateTAC group: its values are the
// keys of the Do...TAC method it names, in their order, so the same fields
// give the card the same TAC data either way, and that method takes the
// group's PCodes as bPCode.
TEST_F(TacTransactions, EachGroupsValuesAreTheKeysOfTheMethodTheReferenceNames) {
  openGateAndConnect();
  Txn t;
  t.deviceId = "DEV00001";  // the 2521 group's value 2: at least 8 characters
  const std::map<std::string, std::function<INT(const Txn&)>> methods = {
      {"DoInquiryTAC", [this](const Txn& x) { return inquiry(x); }},
      {"DoTransferTAC", [this](const Txn& x) { return transfer(x); }},
      {"DoPayTaxTAC", [this](const Txn& x) { return payTax(x); }},
      {"DoPayFeeTAC", [this](const Txn& x) { return payFee(x); }},
  };
  std::size_t groups = 0;
  for (const auto& note : component::reference::kTacGroupNotes) {
    const TacMethod& m = *note.sameData;
    for (const TacGroup& g : kTacGroups) {
      if (g.codes[0] != note.pcode) continue;
      ++groups;
      for (const int pcode : g.codes) {
        if (pcode == 0) continue;
        SCOPED_TRACE(std::string(m.name) + " " + std::to_string(pcode));
        t.pcode = std::to_string(pcode);
        const std::map<std::string, std::string> fields = {
            {"bPCode", t.pcode},           {"bAmount", t.amount},           {"bTermainalDeviceID", t.deviceId},
            {"bTermainalDeviceCheckID", t.checkId}, {"bServerDataTime", t.time}, {"bInAccountNo", t.inAccount},
            {"bOutAccountNo", t.outAccount}, {"bTaxType", t.taxType},      {"bAccountNo", t.account},
            {"bWriteOffAccountNo", t.writeOff},
        };
        std::string genTac;
        for (std::size_t i = 0; i < std::size(m.keys) && m.keys[i] != nullptr; ++i) {
          genTac += std::string(m.keys[i]) + ":" + fields.at(m.keys[i]) + ";";
        }
        ASSERT_EQ(generate(kPin, pcode, genTac), 0) << genTac;
        const Bytes generated = model_.lastTacData();
        ASSERT_EQ(methods.at(m.name)(t), 0);
        EXPECT_EQ(hex(model_.lastTacData()), hex(generated));
      }
    }
  }
  EXPECT_EQ(groups, std::size(kTacGroups));
}

TEST_F(TacTransactions, GenerateTacRefusals) {
  openGateAndConnect();
  const struct {
    int pcode;
    const char* genTac;
    INT result;
  } cases[] = {
      {2525, "a:2525;b:1;c:2", 5004},  // not a supported PCode
      {0, "a:1", 5004},
      {2500, "", 5005},
      // One value fewer than the group reads.
      {2500, "a:2500;b:CHK000000001", 5005},
      {2521, "p:2521;a:1;b:12345678;c:1;d:2;e:3", 5005},
      {2531, "p:2531;a:1;b:T;c:C;d:D;e:X;f:Y", 5005},
      {2561, "p:2561;a:1;b:T;c:C;d:D;;;", 5005},
      // The 2561 group checks its rule before any command.
      {2561, "p:2561;a:1234567890123;b:T;c:C;d:D;e:E", 5005},
  };
  const std::size_t before = sentCount();
  for (const auto& c : cases) EXPECT_EQ(generate(kPin, c.pcode, c.genTac), c.result) << c.genTac;
  EXPECT_EQ(sentCount(), before);
  // The other groups check after selecting the application (and 2531 after
  // its first serial); nothing past that.
  EXPECT_EQ(generate(kPin, 2500, "a:2500;b:CHK00000001;c:ACC000000002"), 5005);
  EXPECT_EQ(generate(kPin, 2521, "p:2521;a:1;b:1234567;c:1;d:2;e:3;f:4"), 5005);
  EXPECT_EQ(generate(kPin, 2522, "p:2522;a:1234567890123;b:12345678;c:1;d:2;e:3;f:4"), 5005);
  EXPECT_EQ(generate(kPin, 2531, "p:2531;a:1234567890123;b:T;c:C;d:D;e:X;f:Y;g:Z"), 5005);
  // TAC data over the command's 250 bytes.
  EXPECT_EQ(generate(kPin, 2500, "a:" + std::string(227, '9') + ";b:CHK000000001;c:ACC000000002"), 5005);
  EXPECT_EQ(generate(kPin, 2500, "a:" + std::string(226, '9') + ";b:CHK000000001;c:ACC000000002"), 0);
  EXPECT_EQ(model_.lastTacData().size(), 250u);
  EXPECT_EQ(instructions(before), "A4 A4 A4 A4 B0 A4 A4 B0 A4 B0 20 E2 ");
}

// The confirmation shows the lines (each cut before a second ':') while the
// card is pulled out and put back; cancel and time-out end without a TAC.
TEST_F(TacTransactions, GenerateTacConfirmation) {
  openGateAndConnect();
  const std::string genTac = "p:2561;amt:100;a:T;b:C;c:D;d:E";
  ASSERT_EQ(generate(kPin, 2561, genTac, "Amount: 100;Time:12:30:00;"), 0);
  EXPECT_EQ(prompts_.message, u"Amount: 100\nTime:12\n");
  EXPECT_EQ(prompts_.shown, std::vector<std::string>{std::string("confirm ") + kReader});
  EXPECT_EQ(tsac(), hex(expectedTac("2561" "00000000010000" "TCDE")));

  for (int result : {5070, 5073}) {
    prompts_.confirmResult = result;
    const std::size_t before = sentCount();
    EXPECT_EQ(generate(kPin, 2500, "a:2500;b:CHK000000001;c:ACC000000002", "Balance"), result);
    EXPECT_EQ(instructions(before), "A4 B0 ");
  }

  // Another card put in during the confirmation: 3002 and no TAC.
  prompts_.confirmResult = 0;
  nextSerial_ = kOtherSerial;
  const std::size_t before = sentCount();
  EXPECT_EQ(generate(kPin, 2531, "p:2531;amt:5;a:T1;b:C1;c:20261212;d:X;e:Y;f:Z", "Pay"), 3002);
  EXPECT_EQ(instructions(before), "A4 B0 A4 B0 ");
}

// The PIN: given, typed on the pad with its countdown, or refused by its
// length (32) and digits (33) without a VERIFY.
TEST_F(TacTransactions, GenerateTacPin) {
  openGateAndConnect();
  const std::string genTac = "p:2562;amt:1;a:T;b:C;c:D;d:E";
  prompts_.pinTyped = kPin;
  ASSERT_EQ(generate("", 2562, genTac), 0);
  EXPECT_EQ(prompts_.shown, std::vector<std::string>{"pin pad countdown"});
  prompts_.pinResult = 5073;
  EXPECT_EQ(generate("", 2562, genTac), 5073);
  const struct {
    const char* pin;
    INT result;
  } cases[] = {{"12345", 32}, {"1234567890123", 32}, {"12345a", 33}, {"000000", 30}};
  for (const auto& c : cases) {
    const std::size_t before = sentCount();
    EXPECT_EQ(generate(c.pin, 2562, genTac), c.result) << c.pin;
    EXPECT_EQ(instructions(before), c.result == 30 ? "A4 B0 A4 B0 20 " : "A4 B0 A4 B0 ") << c.pin;
  }
}

// GetTAC sends the page's data (hex-decoded with 0x1000000, one trailing
// zero byte dropped) and returns the whole answer; nothing is kept.
TEST_F(TacTransactions, GetTacReturnsTheWholeAnswer) {
  openGateAndConnect();
  prompts_.pinTyped = kPin;
  Bstr out;
  object_->GetTAC(B("3132330000").get(), 0x1000000, out.out());
  ole::LONG last = -1;
  object_->GetErrorCode(&last);
  ASSERT_EQ(last, 0);
  const std::string data("123\0", 4);
  EXPECT_EQ(hex(model_.lastTacData()), "31323300");
  const std::string digits = model_.lastTsn();
  EXPECT_EQ(out.utf8(), "00" + hex(Bytes(digits.begin(), digits.end())) + hex(expectedTac(data)));
  EXPECT_EQ(prompts_.shown, std::vector<std::string>{"pin pad"});
  EXPECT_EQ(tsac(), "");

  object_->GetTAC(B("plain text").get(), 0, out.out());
  EXPECT_EQ(hex(model_.lastTacData()), hex(Bytes{'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'}));
  const std::size_t before = sentCount();
  object_->GetTAC(B("31G2").get(), 0x1000000, out.out());
  object_->GetErrorCode(&last);
  EXPECT_EQ(last, 5009);
  EXPECT_EQ(instructions(before), "A4 ");
}

// The page's texts reach the card and the reader match as Big5 bytes: a
// Big5 fragment of the advanced list marks a reader named in Chinese as a
// keypad reader (so no PIN pad), and GetTAC's raw data goes out in Big5.
// No reader of that name is attached, so the list's exemption check, which
// asks PC/SC for the listed reader's card, ends the method with 12 after
// the reader was marked.
TEST_F(TacTransactions, TextArgumentsAreBig5) {
  openGateAndConnect();
  const std::string fragment = "\xC5\xAA\xA5\x64\xBE\xF7";  // 讀卡機
  const std::string list =
      pcscrun::encryptAdvancedList(fragment, "6E44192A-7B51-07FF-0B98-EDA9690F4994", "BrixWebATM");
  INT rc = -1;
  object_->DetectAdvReader(B("讀卡機 Virtual PCD").get(), B(list).get(), 0, 0, &rc);
  ASSERT_EQ(rc, 12);
  Bstr out;
  object_->GetTAC(B("王大明").get(), 0, out.out());
  ole::LONG last = -1;
  object_->GetErrorCode(&last);
  ASSERT_EQ(last, 0);
  EXPECT_TRUE(prompts_.shown.empty());
  EXPECT_EQ(hex(model_.lastTacData()), "A4FDA46AA9FA");
  const std::string data("\xA4\xFD\xA4\x6A\xA9\xFA");
  const std::string digits = model_.lastTsn();
  EXPECT_EQ(out.utf8(), "00" + hex(Bytes(digits.begin(), digits.end())) + hex(expectedTac(data)));
}

TEST_F(TacTransactions, GateAndConnectionComeFirst) {
  Txn t;
  const std::size_t before = sentCount();
  EXPECT_EQ(inquiry(t), 5908);
  EXPECT_EQ(generate(kPin, 2500, "a:2500;b:CHK000000001;c:ACC000000002"), 5908);
  EXPECT_EQ(sentCount(), before);
  Bstr challenge;
  object_->GetServerAuth(challenge.out());
  INT rc = -1;
  object_->VerifyServerResponse(B(webatmtest::gateAnswer(challenge.utf8())).get(), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(transfer(t), 13);
  EXPECT_EQ(generate(kPin, 2525, "a:1"), 13);
  EXPECT_EQ(prompts_.ends, 2);
}

}  // namespace
}  // namespace brix::webatm
