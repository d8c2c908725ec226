// The GTK dialog host on a private X server: real windows, real pointer
// clicks through the X server (xdotool), real text in the GTK fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/CallingPage.h"
#include "platform/core/GateAnswerLimit.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "platform/ui/DialogTurn.h"
#include "platform/ui/DialogUnits.h"
#include "platform/ui/Host.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "support/ZQFileDialog.h"
#include "support/ZQPinState.h"
#include "support/ZQVerifyCode.h"
#include "tests/integration/ui/DialogPictures.h"
#include "tests/testkit/DialogClock.h"
#include "tests/testkit/RunProgram.h"
#include "tests/testkit/ShownWindows.h"
#include "tests/testkit/WaitFor.h"

namespace {

namespace ui = brix::ui;
namespace sp = brix::support;
using brix::testkit::runProgramOutput;

using brix::testkit::kXdotool;
using brix::testkit::NewWindow;
using brix::testkit::ShownWindow;
using Dialogs = brix::testkit::NewDialogs<ui::Host>;

std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), kXdotool);
  std::string out;
  EXPECT_EQ(0, runProgramOutput(args, out)) << args[1];
  return out;
}

// The window that shows after `window` was made; a failure when none does.
std::optional<ShownWindow> shown(const NewWindow& window, const std::function<bool()>& over = nullptr) {
  std::optional<ShownWindow> w = window.wait(over);
  if (!w && !(over && over())) ADD_FAILURE() << "no window \"" << window.title() << "\" was shown";
  return w;
}

ui::Rect controlOf(int templateId, int id) {
  for (const ui::ControlTemplate& c : sp::dialogResources().findTemplate(templateId)->controls) {
    if (c.id == id) return ui::controlRect(c);
  }
  return {};
}

// Clicks a control where the window is now; a failure when it closed.
void clickControl(const ShownWindow& window, int templateId, int id) {
  const std::optional<ShownWindow> p = brix::testkit::windowNow(window.id);
  if (!p) {
    ADD_FAILURE() << "the window closed before control " << id << " was clicked";
    return;
  }
  const ui::Rect r = controlOf(templateId, id);
  xdotool({"mousemove", std::to_string(p->x + r.x + r.w / 2), std::to_string(p->y + r.y + r.h / 2), "click", "1"});
}

// The on-screen key that shows the digit now.
int digitKey(char digit) {
  for (int i = 0; i < 10; ++i) {
    if (sp::pinState().digits[i] == digit) return sp::kIdFirstDigit + i;
  }
  return 0;
}

// Closes whatever dialog is still open, so a failed step never leaves the
// caller waiting.
void closeLeftovers() {
  for (ui::WinId id : ui::host().toplevels()) ui::host().post(id, ui::MsgCode::Close, 0, 0);
}

struct Answer {
  int rc;
  std::string pin;
};

const char kPinTitle[] = "Please input password";

// Asks for a PIN while `person` acts on its window once it shows. A window
// that comes and goes before it is seen is no failure here: the answer
// tells what happened.
template <class Person>
Answer askPin(int flags, int choice, Person person) {
  const NewWindow pad(kPinTitle);
  std::atomic<bool> answered{false};
  std::thread user([&] {
    if (const auto w = shown(pad, [&] { return answered.load(); })) person(*w);
    if (::testing::Test::HasFailure()) closeLeftovers();
  });
  char* pin = nullptr;
  const int rc = UI_PasswdDlg(flags, choice, &pin);
  answered = true;
  user.join();
  Answer a{rc, pin != nullptr ? pin : ""};
  if (pin != nullptr) {
    brix::secureZero(pin, std::strlen(pin));
    std::free(pin);
  }
  return a;
}

class GtkDialogs : public ::testing::Test {
 protected:
  // The dialogs' lives stand still on the test's dialog clock, but in the
  // run that is about them (a life of its own in the environment).
  static void SetUpTestSuite() {
    if (std::getenv("BRIX_TEST_DIALOG_LIFE_MS") == nullptr) {
      ASSERT_TRUE(brix::testkit::holdDialogClock());
    }
  }
  void SetUp() override {
    ASSERT_STREQ("gtk", ui::host().name());
    UI_SetResourceModule(&sp::dialogResources());
    UI_SetLanguage("english", 0);
  }
};

