// What pages may do with the person's chip card, on the class itself with
// the card model (which counts PIN tries as a card does) in vpcd's reader
// beside a private pcscd. Each object serves one page's site, named around
// its calls as the service names it. The PIN pad is a scripted stand-in
// that either is not shown (5001, as without a display) or gets the PIN the
// person types. The card clock, by which a page's hold on the card ages,
// stands still until a test moves it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/CallingPage.h"
#include "platform/core/Folders.h"
#include "platform/core/GateAnswerLimit.h"
#include "platform/ole/Bstr.h"
#include "support/ZQLog.h"
#include "tests/integration/pcsc/AdvancedList.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/integration/webatm/WebAtmRun.h"
#include "tests/testkit/HeldClock.h"
#include "tests/testkit/WaitFor.h"
#include "tests/tools/pcsc/WebAtmCard.h"
#include "webatm_component/WebAtmObject.h"

namespace brix::webatm {
namespace {

using brix::test::Bytes;
using brix::test::VirtualCard;
using brix::test::WebAtmCard;
using ole::Bstr;
using ole::INT;
using ole::LONG;

constexpr char kReader[] = "Virtual PCD 00 00";
constexpr char kOtherReader[] = "Virtual PCD 00 01";
constexpr char kPin[] = "739154";
constexpr char kWrongPin[] = "999999";
constexpr char kClock[] = "card-clock";
constexpr int kNotShown = 5001;  // the pad without a display

Bstr B(const std::string& s) { return Bstr::fromUtf8(s); }

// The PIN pad: not shown, or answered with the PIN the person types. While
// it is up, `whileShown` runs (on the calling thread).
class ScriptedPad final : public TransactionPrompts {
 public:
  int shown = 0;
  int result = kNotShown;
  std::string typed;
  std::function<void()> whileShown;

