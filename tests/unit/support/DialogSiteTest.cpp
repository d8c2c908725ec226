// Every window of the dialog library names the site of the page that asks,
// in its title (after the dialog's own, which stays as it was) and in a line
// of its text, in the library's language; a setting call of another call
// never changes the status of a dialog that is shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/CallingPage.h"
#include "platform/core/Utf16.h"
#include "platform/ui/HeadlessHost.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "support/ZQSignConfirm.h"
#include "tests/unit/support/ChoiceDialogFixture.h"

namespace brix::test {
namespace {

constexpr char kSite[] = "https://evil.example";
// A host made to look like the bank's.
constexpr char kOrigin[] = "https://www.bank.com.tw.evil.example:8443";
const std::u16string kName = u"evil.example (https://www.bank.com.tw.evil.example)";

// What a window showed of itself.
struct Shown {
  std::u16string title;
  std::u16string line;
  bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& s, std::ostream* os) { *os << utf16ToUtf8(s.title) << " | " << utf16ToUtf8(s.line); }

Shown seen(Session& s) { return Shown{s.title(), s.siteLine()}; }

// One entry of the library: the template it shows and how it is asked for.
struct Entry {
  const char* name;
  int templateId;
  std::function<void()> ask;
};

void freeIf(void* p) { std::free(p); }

std::vector<Entry> entries() {
  return {
      {"PIN pad", sp::kPadTemplate, [] {
         char* pin = nullptr;
         UI_PasswdDlg(0, 1, &pin);
         freeIf(pin);
       }},
      {"password box", sp::kPasswordTemplate, [] {
         char* pin = nullptr;
         UI_PasswdDlg(0, 2, &pin);
         freeIf(pin);
       }},
      {"reader choice", sp::kSelectReaderTemplate, [] {
         char* reader = nullptr;
         UI_SelectReaderDlg("Reader A\0Reader B\0", "", 0, &reader);
         freeIf(reader);
       }},
      {"verification code", sp::kVerifyCodeTemplate, [] { UI_CaptchaDlg(0, 1); }},
      {"signing confirmation", sp::kSignConfirmTemplate, [] {
         CertSet certs = threeCerts();
         int* indexes = nullptr;
         int count = 0;
         const std::u16string text = u"Pay 100 to account 123";
         UI_SetSignData(text.c_str(), static_cast<int>(text.size()));
         UI_SignConfirmDlg(&certs.list, 0, 0, &indexes, &count);
         freeIf(indexes);
       }},
  };
}

class DialogSite : public ChoiceDialogs {};

// The window as shown for a page and without one: the dialog's own title
// and texts stay, the site is added.
TEST_F(DialogSite, EveryWindowNamesTheSiteInItsTitleAndText) {
  struct Language {
    const char* name;
    std::u16string label;
  };
  const Language languages[] = {{"english", u"Site asking: "}, {"big5", u"要求的網站："},
                                {"gb", u"要求的网站："}, {"jp", u"要求元のサイト："}};
  for (const Language& language : languages) {
    UI_SetLanguage(language.name, 0);
    for (const Entry& e : entries()) {
      SCOPED_TRACE(std::string(language.name) + " " + e.name);
      Shown alone;
      host.queue(e.templateId, [&](Session& s) {
        alone = seen(s);
        s.click(sp::kIdCancel);
      });
      e.ask();
      Shown named;
      host.queue(e.templateId, [&](Session& s) {
        named = seen(s);
        s.click(sp::kIdCancel);
      });
      {
        const CallingPage page(kSite, kOrigin);
        e.ask();
      }
      EXPECT_EQ(alone.line, u"");
      const std::u16string own = alone.title;
      EXPECT_EQ(named, (Shown{own.empty() ? kName : own + u" - " + kName, language.label + kName}));
    }
  }
}

// The certificate details opened from the confirmation name the same site:
// a dialog opened inside another is the same page's.
TEST_F(DialogSite, AWindowOpenedInsideAnotherNamesItsSite) {
  Shown details;
  host.queue(sp::kSignConfirmTemplate, [&](Session& s) {
    ASSERT_TRUE(s.selectRow(sp::kIdCertList, 0));
    EXPECT_TRUE(s.click(sp::kIdViewCert));
    s.click(sp::kIdCancel);
  });
  host.queue(sp::kCertInfoTemplate, [&](Session& s) {
    details = seen(s);
    s.close();
  });
  const CallingPage page(kSite, kOrigin);
  CertSet certs = threeCerts();
  int* indexes = nullptr;
  int count = 0;
  EXPECT_EQ(5070, UI_SignConfirmDlg(&certs.list, 0, 0, &indexes, &count));
  EXPECT_EQ(details.line, u"Site asking: " + kName);
  EXPECT_TRUE(details.title.ends_with(kName)) << utf16ToUtf8(details.title);
}

// Another page's setting call (as CAPISetLanguage) on another thread while
// a PIN pad is shown and was cancelled: the pad's answer stays Cancel.
TEST_F(DialogSite, SettingCallsOfAnotherCallLeaveTheShownDialogsStatus) {
  const std::u16string none;
  const struct {
    const char* name;
    std::function<void()> call;
  } settings[] = {
      {"UI_SetLanguage", [] { UI_SetLanguage("english", 0); }},
      {"UI_SetLanguage unknown", [] { UI_SetLanguage("klingon", 0); }},
      {"UI_SetResourceModule null", [] { UI_SetResourceModule(nullptr); }},
      {"UI_SetResourceModule", [] { UI_SetResourceModule(&sp::dialogResources()); }},
      {"UI_SetPasswdDlgProc null", [] { UI_SetPasswdDlgProc(nullptr); }},
      {"UI_SetSignData null", [] { UI_SetSignData(nullptr, 0); }},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    host.queue(sp::kPadTemplate, [&](Session& s) {
      s.click(sp::kIdCancel);
      std::thread(setting.call).join();
    });
    char* pin = nullptr;
    EXPECT_EQ(5070, UI_PasswdDlg(0, 1, &pin));
    EXPECT_EQ(nullptr, pin);
    freeIf(pin);
  }
  // Outside of a dialog the status is the setting call's, as before.
  EXPECT_EQ(5004, UI_SetLanguage("klingon", 0));
  EXPECT_EQ(0, UI_SetLanguage("english", 0));
}

}  // namespace
}  // namespace brix::test