TEST_F(GtkDialogs, PadClicksGiveExactlyThePin) {
  const Answer a = askPin(ZQ_PIN_KEYS_ONLY, 1, [](const ShownWindow& p) {
    for (char c : std::string("135790")) clickControl(p, sp::kPadTemplate, digitKey(c));
    clickControl(p, sp::kPadTemplate, sp::kIdOk);
  });
  EXPECT_EQ(0, a.rc);
  EXPECT_EQ("135790", a.pin);
}

TEST_F(GtkDialogs, PadEditingKeysAndCancel) {
  // Backspace after a new layout, then the letters row.
  Answer a = askPin(0, 1, [](const ShownWindow& p) {
    clickControl(p, sp::kPadTemplate, digitKey('4'));
    clickControl(p, sp::kPadTemplate, digitKey('2'));
    clickControl(p, sp::kPadTemplate, sp::kIdBackspace);
    clickControl(p, sp::kPadTemplate, sp::kIdNewLayout);
    clickControl(p, sp::kPadTemplate, sp::kIdFirstLetter + ('Q' - 'A'));
    clickControl(p, sp::kPadTemplate, digitKey('8'));
    clickControl(p, sp::kPadTemplate, sp::kIdOk);
  });
  EXPECT_EQ(0, a.rc);
  EXPECT_EQ("4q8", a.pin);
  a = askPin(0, 1, [](const ShownWindow& p) {
    clickControl(p, sp::kPadTemplate, digitKey('1'));
    clickControl(p, sp::kPadTemplate, sp::kIdCancel);
  });
  EXPECT_EQ(5070, a.rc);
  EXPECT_EQ("", a.pin);
}

TEST_F(GtkDialogs, PasswordBoxTakesTypedText) {
  const Answer a = askPin(0, 2, [](const ShownWindow& p) {
    // Without a window manager the keyboard follows the pointer.
    const ui::Rect field = controlOf(sp::kPasswordTemplate, sp::kIdPinEdit);
    xdotool({"mousemove", std::to_string(p.x + field.x + 4), std::to_string(p.y + field.y + field.h / 2), "click", "1"});
    xdotool({"type", "--delay", "1", "s3cr3t"});
    xdotool({"key", "Return"});
  });
  EXPECT_EQ(0, a.rc);
  EXPECT_EQ("s3cr3t", a.pin);
}

TEST_F(GtkDialogs, FileChooserOpensAndCancels) {
  const NewWindow chooser("Choose a certificate");
  std::thread user([&] {
    const auto p = shown(chooser);
    if (!p) return;
    // The keyboard follows the pointer.
    xdotool({"mousemove", "--window", p->id, "40", "40"});
    xdotool({"key", "Escape"});
  });
  char16_t buffer[512] = {};
  const int rc = ZQOpenFileDlg(0, u"Choose a certificate", nullptr, buffer, 512, u"pfx", u"PFX");
  user.join();
  EXPECT_EQ(5070, rc);
  EXPECT_EQ(u"", std::u16string(buffer));
}

// Three certificates in the list's order Carol, Alice, Bob.
struct ThreeCertificates {
  const char16_t* const subjects[3] = {u"CN=Carol", u"CN=Alice", u"CN=Bob"};
  const char16_t* const dates[3] = {u"2025/01/01", u"2025/01/02", u"2025/01/03"};
  UI_CertList list{};
  ThreeCertificates() {
    list.count = 3;
    list.subjects = list.issuers = subjects;
    list.validFrom = list.validTo = dates;
    for (int k = 0; k < 6; ++k) list.kindTexts[k] = k % 3 == 0 ? subjects : dates;
  }
};