  int askPin(bool, std::string& pin) override {
    ++shown;
    if (whileShown) whileShown();
    pin = typed;
    return result;
  }
  int removeAndInsert(const char*, std::uint32_t, std::uint32_t) override { return 0; }
  void startKeypadWindow(const std::u16string&) override {}
  void endKeypadWindow() override {}
  int confirmTransaction(const char*, const std::u16string&) override { return 0; }
  void keypadPrompt(const std::u16string&) override {}
};

// One page's object: every call made for its site ("" for no page).
class Page {
 public:
  Page(ole::ServerModule& module, std::string site) : site_(std::move(site)) {
    object_ = new WebAtmObject(module);
    object_->AddRef();
    object_->setTransactionPrompts(pad);
  }
  ~Page() { object_->Release(); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  template <typename F>
  auto as(F f) {
    if (site_.empty()) return f(*object_);
    const CallingPage page(site_.c_str(), site_.c_str());
    return f(*object_);
  }
  void openGate() {
    Bstr challenge;
    as([&](WebAtmObject& o) { return o.GetServerAuth(challenge.out()); });
    INT rc = -1;
    as([&](WebAtmObject& o) { return o.VerifyServerResponse(B(webatmtest::gateAnswer(challenge.utf8())).get(), &rc); });
    ASSERT_EQ(rc, 0);
  }
  LONG connect() {
    LONG rc = -1;
    as([&](WebAtmObject& o) { return o.ConnectCard(B(reader).get(), &rc); });
    return rc;
  }
  LONG disconnect() {
    LONG rc = -1;
    as([&](WebAtmObject& o) { return o.DisconnectCard(&rc); });
    return rc;
  }
  LONG verifyPin(const std::string& pin) {
    LONG rc = -1;
    as([&](WebAtmObject& o) {
      return o.VerifyPIN(B(reader).get(), B(advancedList).get(), B(pin).get(), 0, 0, &rc);
    });
    return rc;
  }
  LONG changePin(const std::string& oldPin) {
    LONG rc = -1;
    as([&](WebAtmObject& o) { return o.ChangePIN(B(oldPin).get(), B("112233").get(), &rc); });
    return rc;
  }
  LONG inquiry(const std::string& pin) {
    INT rc = -1;
    as([&](WebAtmObject& o) {
      return o.DoInquiryTAC(B(pin).get(), B("CHK000000001").get(), B("ACC000000002").get(), B("2500").get(), &rc);
    });
    return rc;
  }
  LONG generate(const std::string& pin) {
    INT rc = -1;
    as([&](WebAtmObject& o) {
      return o.GenerateTAC(B(pin).get(), 2500, B("pcode:2500;id:CHK000000001;acct:ACC000000002").get(), B("").get(),
                           0, &rc);
    });
    return rc;
  }
  // A card step: the serial, and the status it left.
  LONG readSerial() {
    Bstr serial;
    as([&](WebAtmObject& o) { return o.GetSN(serial.out()); });
    LONG rc = -1;
    as([&](WebAtmObject& o) { return o.GetErrorCode(&rc); });
    return rc;
  }
  bool kept() const { return gateAnswerLimit().answeredRight(GateComponent::WebAtm, site_); }

  ScriptedPad pad;
  std::string reader = kReader;
  std::string advancedList;  // the bank's list of readers with a keypad

 private:
  std::string site_;
  WebAtmObject* object_ = nullptr;
};

// VERIFY commands that carried a PIN to `card`, so far.
std::size_t pinsSentTo(const VirtualCard& card) {
  std::size_t n = 0;
  for (const Bytes& c : card.commands()) n += c.size() > 4 && c[1] == 0x20 ? 1 : 0;
  return n;
}

// A second card, in the other reader.
struct OtherReaderCard {
  WebAtmCard model{kPin};
  VirtualCard card{VirtualCard::kReader1Port, "0000000000000002"};
  bool insert() {
    model.attach(card);
    return card.insert() && pcscrun::waitForCard(kOtherReader, true) && webatmtest::cardAnswers(kOtherReader);
  }
};

class PagesOnTheCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testkit::holdClock("BRIX_TEST_CARD_CLOCK", kClock));
    const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
    std::filesystem::create_directories(run + "/log");
    std::ofstream(folders::windowsDir() + "/BrixWebATM.ini")
        << "[BrixWebATM]\nLog File=" << run << "/log/BrixWebATM.log\nLog Level=5\n";
    ZQLogInit("BrixWebATM", "BrixWebATM.ini");
  }

  void SetUp() override {
    ASSERT_TRUE(setClock(0));
    model_.attach(card_);
    ASSERT_TRUE(card_.insert());
    ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
    ASSERT_TRUE(webatmtest::cardAnswers(kReader));
    hostGivesTheRightPin(kReader);
  }

  // The process remembers a refused PIN of a reader's card across tests:
  // the host's right PIN clears it, as the person's would.
  void hostGivesTheRightPin(const char* reader) {
    Page host(module_, "");
    host.reader = reader;
    host.openGate();
    ASSERT_EQ(host.connect(), 0);
    ASSERT_EQ(host.verifyPin(kPin), 0);
  }

  static bool setClock(std::int64_t ms) { return testkit::setHeldClock(testkit::heldClockFile(kClock), ms); }

  // A page of `site` with its gate open.
  std::unique_ptr<Page> page(const std::string& site) {
    auto p = std::make_unique<Page>(module_, site);
    p->openGate();
    return p;
  }

  std::size_t pinsSent() { return pinsSentTo(card_); }

  WebAtmCard model_{kPin};
  VirtualCard card_;
  ole::ServerModule module_;
};

