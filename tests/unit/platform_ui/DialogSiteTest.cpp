// The name a window gives the site that asks: the registrable domain set
// apart first, then the page's scheme and host, from what the service names
// around a page's call.
#include "platform/ui/DialogSite.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/core/CallingPage.h"
#include "platform/core/Utf16.h"

namespace {

namespace ui = brix::ui;

TEST(DialogSite, NameSetsTheRegistrableDomainApart) {
  const struct {
    const char* site;
    const char* origin;
    const char16_t* name;
  } rows[] = {
      // A host dressed as another site's: its own domain comes first.
      {"https://evil.example", "https://www.bank.com.tw.evil.example", u"evil.example (https://www.bank.com.tw.evil.example)"},
      // The port is left out; the scheme stays.
      {"https://bank.com.tw", "https://bank.com.tw:8443", u"bank.com.tw (https://bank.com.tw)"},
      {"http://bank.com.tw", "http://login.bank.com.tw", u"bank.com.tw (http://login.bank.com.tw)"},
      // IP literals and single labels are their own sites.
      {"http://[::1]", "http://[::1]:8080", u"[::1] (http://[::1])"},
      {"http://127.0.0.1", "http://127.0.0.1:8000", u"127.0.0.1 (http://127.0.0.1)"},
      {"http://localhost", "http://localhost:8000", u"localhost (http://localhost)"},
      // International names as the service got them (punycode).
      {"https://xn--fiq228c.tw", "https://www.xn--fiq228c.tw", u"xn--fiq228c.tw (https://www.xn--fiq228c.tw)"},
      // Only the site known: its own origin.
      {"https://bank.com.tw", "", u"bank.com.tw (https://bank.com.tw)"},
      // No page: no name.
      {"", "https://bank.com.tw", u""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.site) + " " + r.origin);
    EXPECT_EQ(ui::siteName(r.site, r.origin), r.name);
  }
}

TEST(DialogSite, TheCallingPageOfTheThreadWithItsLabel) {
  EXPECT_FALSE(ui::askingSiteOfThread().named());
  {
    const brix::CallingPage page("https://evil.example", "https://a.evil.example:444");
    EXPECT_EQ(brix::callingPageOrigin(), "https://a.evil.example:444");
    ui::AskingSite asking = ui::askingSiteOfThread();
    EXPECT_EQ(asking.name, u"evil.example (https://a.evil.example)");
    EXPECT_EQ(asking.line, u"Site asking: evil.example (https://a.evil.example)");
    EXPECT_EQ(ui::titleNamingSite(u"請輸入密碼", asking), u"請輸入密碼 - evil.example (https://a.evil.example)");
    EXPECT_EQ(ui::titleNamingSite(u"", asking), asking.name);
    {
      const std::u16string label = u"要求的網站：";
      const ui::SiteLabel chinese(label);
      EXPECT_EQ(ui::askingSiteOfThread().line, u"要求的網站：evil.example (https://a.evil.example)");
    }
    EXPECT_EQ(ui::askingSiteOfThread().line, asking.line);
    // Another thread serves no page.
    bool named = true;
    std::thread([&] { named = ui::askingSiteOfThread().named(); }).join();
    EXPECT_FALSE(named);
  }
  EXPECT_EQ(brix::callingPageOrigin(), "");
  EXPECT_EQ(ui::titleNamingSite(u"Title", ui::askingSiteOfThread()), u"Title");
}

}  // namespace