// Clicks the second of the three rows (certificate 1) and OK, each where
// the window is when the click goes.
void chooseSecondRow(const ShownWindow& w) {
  const auto p = brix::testkit::windowNow(w.id).value_or(w);
  // The default theme: a header of about 26 pixels over rows of about 20;
  // 23 pixels above the list's bottom edge is the second of three rows.
  const ui::Rect r = controlOf(sp::kSignConfirmTemplate, sp::kIdCertList);
  xdotool({"mousemove", std::to_string(p.x + r.x + 40), std::to_string(p.y + r.y + r.h - 23), "click", "1"});
  clickControl(w, sp::kSignConfirmTemplate, sp::kIdOk);
}

TEST_F(GtkDialogs, SignConfirmationSecondCertificateByClick) {
  ThreeCertificates certs;
  UI_CertList& list = certs.list;
  const NewWindow confirm("Sign messages");
  std::thread user([&] {
    const auto w = shown(confirm);
    if (!w) return closeLeftovers();
    chooseSecondRow(*w);
    if (::testing::Test::HasFailure()) closeLeftovers();
  });
  int* indexes = nullptr;
  int count = 0;
  const int rc = UI_SignConfirmDlg(&list, 1, 0, &indexes, &count);
  user.join();
  EXPECT_EQ(0, rc);
  ASSERT_EQ(1, count);
  EXPECT_EQ(1, indexes[0]);
  std::free(indexes);
}

// Two calls ask for a signing confirmation at once: the second one's waits
// until the first is answered and is then shown and answered itself; each
// call gets its own choice.
TEST_F(GtkDialogs, TwoConfirmationsAtOnceAreShownOneAfterTheOther) {
  ThreeCertificates certs;
  UI_CertList& list = certs.list;
  struct Call {
    int rc = -1;
    int count = 0;
    int index = -1;
    int returned = 0;  // 1 for the call that returned first
  };
  std::atomic<int> returns{0};
  auto confirm = [&](Call& call) {
    int* indexes = nullptr;
    call.rc = UI_SignConfirmDlg(&list, 1, 0, &indexes, &call.count);
    if (indexes != nullptr && call.count == 1) call.index = indexes[0];
    std::free(indexes);
    call.returned = ++returns;
  };
  Call first, second;
  const NewWindow firstWindow("Sign messages");
  std::thread firstCall([&] { confirm(first); });
  const auto shownFirst = shown(firstWindow, [&] { return returns > 0; });
  std::thread secondCall([&] { confirm(second); });
  // The second call waits for its turn (or, shown at once, is a second
  // window over the first).
  EXPECT_TRUE(brix::testkit::waitFor(
      [] { return ui::dialogTurnWaiters() == 1 || brix::testkit::windowsTitled("Sign messages").size() == 2; }));
  // The top window is answered, then the one shown next: the second row
  // (index 1) and OK in each. Each is found anew: one that closed is not
  // taken again.
  std::vector<std::string> answered;
  for (int round = 0; round < 2 && !::testing::Test::HasFailure(); ++round) {
    std::optional<ShownWindow> top;
    EXPECT_TRUE(brix::testkit::waitFor([&] {
      top.reset();
      const auto ids = brix::testkit::windowsTitled("Sign messages");
      for (auto id = ids.rbegin(); id != ids.rend() && !top; ++id) {
        if (std::find(answered.begin(), answered.end(), *id) == answered.end()) top = brix::testkit::windowNow(*id);
      }
      return top.has_value();
    }));
    if (!top) break;
    chooseSecondRow(*top);
    answered.push_back(top->id);
  }
  if (::testing::Test::HasFailure()) closeLeftovers();
  firstCall.join();
  if (::testing::Test::HasFailure()) closeLeftovers();
  secondCall.join();
  EXPECT_TRUE(shownFirst.has_value());
  EXPECT_EQ(0, first.rc);
  EXPECT_EQ(0, second.rc);
  EXPECT_EQ(1, first.index);
  EXPECT_EQ(1, second.index);
  EXPECT_EQ(1, first.returned) << "the call asked first is answered first";
  EXPECT_EQ(2, second.returned);
  EXPECT_EQ(0, ui::dialogTurnWaiters());
}

