// The WebATM prompt and confirmation window as GTK windows on a private X
// server: they open, draw their pictures, texts and countdown, and end on
// Cancel; and a transfer whose prompt sees the card really pulled out and
// put back, reset as a card is. The windows' countdowns run on the test's
// dialog clock, which stands still: however long pcscd takes to see the
// card go and come back, the prompt waits for it. A step that fails cancels
// the windows still shown, so the calls behind them answer and what the
// test made is released.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/ole/Bstr.h"
#include "platform/ui/Host.h"
#include "support/ZQDialogs.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/integration/webatm/WebAtmRun.h"
#include "tests/testkit/DialogClock.h"
#include "tests/testkit/ShownWindows.h"
#include "tests/testkit/WaitFor.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "tests/tools/pcsc/WebAtmCard.h"
#include "webatm_component/ReplugPrompt.h"
#include "webatm_component/TransactionDialogs.h"
#include "webatm_component/WebAtmObject.h"
#include "webatm_component/WebAtmResources.h"

namespace brix::webatm {
namespace {

namespace fs = std::filesystem;
using brix::testkit::waitFor;

constexpr char kReader[] = "Virtual PCD 00 00";
// The prompt's record of a card taken out of its reader.
constexpr char kTakenOut[] = "card prompt: the card was taken out";

using Dialogs = brix::testkit::NewDialogs<brix::ui::Host>;

const bool kClockHeld = brix::testkit::holdDialogClock();

bool ready(const std::future<int>& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The answer of a call in the background, once it came (a failure when it
// does not come within the bound).
int answerOf(std::future<int>& call) {
  if (!waitFor([&] { return ready(call); }, pcscrun::kBound)) {
    ADD_FAILURE() << "the call did not answer";
    return -1;
  }
  return call.get();
}

// When the test failed, cancels the windows still shown until the call in
// the background answered: declared after the call's future, so that the
// future's end never waits on a window nobody will answer.
class CancelLeftovers {
 public:
  explicit CancelLeftovers(std::future<int>& call) : call_(call) {}
  ~CancelLeftovers() {
    if (!::testing::Test::HasFailure() || !call_.valid()) return;
    brix::ui::Host& host = brix::ui::host();
    EXPECT_TRUE(waitFor([&] {
      if (ready(call_)) return true;
      for (brix::ui::WinId id : host.toplevels()) host.post(id, brix::ui::MsgCode::Command, 2, 0);
      return false;
    }, pcscrun::kBound)) << "a call still waits after its windows were cancelled";
  }
  CancelLeftovers(const CancelLeftovers&) = delete;
  CancelLeftovers& operator=(const CancelLeftovers&) = delete;

 private:
  std::future<int>& call_;
};

struct Release {
  void operator()(WebAtmObject* object) const { object->Release(); }
};

// Waits for the window asked for after `dialogs` was made, pictures it and
// presses its Cancel.
void snapshotThenCancel(const Dialogs& dialogs, const std::string& png) {
  brix::ui::Host& host = brix::ui::host();
  const std::optional<brix::ui::WinId> window = dialogs.wait(1, nullptr, pcscrun::kBound);
  ASSERT_TRUE(window.has_value()) << "the window was never listed";
  // The window is listed as soon as it exists; its picture holds something
  // once it was laid out and drawn.
  EXPECT_TRUE(waitFor([&] {
    std::error_code ec;
    return host.snapshot(*window, png) && fs::file_size(png, ec) > 1000u;
  }, pcscrun::kBound));
  host.send(*window, brix::ui::Message{brix::ui::MsgCode::Command, 2});
}

// The component's windows, as its module sets them up when it loads.
void useComponentWindows() {
  ASSERT_TRUE(kClockHeld);
  ASSERT_STREQ(brix::ui::host().name(), "gtk");
  installReplugPrompt();
  UI_SetResourceModule(&webAtmResources());
  UI_SetLanguage("big5", 0);
}

TEST(ReplugGtk, PromptAndConfirmationAsWindows) {
  ASSERT_NO_FATAL_FAILURE(useComponentWindows());
  brix::test::VirtualCard card;
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(pcscrun::waitForCard(kReader, true));

  const fs::path shots = fs::current_path() / "shots";
  fs::create_directories(shots);
  {
    const Dialogs promptWindow(brix::ui::host());
    auto prompt = std::async(std::launch::async, [] { return ZQCrypto_DetectRemoveAndInsert("", kReader, 60, 0x20000); });
    const CancelLeftovers cancel(prompt);
    snapshotThenCancel(promptWindow, (shots / "prompt.png").string());
    EXPECT_EQ(answerOf(prompt), kDialogCancelled);
  }
  {
    const Dialogs confirmWindow(brix::ui::host());
    auto confirm = std::async(std::launch::async, [] { return ZQTACConfirm(kReader, u"轉出帳號:12345\n"); });
    const CancelLeftovers cancel(confirm);
    snapshotThenCancel(confirmWindow, (shots / "confirm.png").string());
    EXPECT_EQ(answerOf(confirm), kDialogCancelled);
  }

  for (const char* name : {"prompt.png", "confirm.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(shots / name));
    EXPECT_GT(fs::file_size(shots / name), 1000u);
  }
}

// How often the prompt recorded in the log that its card was taken out.
std::size_t cardsTakenOut() {
  const std::string log = pcscrun::logText();
  std::size_t n = 0;
  for (std::size_t at = log.find(kTakenOut); at != std::string::npos; at = log.find(kTakenOut, at + 1)) ++n;
  return n;
}

// DoTransferTAC with a PIN and the component's own windows: while its prompt
// is shown the card leaves the reader and, once the prompt recorded that it
// saw it go, a card model comes back reset, as a card put back is (put back
// sooner, the prompt's watch may see the reader full both times on a busy
// machine, as a person is never that quick). The transfer ends with the
// card's TAC.
TEST(ReplugGtk, TransferThroughARealReinsertion) {
  ASSERT_NO_FATAL_FAILURE(useComponentWindows());
  pcscrun::startLog();
  brix::test::VirtualCard card;
  const brix::test::WebAtmCard model("12345678");
  model.attach(card);
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(pcscrun::waitForCard(kReader, true));
  ASSERT_TRUE(webatmtest::cardAnswers(kReader));

  ole::ServerModule module;
  const std::unique_ptr<WebAtmObject, Release> object(new WebAtmObject(module));
  object->AddRef();
  auto B = [](const std::string& s) { return ole::Bstr::fromUtf8(s); };
  ole::Bstr challenge;
  object->GetServerAuth(challenge.out());
  ole::INT opened = -1;
  object->VerifyServerResponse(B(webatmtest::gateAnswer(challenge.utf8())).get(), &opened);
  ASSERT_EQ(opened, 0);
  ole::LONG connected = -1;
  object->ConnectCard(B(kReader).get(), &connected);
  ASSERT_EQ(connected, 0);

  const Dialogs prompts(brix::ui::host());
  std::future<int> transfer = std::async(std::launch::async, [&] {
    ole::INT rc = -1;
    object->DoTransferTAC(B("12345678").get(), B("DEV00001").get(), B("CHK000000001").get(), B("004").get(),
                          B("OUT000000022").get(), B("812").get(), B("IN0000000011").get(), B("1500").get(),
                          B("2521").get(), B("20261212093000").get(), &rc);
    return static_cast<int>(rc);
  });
  const CancelLeftovers cancel(transfer);
  ASSERT_TRUE(prompts.wait(1, nullptr, pcscrun::kBound).has_value()) << "the prompt was never listed";
  const std::size_t takenOut = cardsTakenOut();
  card.remove();
  ASSERT_TRUE(pcscrun::waitForCard(kReader, false));
  ASSERT_TRUE(waitFor([&] { return cardsTakenOut() > takenOut; }, pcscrun::kBound))
      << "the prompt never saw the card go";
  ASSERT_TRUE(card.insert());
  ASSERT_EQ(answerOf(transfer), 0);

  const std::string data = "2521" "00000000150000" "DEV00001" "CHK000000001" "20261212093000"
                           "IN0000000011" "OUT000000022";
  ole::Bstr tac;
  object->GetTSAC(tac.out());
  EXPECT_EQ(tac.utf8(), webatmtest::hex(webatmtest::expectedTac(data)));
}

}  // namespace
}  // namespace brix::webatm
