// The site of a page's origin, by the distribution's Public Suffix List,
// and what it does to the limit on wrong gate answers: a page's subdomains
// are one site.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/GateAnswerLimit.h"
#include "service/PageOrigin.h"
#include "service/SiteCache.h"

namespace brix::service {
namespace {

TEST(PageSite, SchemePlusRegistrableDomain) {
  const struct {
    const char* origin;
    const char* site;
  } cases[] = {
      // Subdomains, and the port, belong to the registrable domain's site.
      {"https://bank.example", "https://bank.example"},
      {"https://a.b.bank.example", "https://bank.example"},
      {"https://www.bank.com.tw:8443", "https://bank.com.tw"},
      {"https://ebank.bank.co.uk", "https://bank.co.uk"},
      {"http://a.bank.example", "http://bank.example"},
      // A public suffix of the list's private part: each name below it is a
      // site of its own; the suffix itself is one too.
      {"https://evil.github.io", "https://evil.github.io"},
      {"https://x.evil.github.io", "https://evil.github.io"},
      {"https://other.github.io", "https://other.github.io"},
      {"https://github.io", "https://github.io"},
      {"https://com", "https://com"},
      // Single-label hosts are their own site.
      {"http://localhost:8000", "http://localhost"},
      {"http://intranet", "http://intranet"},
      // IP literals, v4 and v6, are their own site: never cut at a dot.
      {"http://127.0.0.1:8080", "http://127.0.0.1"},
      {"https://10.1.2.3", "https://10.1.2.3"},
      {"http://0x7f.1", "http://0x7f.1"},
      {"http://[::1]:8080", "http://[::1]"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
      // International names come as punycode, under international suffixes
      // too (個人.hk, 台灣).
      {"https://xn--fiqs8s.xn--ciqpn.hk", "https://xn--fiqs8s.xn--ciqpn.hk"},
      {"https://a.xn--fiqs8s.xn--ciqpn.hk", "https://xn--fiqs8s.xn--ciqpn.hk"},
      {"https://a.b.xn--kprw13d", "https://b.xn--kprw13d"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      // A final dot: the list is asked without it, and the site keeps it, so
      // two registrable domains under one suffix stay two sites.
      {"https://bank.com.tw.", "https://bank.com.tw."},
      {"https://www.bank.com.tw.:8443", "https://bank.com.tw."},
      {"https://evil.com.tw.", "https://evil.com.tw."},
      {"https://evil.github.io.", "https://evil.github.io."},
      {"https://x.evil.github.io.", "https://evil.github.io."},
      {"https://bank.co.uk.", "https://bank.co.uk."},
      {"https://a.bank.gov.tw.", "https://bank.gov.tw."},
      {"https://com.tw.", "https://com.tw."},
      {"https://localhost.", "https://localhost."},
      {"http://127.0.0.1.", "http://127.0.0.1."},
      // Not an origin: its own text.
      {"rot1", "rot1"},
  };
  // Through the service's cache too, which must answer the same, the first
  // time and from memory.
  SiteCache cache(4);
  for (const auto& c : cases) {
    EXPECT_EQ(siteOfOrigin(c.origin), c.site) << c.origin;
    EXPECT_EQ(cache.siteOf(c.origin), c.site) << c.origin;
    EXPECT_EQ(cache.siteOf(c.origin), c.site) << c.origin << " (cached)";
    EXPECT_LE(cache.size(), 4u);
  }
}

// A page spends wrong answers from forty subdomains at the start of each
// minute, for half an hour; a bank page that never answered right tries
// its first answer a moment later each minute. Counted per origin, the forty
// spend what all never-right pages share and the bank waits; counted per
// site they are one page, held by its own wrong answers.
TEST(PageSite, FortySubdomainsSpendingAtEachMinutesStartNeverHoldAFreshBank) {
  GateAnswerLimit limit;
  constexpr std::int64_t kMinute = 60'000;
  int compared = 0;
  for (int minute = 0; minute < 30; ++minute) {
    const std::int64_t start = minute * kMinute;
    for (int i = 0; i < 40; ++i) {
      const std::string site = siteOfOrigin("https://s" + std::to_string(i) + ".evil.example");
      if (limit.waitMs(GateComponent::Gpki, site, start) == 0) {
        limit.record(GateComponent::Gpki, site, GateAnswer::Wrong, start);
      }
    }
    const std::string bank = siteOfOrigin("https://www.bank" + std::to_string(minute) + ".com.tw");
    if (limit.waitMs(GateComponent::Gpki, bank, start + 1000) == 0) ++compared;
  }
  EXPECT_EQ(compared, 30);
}

}  // namespace
}  // namespace brix::service