// A site that is not kept gives wrong PINs through every method that takes
// one: the first costs the card a try, the rest are the person's to type
// (the pad, not shown here) and never reach the card; the bank, kept by its
// right PIN before, then gives its right PIN and the card takes it.
TEST_F(PagesOnTheCard, TenWrongPinsOfASiteNotKeptCostTheCardOneTry) {
  auto bank = page("https://bank.example");
  ASSERT_EQ(bank->connect(), 0);
  EXPECT_FALSE(bank->kept());
  ASSERT_EQ(bank->verifyPin(kPin), 0);
  EXPECT_TRUE(bank->kept()) << "the right PIN keeps the site";
  ASSERT_EQ(bank->disconnect(), 0);

  auto attacker = page("https://attacker.example");
  ASSERT_EQ(attacker->connect(), 0);
  const struct {
    const char* method;
    std::function<LONG()> call;
    LONG firstTry;  // what the one wrong PIN the card sees answers
  } methods[] = {
      {"VerifyPIN", [&] { return attacker->verifyPin(kWrongPin); }, 30},
      {"ChangePIN", [&] { return attacker->changePin(kWrongPin); }, 5001},
      {"DoInquiryTAC", [&] { return attacker->inquiry(kWrongPin); }, 30},
      {"GenerateTAC", [&] { return attacker->generate(kWrongPin); }, 30},
  };
  const std::size_t before = pinsSent();
  for (int i = 0; i < 10; ++i) {
    const auto& m = methods[i % std::size(methods)];
    SCOPED_TRACE(std::string(m.method) + " #" + std::to_string(i + 1));
    EXPECT_EQ(m.call(), i == 0 ? m.firstTry : kNotShown);
    EXPECT_GE(model_.triesLeft(), WebAtmCard::kTries - 1);
    EXPECT_EQ(attacker->pad.shown, i) << "every later PIN is asked of the person";
  }
  EXPECT_EQ(pinsSent(), before + 1);
  EXPECT_FALSE(attacker->kept());
  ASSERT_EQ(attacker->disconnect(), 0);

  ASSERT_EQ(bank->connect(), 0);
  EXPECT_EQ(bank->verifyPin(kPin), 0);
  EXPECT_EQ(bank->pad.shown, 0);
  EXPECT_EQ(model_.triesLeft(), WebAtmCard::kTries);
  EXPECT_TRUE(bank->kept());
}

// A page names the reader as one with a keypad (the list is the page's to
// make) and gives no PIN: on this reader, which has none, the keypad's
// block reaches the card as a wrong PIN. That costs the card the one try a
// page that is not kept may spend; its later calls ask the person in the PIN
// pad, and the keypad's block never reaches the card again.
TEST_F(PagesOnTheCard, AKeypadThatAPageNamesCostsTheCardOneTry) {
  auto attacker = page("https://keypad-claim.example");
  attacker->advancedList =
      pcscrun::encryptAdvancedList(kReader, "6E44192A-7B51-07FF-0B98-EDA9690F4994", "BrixWebATM");
  ASSERT_EQ(attacker->connect(), 0);
  const std::size_t before = pinsSent();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(attacker->verifyPin(""), i == 0 ? 30 : kNotShown);
    EXPECT_EQ(attacker->pad.shown, i) << "every later PIN is asked of the person";
  }
  EXPECT_EQ(pinsSent(), before + 1);
  EXPECT_EQ(model_.triesLeft(), WebAtmCard::kTries - 1);
  EXPECT_FALSE(attacker->kept());
}