TEST_F(GtkDialogs, DetailsListFollowsTheResizedWindow) {
  brix::test::OneCertificate certs;
  const std::string png = brix::test::runFile("details.png");
  brix::test::Picture picture;
  std::uint32_t corner = 0;
  const Dialogs dialogs(ui::host());
  std::thread user([&] {
    const auto confirm = dialogs.wait(1);
    if (!confirm) {
      ADD_FAILURE() << "the signing confirmation was never listed";
      return closeLeftovers();
    }
    const NewWindow detailsWindow("Certificate Properties");
    ui::host().post(*confirm, ui::MsgCode::Command, sp::kIdViewCert, 0);
    const auto details = dialogs.wait(2);
    const auto shownDetails = shown(detailsWindow);
    if (!details || !shownDetails) {
      ADD_FAILURE() << "the certificate details were never listed";
      return closeLeftovers();
    }
    // Below the six rows, near the new corner: the list's own white once it
    // fills the window, the dialog's grey while it keeps its first size. A
    // resize that lands while GTK still settles the window's first size is
    // lost on a loaded machine, so it is asked again until the size shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * brix::testkit::loadFactor();
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
      if (round % 10 == 0 && (picture.w != 600 || picture.h != 400))
        xdotool({"windowsize", shownDetails->id, "600", "400"});
      if (ui::host().snapshot(*details, png)) {
        corner = picture.at(png, 590, 390);
        if (picture.w == 600 && picture.h == 400 && corner == 0xFFFFFF) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    closeLeftovers();
  });
  int* indexes = nullptr;
  int count = 0;
  const int rc = UI_SignConfirmDlg(&certs.list, 1, 0, &indexes, &count);
  user.join();
  std::free(indexes);
  EXPECT_EQ(5070, rc);
  EXPECT_EQ(600, picture.w);
  EXPECT_EQ(400, picture.h);
  EXPECT_EQ(0xFFFFFFu, corner) << std::hex << corner;
}

TEST_F(GtkDialogs, SignTextViewLooksDisabledWithoutText) {
  brix::test::OneCertificate certs;
  const std::string png = brix::test::runFile("confirm.png");
  struct Case {
    const char16_t* text;
    std::uint32_t background;  // of the text view, away from the text
  };
  const Case cases[] = {{u"Pay 100", 0xFFFFFF}, {u"", 0xFFFFFF}, {nullptr, 0xF0F0F0}};
  for (const Case& k : cases) {
    std::uint32_t seen = 0;
    const Dialogs dialogs(ui::host());
    std::thread user([&] {
      const auto confirm = dialogs.wait(1);
      if (!confirm) {
        ADD_FAILURE() << "the signing confirmation was never listed";
        return closeLeftovers();
      }
      brix::test::Picture picture;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * brix::testkit::loadFactor();
      while (std::chrono::steady_clock::now() < deadline) {
        if (ui::host().snapshot(*confirm, png)) {
          seen = picture.atPercent(png, 90, 45);
          if (seen == k.background) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      closeLeftovers();
    });
    if (k.text != nullptr) UI_SetSignData(k.text, static_cast<int>(std::char_traits<char16_t>::length(k.text)));
    int* indexes = nullptr;
    int count = 0;
    EXPECT_EQ(5070, UI_SignConfirmDlg(&certs.list, 1, 0, &indexes, &count));
    user.join();
    EXPECT_EQ(k.background, seen) << std::hex << seen;
  }
}

TEST_F(GtkDialogs, VerificationCodeTypedIsAccepted) {
  const NewWindow window("Confirm the verification code");
  std::thread user([&] {
    const auto w = shown(window);
    if (!w) return closeLeftovers();
    const auto p = brix::testkit::windowNow(w->id).value_or(*w);
    const std::string code = brix::utf16ToUtf8(sp::shownVerifyCode());
    int slots[4];
    sp::verifyCodeSlots(slots);
    const ui::Rect client = ui::templateClientRect(*sp::dialogResources().findTemplate(sp::kVerifyCodeTemplate));
    const int points[4][2] = {{7, 51}, {53, 51}, {7, 73}, {53, 73}};
    const int x = p.x + client.w * points[slots[0]][0] / 100 + 6;
    const int y = p.y + client.h * points[slots[0]][1] / 100 + 6;
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    xdotool({"type", "--delay", "1", code});
    xdotool({"key", "Return"});
    if (::testing::Test::HasFailure()) closeLeftovers();
  });
  const int rc = UI_CaptchaDlg(0x100000, 0);
  user.join();
  EXPECT_EQ(0, rc);
}

// A dialog nobody answers ends after its life (BRIX_TEST_DIALOG_LIFE_MS of
// this test's run): the PIN pad by its own Cancel, a dialog that takes no
// Cancel with the value a Cancel button gives. Nothing here clicks.
class GtkDialogLife : public GtkDialogs {};

std::intptr_t takesNothing(ui::Dialog& d, const ui::Message& m) {
  if (m.code == ui::MsgCode::Init) d.center();
  return 1;  // no Cancel, no close box: only its life ends it
}

TEST_F(GtkDialogLife, UnansweredDialogsEndCancelled) {
  ASSERT_NE(std::getenv("BRIX_TEST_DIALOG_LIFE_MS"), nullptr);
  const Answer pad = askPin(0, 1, [](const ShownWindow&) {});
  EXPECT_EQ(5070, pad.rc);
  EXPECT_EQ("", pad.pin);
  EXPECT_EQ(ui::kEndedUnanswered,
            ui::host().runModal(sp::dialogResources(), sp::kPadTemplate, takesNothing, 0, nullptr));
  EXPECT_TRUE(ui::host().toplevels().empty());
}

// Every window names the site of the page that asks, and the line of
// dialogs is fair and bounded, on real windows found by their titles.
class GtkDialogSites : public GtkDialogs {};

constexpr char kPage[] = "https://www.bank.com.tw.evil.example:8443";
constexpr char kPageSite[] = "https://evil.example";
const std::string kPageName = "evil.example (https://www.bank.com.tw.evil.example)";

// Presses Escape in the window (Cancel), where the window is now.
void cancelWindow(const ShownWindow& w) {
  const auto p = brix::testkit::windowNow(w.id);
  if (!p) return;
  xdotool({"mousemove", std::to_string(p->x + 20), std::to_string(p->y + 20)});
  xdotool({"key", "Escape"});
}

TEST_F(GtkDialogSites, TheWindowsTitleAndTextNameTheSite) {
  const NewWindow pad(std::string(kPinTitle) + " - " + kPageName);
  const Dialogs dialogs(ui::host());
  std::vector<std::u16string> texts;
  std::atomic<bool> answered{false};
  std::thread user([&] {
    const auto w = shown(pad, [&] { return answered.load(); });
    if (const auto id = dialogs.wait(1, [&] { return answered.load(); })) texts = ui::host().shownTexts(*id);
    if (w) cancelWindow(*w);
    if (::testing::Test::HasFailure()) closeLeftovers();
  });
  char* pin = nullptr;
  int rc = 0;
  {
    const brix::CallingPage page(kPageSite, kPage);
    rc = UI_PasswdDlg(0, 1, &pin);
  }
  answered = true;
  user.join();
  std::free(pin);
  EXPECT_EQ(5070, rc);
  const std::u16string line = u"Site asking: " + brix::utf8ToUtf16(kPageName);
  EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << "the window's text names no site";
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), brix::utf8ToUtf16(pad.title()));
}

// The PIN pad's title for a page of `site`, whose host is its domain.
std::string padTitleFor(const std::string& site) {
  return std::string(kPinTitle) + " - " + site.substr(site.find("://") + 3) + " (" + site + ")";
}

// One page's PIN pad in a thread of its own, as a call asks for it.
struct PageAsk {
  std::string site;
  std::atomic<int> rc{-2};
  std::string pin;
  std::thread thread;
  explicit PageAsk(std::string s) : site(std::move(s)) {
    thread = std::thread([this] {
      const brix::CallingPage page(site.c_str());
      char* entered = nullptr;
      const int answer = UI_PasswdDlg(0, 1, &entered);
      if (entered != nullptr) {
        pin = entered;
        brix::secureZero(entered, std::strlen(entered));
        std::free(entered);
      }
      rc = answer;
    });
  }
  bool answered() const { return rc.load() != -2; }
  std::string title() const { return padTitleFor(site); }
};

// Three other sites ask for a PIN while one pad is shown (one of them
// twice), then the user's bank, whose gate answer with its own values keeps
// it: the site's second pad answers 5001 at once and is never shown; a
// person who cancels every window not naming the bank reaches the bank's
// next and types the PIN there; the others follow in the order asked.
TEST_F(GtkDialogSites, OtherSitesAndTheBankAreShownInOrderOnePerSite) {
  const std::string bank = "https://bank.example";
  brix::gateAnswerLimit().record(brix::GateComponent::Gpki, bank, brix::GateAnswer::Right, 0);
  const std::vector<std::string> sites{"https://one.example", "https://two.example", "https://three.example"};
  std::vector<std::unique_ptr<PageAsk>> asks;
  const NewWindow firstPad(padTitleFor(sites[0]));
  asks.push_back(std::make_unique<PageAsk>(sites[0]));
  const auto first = shown(firstPad, [&] { return asks[0]->answered(); });
  for (int i = 1; i < 3; ++i) {
    asks.push_back(std::make_unique<PageAsk>(sites[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(brix::testkit::waitFor([&] { return ui::dialogTurnWaiters() == i || asks.back()->answered(); }));
  }
  // The first site again: answered at once, never shown.
  PageAsk again(sites[0]);
  EXPECT_TRUE(brix::testkit::waitFor([&] { return again.answered() || ui::dialogTurnWaiters() == 3; }));
  again.thread.join();
  EXPECT_EQ(5001, again.rc.load());
  EXPECT_EQ(1u, brix::testkit::windowsTitled(firstPad.title()).size());
  asks.push_back(std::make_unique<PageAsk>(bank));
  EXPECT_TRUE(brix::testkit::waitFor([&] { return ui::dialogTurnWaiters() == 3 || asks.back()->answered(); }));

  // The person: each window as it shows, by its title.
  std::vector<std::string> order;
  std::vector<std::string> done;
  const std::string bankTitle = asks[3]->title();
  for (int round = 0; round < 4 && !::testing::Test::HasFailure(); ++round) {
    std::optional<ShownWindow> w;
    std::string title;
    EXPECT_TRUE(brix::testkit::waitFor([&] {
      for (const auto& a : asks) {
        for (const std::string& id : brix::testkit::windowsTitled(a->title())) {
          if (std::find(done.begin(), done.end(), id) != done.end()) continue;
          if ((w = brix::testkit::windowNow(id))) {
            title = a->title();
            return true;
          }
        }
      }
      return false;
    }));
    if (!w) break;
    order.push_back(title);
    done.push_back(w->id);
    if (title != bankTitle) {
      cancelWindow(*w);
      continue;
    }
    const ui::Rect field = controlOf(sp::kPadTemplate, sp::kIdPinEdit);
    xdotool({"mousemove", std::to_string(w->x + field.x + 4), std::to_string(w->y + field.y + field.h / 2), "click",
             "1"});
    xdotool({"type", "--delay", "1", "482913"});
    xdotool({"key", "Return"});
  }
  if (::testing::Test::HasFailure()) closeLeftovers();
  for (auto& a : asks) a->thread.join();
  EXPECT_EQ(order, (std::vector<std::string>{asks[0]->title(), bankTitle, asks[1]->title(), asks[2]->title()}));
  EXPECT_EQ(5070, asks[0]->rc.load());
  EXPECT_EQ(0, asks[3]->rc.load());
  EXPECT_EQ("482913", asks[3]->pin);
  EXPECT_EQ(5070, asks[1]->rc.load());
  EXPECT_EQ(5070, asks[2]->rc.load());
  EXPECT_TRUE(first.has_value());
}

// A dialog whose Cancel stops a thread that reports card events to it by
// posts (as the re-insertion prompt stops the reader monitor), on the GTK
// host: Cancel pressed at the moment of a card event, both ways round.
struct CardWatch {
  std::thread thread;
  std::atomic<bool> report{false};
  std::atomic<bool> ended{false};
  std::atomic<int> events{0};
  bool endedInTime = false;
  std::vector<std::string> seen;  // on the UI thread
  void reportNow() {
    report = true;
    report.notify_all();
  }
};
CardWatch* g_watch = nullptr;

std::intptr_t cardWatchProc(ui::Dialog& d, const ui::Message& m) {
  CardWatch& w = *g_watch;
  switch (m.code) {
    case ui::MsgCode::Init: {
      d.setTitle(u"Card watch");
      d.center();
      const ui::WinId id = d.window();
      w.thread = std::thread([&w, id] {
        w.report.wait(false);
        ui::host().post(id, ui::MsgCode::DeviceChange, 0, 0);
        w.ended = true;
      });
      return 0;
    }
    case ui::MsgCode::DeviceChange:
      w.seen.push_back("card event");
      ++w.events;
      return 0;
    case ui::MsgCode::Command:
      if (m.w != sp::kIdCancel) return 0;
      w.seen.push_back("cancel");
      w.reportNow();
      w.endedInTime = brix::testkit::waitFor([&] { return w.ended.load(); });
      if (w.endedInTime) w.thread.join();
      d.end(sp::kIdCancel);
      return 1;
    default:
      return 0;
  }
}

TEST_F(GtkDialogSites, CancelAtTheMomentOfACardEvent) {
  for (const bool eventFirst : {true, false}) {
    SCOPED_TRACE(eventFirst ? "the event, then Cancel" : "Cancel, the event meanwhile");
    CardWatch w;
    g_watch = &w;
    const NewWindow window("Card watch");
    std::atomic<bool> answered{false};
    std::thread user([&] {
      const auto shownWindow = shown(window, [&] { return answered.load(); });
      if (eventFirst) {
        w.reportNow();
        EXPECT_TRUE(brix::testkit::waitFor([&] { return w.events.load() == 1; }));
      }
      if (shownWindow) cancelWindow(*shownWindow);
      if (::testing::Test::HasFailure()) closeLeftovers();
    });
    const std::intptr_t rc =
        ui::host().runModal(sp::dialogResources(), sp::kPasswordTemplate, cardWatchProc, 0, nullptr);
    answered = true;
    user.join();
    w.reportNow();
    if (w.thread.joinable()) w.thread.join();
    g_watch = nullptr;
    EXPECT_EQ(sp::kIdCancel, rc);
    EXPECT_TRUE(w.endedInTime) << "the watcher's post waited for the dialog's procedure";
    EXPECT_EQ(w.seen, eventFirst ? (std::vector<std::string>{"card event", "cancel"})
                                 : (std::vector<std::string>{"cancel"}));
  }
}

TEST(GtkNoDisplay, DialogAnswersAtOnce) {
  // BRIX_UI=gtk without a display: the host cannot show anything, and the
  // request fails instead of waiting.
  ASSERT_STREQ("headless", ui::host().name());
  UI_SetResourceModule(&sp::dialogResources());
  char* pin = nullptr;
  EXPECT_EQ(5001, UI_PasswdDlg(0, 1, &pin));
  EXPECT_EQ(nullptr, pin);
  char16_t buffer[64] = {};
  EXPECT_EQ(5001, ZQOpenFileDlg(0, u"t", nullptr, buffer, 64, u"pfx", u"PFX"));
}

}  // namespace