// Once the card refused a PIN (here the host's, which spends what it
// likes), a page's PIN goes to the card only for a kept site while the card
// says it has more than one try left; otherwise the person types it, and
// the PIN typed is tried (the right one keeps the site, kept or not).
TEST_F(PagesOnTheCard, AfterARefusedPinOnlyAKeptSiteAboveTheLastTryIsSent) {
  auto kept = page("https://kept.example");
  ASSERT_EQ(kept->connect(), 0);
  ASSERT_EQ(kept->verifyPin(kPin), 0);
  ASSERT_TRUE(kept->kept());
  ASSERT_EQ(kept->disconnect(), 0);
  auto other = page("https://other.example");

  const struct {
    const char* what;
    bool keptSite;
    int hostWrongPins;
    bool triesAsIso;        // the card answers a wrong PIN 63 Cx, not 66 08
    bool cardTellsTries;    // the card answers a VERIFY without data
    const char* pagePin;
    const char* typed;      // "" the pad is not shown
    bool pagePinSent;
    LONG result;
    int triesAfter;
  } cases[] = {
      {"kept, 2 tries left: its wrong PIN goes", true, 1, false, true, kWrongPin, "", true, 30, 1},
      {"kept, 2 tries left, 63 Cx: its right PIN goes", true, 1, true, true, kPin, "", true, 0, 3},
      {"kept, the last try: not sent", true, 2, false, true, kWrongPin, "", false, kNotShown, 1},
      {"kept, the last try: the person's right PIN", true, 2, false, true, kWrongPin, kPin, false, 0, 3},
      {"kept, a card that tells no tries: not sent", true, 1, false, false, kPin, "", false, kNotShown, 2},
      {"not kept, 2 tries left: not sent", false, 1, false, true, kPin, "", false, kNotShown, 2},
      {"not kept, 63 Cx: not sent", false, 1, true, true, kPin, "", false, kNotShown, 2},
      {"not kept, the person's wrong PIN is tried", false, 1, false, true, kPin, kWrongPin, false, 30, 1},
      {"not kept, the person's right PIN", false, 1, false, true, kWrongPin, kPin, false, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_.setTriesLeft(WebAtmCard::kTries);
    model_.answerWrongWithTriesLeft(c.triesAsIso);
    card_.setHandler([h = model_.handler(), tells = c.cardTellsTries](const Bytes& cmd) {
      if (!tells && cmd.size() == 4 && cmd[1] == 0x20) return Bytes{0x6D, 0x00};
      return h(cmd);
    });
    {
      Page host(module_, "");
      host.openGate();
      ASSERT_EQ(host.connect(), 0);
      for (int i = 0; i < c.hostWrongPins; ++i) host.verifyPin(kWrongPin);
      ASSERT_EQ(model_.triesLeft(), WebAtmCard::kTries - c.hostWrongPins);
    }
    Page& p = c.keptSite ? *kept : *other;
    p.pad = ScriptedPad{};
    p.pad.typed = c.typed;
    p.pad.result = *c.typed != '\0' ? 0 : kNotShown;
    ASSERT_EQ(p.connect(), 0);
    const std::size_t before = pinsSent();
    EXPECT_EQ(p.verifyPin(c.pagePin), c.result);
    EXPECT_EQ(pinsSent() - before, (c.pagePinSent ? 1u : 0u) + (*c.typed != '\0' ? 1u : 0u));
    EXPECT_EQ(p.pad.shown, c.pagePinSent ? 0 : 1);
    EXPECT_EQ(model_.triesLeft(), c.triesAfter);
    ASSERT_EQ(p.disconnect(), 0);
  }
  EXPECT_TRUE(other->kept()) << "kept by the right PIN the person typed in its window";
  card_.setHandler(model_.handler());
}

// A site that is not kept holds the card against another site until it
// has made no card step for 30 s on the card clock; then that site's
// ConnectCard gets the card, and the holder's next card call hears that
// the card was taken away (17), the ones after it have no connection (13).
// A kept site's connection never gives way, and nor does one whose call
// still runs (its PIN pad is up), however long it has been.
TEST_F(PagesOnTheCard, AnIdleConnectionOfASiteNotKeptGivesWay) {
  auto holder = page("https://holder.example");
  auto bank = page("https://bank-two.example");
  ASSERT_EQ(holder->connect(), 0);
  EXPECT_EQ(bank->connect(), 3005);
  ASSERT_TRUE(setClock(20'000));
  ASSERT_EQ(holder->readSerial(), 0);  // a card step: the 30 s start again
  ASSERT_TRUE(setClock(49'999));
  EXPECT_EQ(bank->connect(), 3005);
  auto sameSite = page("https://holder.example");  // another session of the holder's site
  ASSERT_TRUE(setClock(50'000));
  EXPECT_EQ(sameSite->connect(), 3005) << "the holder's own site takes nothing from it";
  EXPECT_EQ(bank->connect(), 0);
  EXPECT_EQ(holder->readSerial(), 17);
  EXPECT_EQ(holder->readSerial(), 13);
  ASSERT_EQ(bank->disconnect(), 0);

  // A call in flight: the holder's VerifyPIN waits for the person on the
  // pad while the clock runs on and another site asks for the card.
  ASSERT_EQ(holder->connect(), 0);
  ASSERT_EQ(holder->verifyPin(kWrongPin), 30);  // from now on its PINs are the person's
  LONG whileShown = -1;
  holder->pad.whileShown = [&] {
    ASSERT_TRUE(setClock(200'000));
    std::thread([&] { whileShown = bank->connect(); }).join();
  };
  holder->pad.typed = kPin;
  holder->pad.result = 0;
  EXPECT_EQ(holder->verifyPin(kPin), 0);
  EXPECT_EQ(whileShown, 3005);
  holder->pad.whileShown = nullptr;
  EXPECT_TRUE(holder->kept()) << "the PIN typed in its window keeps it";

  // Kept now: an hour without a card step gives nothing to a site not kept.
  ASSERT_TRUE(setClock(200'000 + 3'600'000));
  EXPECT_EQ(bank->connect(), 3005);
  EXPECT_EQ(holder->readSerial(), 0);
}


// Pages side by side on two readers: each page's PIN goes to the card in
// the reader that page connected to, whichever page connected last.
TEST_F(PagesOnTheCard, EachPagesPinGoesToTheCardItConnectedTo) {
  OtherReaderCard otherCard;
  ASSERT_TRUE(otherCard.insert());
  ASSERT_NO_FATAL_FAILURE(hostGivesTheRightPin(kOtherReader));
  const std::size_t otherBefore = pinsSentTo(otherCard.card);
  auto first = page("https://first-reader.example");
  auto second = page("https://second-reader.example");
  second->reader = kOtherReader;
  ASSERT_EQ(first->connect(), 0);
  ASSERT_EQ(second->connect(), 0);
  const std::size_t before = pinsSent();
  EXPECT_EQ(first->verifyPin(kPin), 0);
  EXPECT_EQ(pinsSent() - before, 1u);
  EXPECT_EQ(pinsSentTo(otherCard.card) - otherBefore, 0u);
  EXPECT_EQ(second->verifyPin(kWrongPin), 30);
  EXPECT_EQ(pinsSent() - before, 1u);
  EXPECT_EQ(pinsSentTo(otherCard.card) - otherBefore, 1u);
  EXPECT_EQ(model_.triesLeft(), WebAtmCard::kTries);
  EXPECT_EQ(otherCard.model.triesLeft(), WebAtmCard::kTries - 1);
}

// The person typing on a reader's keypad holds nothing another page's PIN
// step needs. While the keypad reader's VERIFY waits for the person (held
// here), PIN steps of pages on the other reader are decided, sent and
// answered: another site's wrong PIN (its one try), its next PIN typed by
// the person on the pad, and another session of the typing person's own
// site. Each page's PIN goes to the card in the reader it connected to.
TEST_F(PagesOnTheCard, APersonTypingOnAKeypadHoldsNoOtherPagesPinStep) {
  OtherReaderCard otherCard;
  ASSERT_TRUE(otherCard.insert());
  ASSERT_NO_FATAL_FAILURE(hostGivesTheRightPin(kOtherReader));
  const std::size_t otherBefore = pinsSentTo(otherCard.card);

  // The reader's keypad: the VERIFY with the all-FF block waits while the
  // person types, then carries the right PIN to the card.
  std::mutex m;
  std::condition_variable cv;
  bool typing = false;
  bool typed = false;
  card_.setHandler([&, h = model_.handler()](const Bytes& cmd) {
    if (cmd.size() != 13 || cmd[1] != 0x20 || !std::all_of(cmd.begin() + 5, cmd.end(), [](unsigned char b) {
          return b == 0xFF;
        })) {
      return h(cmd);
    }
    std::unique_lock lock(m);
    typing = true;
    cv.wait(lock, [&] { return typed; });
    Bytes withPin(cmd.begin(), cmd.begin() + 5);
    const Bytes block = brix::test::pinBlockOf(kPin);
    withPin.insert(withPin.end(), block.begin(), block.end());
    return h(withPin);
  });
  const auto personTyped = [&] {
    const std::lock_guard lock(m);
    typed = true;
    cv.notify_all();
  };

  // Another reader's page connects first, the keypad's page last.
  auto other = page("https://other-reader.example");  // a site no other test kept
  other->reader = kOtherReader;
  ASSERT_EQ(other->connect(), 0);
  ASSERT_EQ(other->disconnect(), 0);
  auto keypad = page("https://keypad.example");
  keypad->advancedList =
      pcscrun::encryptAdvancedList(kReader, "6E44192A-7B51-07FF-0B98-EDA9690F4994", "BrixWebATM");
  ASSERT_EQ(keypad->connect(), 0);
  LONG keypadResult = -1;
  std::thread person([&] { keypadResult = keypad->verifyPin(""); });
  const bool keypadWaits = testkit::waitFor([&] {
    const std::lock_guard lock(m);
    return typing;
  });
  EXPECT_TRUE(keypadWaits) << "the keypad page's VERIFY reached its own reader's card";

  auto sameSite = page("https://keypad.example");
  sameSite->reader = kOtherReader;
  const struct {
    const char* what;
    Page& page;
    const char* pagePin;
    const char* typedOnPad;  // "" the pad is not shown
    LONG result;
  } cases[] = {
      {"another site's wrong PIN: its one try", *other, kWrongPin, "", 30},
      {"its next PIN is the person's, typed on the pad", *other, kPin, kPin, 0},
      {"another session of the typing person's site", *sameSite, kPin, "", 0},
  };
  for (const auto& c : cases) {
    if (!keypadWaits) break;
    SCOPED_TRACE(c.what);
    c.page.pad = ScriptedPad{};
    c.page.pad.typed = c.typedOnPad;
    c.page.pad.result = *c.typedOnPad != '\0' ? 0 : kNotShown;
    auto step = std::async(std::launch::async, [&] {
      const LONG connected = c.page.connect();
      const LONG verified = c.page.verifyPin(c.pagePin);
      c.page.disconnect();
      return connected == 0 ? verified : connected;
    });
    if (!testkit::waitFor([&] { return step.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      ADD_FAILURE() << "a PIN step on the other reader waits for the person typing on the keypad";
      personTyped();  // so that the step ends
      break;
    }
    EXPECT_EQ(step.get(), c.result);
    EXPECT_EQ(c.page.pad.shown, *c.typedOnPad != '\0' ? 1 : 0);
  }
  {
    const std::lock_guard lock(m);
    EXPECT_FALSE(typed) << "the person was still typing";
  }
  personTyped();
  person.join();
  EXPECT_EQ(keypadResult, 0);
  EXPECT_TRUE(keypad->kept()) << "the PIN the person typed on the keypad keeps the site";
  EXPECT_EQ(model_.triesLeft(), WebAtmCard::kTries);
  EXPECT_EQ(otherCard.model.triesLeft(), WebAtmCard::kTries) << "the right PIN gave the wrong one's try back";
  EXPECT_EQ(pinsSentTo(otherCard.card) - otherBefore, 3u)
      << "the wrong PIN, the typed PIN and the other session's, all on the other card";
  card_.setHandler(model_.handler());
}
}  // namespace
}  // namespace brix::webatm
