// The value store: channels, domain lists, time-outs and the domain check.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "service/LumacrestSession.h"
#include "service/LumacrestValue.h"

namespace brix::service {
namespace {

const std::string kSite = "https://a.example";
std::int64_t g_now = 1'700'000'000;
std::int64_t fakeNow() { return g_now; }

std::string get(const char* channel, const char* origin) {
  rt::Text t = getLumacrestValue(kSite, channel, origin);
  return t ? t.get() : "<null>";
}

void clearAll() {
  for (int i = 0; i < kValueSlotCount; ++i) clearLumacrestValue(i);
}

class ValueStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initLumacrestValueKey(); }
  void SetUp() override {
    clearAll();
    g_now = 1'700'000'000;
    test::setValueClock(&fakeNow);
  }
  void TearDown() override { test::setValueClock(nullptr); }
};

TEST_F(ValueStoreTest, SameChannelInAnyCaseReplacesValueAndList) {
  EXPECT_EQ(setLumacrestValue(kSite, "Chan", "a.example", 0, "one"), 0);
  EXPECT_EQ(setLumacrestValue(kSite, "CHAN", "b.example", 0, "two"), 0);
  EXPECT_EQ(get("chan", "https://a.example"), "");
  EXPECT_EQ(get("chan", "https://b.example"), "two");
}

TEST_F(ValueStoreTest, MissingArgumentsAndNegativeTimeout) {
  EXPECT_EQ(setLumacrestValue(kSite, nullptr, "a", 0, "v"), 61005);
  EXPECT_EQ(setLumacrestValue(kSite, "c", nullptr, 0, "v"), 61005);
  EXPECT_EQ(setLumacrestValue(kSite, "c", "a", 0, nullptr), 61005);
  EXPECT_EQ(setLumacrestValue(kSite, "c", "a", -1, "v"), 61005);
  EXPECT_EQ(get(nullptr, "https://a"), "");
  EXPECT_EQ(get("c", nullptr), "");
}

TEST_F(ValueStoreTest, MaximumTimeout) {
  EXPECT_EQ(setLumacrestValue(kSite, "c", "a", kMaxValueTimeoutMinutes, "v"), 0);
  EXPECT_EQ(setLumacrestValue(kSite, "c", "a", kMaxValueTimeoutMinutes + 1, "w"), 61005);
  EXPECT_EQ(setLumacrestValue(kSite, "c", "a", INT32_MAX, "w"), 61005);
  EXPECT_EQ(get("c", "http://a"), "v");
}

// Sites by number, each holding `count` values of a day.
void fill(int firstSite, int sites, int count) {
  for (int site = firstSite; site < firstSite + sites; ++site) {
    for (int i = 0; i < count; ++i) {
      setLumacrestValue("https://s" + std::to_string(site) + ".example", ("c" + std::to_string(i)).c_str(), "*",
                        kMaxValueTimeoutMinutes, "v");
    }
  }
}

int valuesOf(const std::string& site) {
  int n = 0;
  for (int i = 0; i < kValueSlotCount; ++i) n += test::storedValueBytes(site, ("c" + std::to_string(i)).c_str()).empty() ? 0 : 1;
  return n;
}

// The sites' standing as the dispatcher tells it: kept ones, and those with
// a session in use (every site when `allInUse`).
struct Standing final : ValueSiteStanding {
  std::set<std::string> keptSites;
  std::set<std::string> inUseSites;
  bool allInUse = false;
  bool kept(const std::string& site) const override { return keptSites.count(site) != 0; }
  bool inUse(const std::string& site) const override { return allInUse || inUseSites.count(site) != 0; }
};

std::string nthSite(int n) { return "https://s" + std::to_string(n) + ".example"; }

TEST_F(ValueStoreTest, FullStoreGivesWayToSitesHoldingFewer) {
  // A site at its share is refused, however its values' time-outs are set,
  // and a value of its own is still replaced.
  for (int i = 0; i < kValueSiteShare; ++i) {
    EXPECT_EQ(setLumacrestValue(kSite, ("c" + std::to_string(i)).c_str(), "a", 0, "v"), 0);
  }
  EXPECT_EQ(setLumacrestValue(kSite, "extra", "a", 0, "v"), 61019);
  EXPECT_EQ(setLumacrestValue(kSite, "C0", "a", 0, "w"), 0);
  EXPECT_EQ(get("c0", "http://a"), "w");
  // Three more sites at their share fill the store; a new site takes the
  // value used longest ago of one of those holding the most: here the first
  // site's, whose c1 was set before all else.
  fill(1, 3, kValueSiteShare);
  EXPECT_EQ(setLumacrestValue("https://new.example", "n", "*", 1, "v"), 0);
  EXPECT_EQ(valuesOf(kSite), kValueSiteShare - 1);
  EXPECT_EQ(get("c1", "http://a"), "");
  EXPECT_EQ(get("c0", "http://a"), "w");
  // With every site holding one value and a session in use, a new site
  // finds no room, and nobody's single value goes.
  Standing inUse;
  inUse.allInUse = true;
  clearAll();
  fill(0, kValueSlotCount, 1);
  EXPECT_EQ(setLumacrestValue(kSite, "c", "a", 0, "v", inUse), 61019);
  for (int site = 0; site < kValueSlotCount; ++site) EXPECT_EQ(valuesOf("https://s" + std::to_string(site) + ".example"), 1);
  // A site holding two takes none of another site in use: its own value
  // used longest ago gives way.
  clearAll();
  fill(0, kValueSlotCount / 2, 2);
  EXPECT_EQ(setLumacrestValue("https://s0.example", "c2", "*", 1, "v", inUse), 0);
  EXPECT_TRUE(test::storedValueBytes("https://s0.example", "c0").empty());
  EXPECT_EQ(valuesOf("https://s0.example"), 2);
  for (int site = 1; site < kValueSlotCount / 2; ++site) EXPECT_EQ(valuesOf(nthSite(site)), 2);
  EXPECT_EQ(setLumacrestValue("https://s0.example", "c3", "*", 1, "v", inUse), 0);
  // Values whose time ran out give way to anyone.
  g_now += static_cast<std::int64_t>(kMaxValueTimeoutMinutes) * 60 + 1;
  EXPECT_EQ(setLumacrestValue("https://s0.example", "c4", "*", 1, "v", inUse), 0);
  EXPECT_EQ(valuesOf("https://s1.example"), 0);
}

// A bank's values are how it keeps its state between pages, and sites cost
// a page nothing: a flood of fresh sites storing theirs takes none of the
// bank's values, and the bank's next store finds room.
TEST_F(ValueStoreTest, ABanksValuesAndItsNextStoreSurviveAFloodOfSites) {
  const std::string bank = "https://www.bank.com.tw";
  struct Case {
    const char* name;
    bool bankKept;
    bool bankInUse;
    bool floodInUse;  // the flood's sites keep a session in use
  } const cases[] = {
      {"a bank in use, sites that left", false, true, false},
      {"a kept bank, sites that left", true, false, false},
      {"a kept bank, sites in use", true, false, true},
      {"a kept bank in use, sites in use", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    Standing standing;
    if (c.bankKept) standing.keptSites.insert(bank);
    if (c.bankInUse) standing.inUseSites.insert(bank);
    for (const char* channel : {"tok", "b0", "b1"}) {
      ASSERT_EQ(setLumacrestValue(bank, channel, "www.bank.com.tw", kMaxValueTimeoutMinutes, channel, standing), 0);
    }
    int stored = 0;
    for (int site = 0; site < 40; ++site) {
      if (c.floodInUse) standing.inUseSites.insert(nthSite(site));
      const int code = setLumacrestValue(nthSite(site), "c0", "*", kMaxValueTimeoutMinutes, "v", standing);
      EXPECT_TRUE(code == 0 || code == 61019) << code;
      stored += code == 0 ? 1 : 0;
    }
    // Sites that left take each other's places; sites in use fill the rest.
    EXPECT_EQ(stored, c.floodInUse ? kValueSlotCount - 3 : 40);
    for (const char* channel : {"tok", "b0", "b1"}) {
      rt::Text v = getLumacrestValue(bank, channel, "https://www.bank.com.tw");
      EXPECT_STREQ(v.get(), channel);
    }
    EXPECT_EQ(setLumacrestValue(bank, "b2", "www.bank.com.tw", kMaxValueTimeoutMinutes, "b2", standing), 0);
    for (const char* channel : {"tok", "b0", "b1", "b2"}) {
      rt::Text v = getLumacrestValue(bank, channel, "https://www.bank.com.tw");
      EXPECT_STREQ(v.get(), channel);
    }
  }
}

// Who gives way in a full store: kept sites' values never to another site;
// then values of sites with no session in use, of the site holding the most
// first; then, to a kept site only, values of sites not kept that are in
// use; then the setter's own; else 61019. Each case fills the store in the
// order given (c0, c1, ... of each site) and sets one new value.
TEST_F(ValueStoreTest, WhichValueGivesWay) {
  struct Holder {
    const char* site;
    int values;
    bool kept;
    bool inUse;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    Holder setter;
    int code;
    const char* loser;  // the site whose value gave way; nullptr: none
  } const cases[] = {
      {"a site that left gives way before sites in use",
       {{"https://u1.example", 4, false, true}, {"https://left.example", 4, false, false},
        {"https://u2.example", 4, false, true}, {"https://u3.example", 4, false, true}},
       {"https://new.example", 0, false, true}, 0, "https://left.example"},
      {"of sites that left, the one holding the most, though used later",
       {{"https://l1.example", 2, false, false}, {"https://l2.example", 3, false, false},
        {"https://u1.example", 4, false, true}, {"https://u2.example", 4, false, true},
        {"https://u3.example", 3, false, true}},
       {"https://new.example", 0, false, true}, 0, "https://l2.example"},
      {"kept sites' values give way to no other site, kept or not",
       {{"https://k1.example", 4, true, false}, {"https://k2.example", 4, true, false},
        {"https://k3.example", 4, true, false}, {"https://k4.example", 4, true, false}},
       {"https://new.example", 0, false, true}, 61019, nullptr},
      {"kept sites' values give way to no other kept site",
       {{"https://k1.example", 4, true, false}, {"https://k2.example", 4, true, false},
        {"https://k3.example", 4, true, false}, {"https://k4.example", 4, true, false}},
       {"https://k5.example", 0, true, true}, 61019, nullptr},
      {"sites in use give way to no site that is not kept",
       {{"https://u1.example", 4, false, true}, {"https://u2.example", 4, false, true},
        {"https://u3.example", 4, false, true}, {"https://u4.example", 4, false, true}},
       {"https://new.example", 0, false, true}, 61019, nullptr},
      {"sites in use that are not kept give way to a kept site",
       {{"https://u1.example", 4, false, true}, {"https://u2.example", 4, false, true},
        {"https://u3.example", 4, false, true}, {"https://u4.example", 4, false, true}},
       {"https://kept.example", 0, true, true}, 0, "https://u1.example"},
      {"the setter's own value before another site's in use",
       {{"https://setter.example", 2, false, true}, {"https://u1.example", 4, false, true},
        {"https://u2.example", 4, false, true}, {"https://u3.example", 4, false, true},
        {"https://u4.example", 2, false, true}},
       {"https://setter.example", 2, false, true}, 0, "https://setter.example"},
      {"a kept setter takes a site's not kept before its own",
       {{"https://kept.example", 2, true, true}, {"https://u1.example", 4, false, true},
        {"https://u2.example", 4, false, true}, {"https://u3.example", 4, false, true},
        {"https://u4.example", 2, false, true}},
       {"https://kept.example", 2, true, true}, 0, "https://u1.example"},
      {"a kept setter among kept sites takes its own",
       {{"https://kept.example", 2, true, false}, {"https://k1.example", 4, true, false},
        {"https://k2.example", 4, true, false}, {"https://k3.example", 4, true, false},
        {"https://k4.example", 2, true, false}},
       {"https://kept.example", 2, true, true}, 0, "https://kept.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    Standing standing;
    for (const Holder& h : c.holders) {
      if (h.kept) standing.keptSites.insert(h.site);
      if (h.inUse) standing.inUseSites.insert(h.site);
      for (int i = 0; i < h.values; ++i) {
        ASSERT_EQ(setLumacrestValue(h.site, ("c" + std::to_string(i)).c_str(), "*", 0, "v", standing), 0);
      }
    }
    if (c.setter.kept) standing.keptSites.insert(c.setter.site);
    if (c.setter.inUse) standing.inUseSites.insert(c.setter.site);
    EXPECT_EQ(setLumacrestValue(c.setter.site, "new", "*", 0, "v", standing), c.code);
    for (const Holder& h : c.holders) {
      const bool lost = c.loser != nullptr && std::string(c.loser) == h.site;
      EXPECT_EQ(valuesOf(h.site), h.values - (lost ? 1 : 0)) << h.site;
      // The value used longest ago is the one that went.
      if (lost) {
        EXPECT_TRUE(test::storedValueBytes(h.site, "c0").empty()) << h.site;
      }
    }
    EXPECT_EQ(test::storedValueBytes(c.setter.site, "new").empty(), c.code != 0);
  }
}

struct DomainCase {
  const char* list;
  const char* origin;
  bool allowed;
};

TEST(DomainCheckTest, ListsAgainstOrigins) {
  const DomainCase cases[] = {
      {" bank.example ; .pay.example ", "https://bank.example", true},
      {" bank.example ; .pay.example ", "http://bank.example:8443", true},
      {" bank.example ; .pay.example ", "https://www.bank.example", false},
      {" bank.example ; .pay.example ", "https://a.b.pay.example", true},
      {" bank.example ; .pay.example ", "https://pay.example", false},
      {" bank.example ; .pay.example ", "https://evilpay.example", false},
      {"bank.", "https://bank.example", true},
      {"bank.example/", "https://bank.example/", true},
      {"bank.example", "https://bank.example/", true},
      {"bank.example", "https://bank.example/path", false},
      {"bank.example", "ftp://bank.example", false},
      {"bank.example", "https://BANK.example", false},
      {"bank.example", "https://bank.examplex", false},
      {"b?nk.example", "https://bank.example", false},
      {"bank.exampl[e]", "https://bank.example", false},
      {"(bank|evil).example", "https://evil.example", false},
      {"bank.example", "https://bank-.example", false},
      {"127.0.0.1", "http://127.0.0.1:80", true},
      {"*.0.0.1", "http://127.0.0.1", true},
      {"*", "https://256.1.1.1", true},  // a host name of digit labels
      {";;", "https://a", false},
  };
  for (const DomainCase& c : cases) {
    setUnlockURL(c.list);
    checkUnlockURL(c.origin);
    EXPECT_EQ(isUnlockURLAllowed(), c.allowed) << c.list << " / " << c.origin;
    clearUnlockURL();
  }
}

TEST(DomainCheckTest, OriginShape) {
  const std::pair<const char*, bool> cases[] = {
      {"https://a", true},
      {"http://a-b.c1:80", true},
      {"https://a/", true},
      {"https://a/:80", true},
      {"https://1.2.3.4", true},
      {"https://a:", false},
      {"https://a:8x", false},
      {"https://-a", false},
      {"https://a..b", false},
      {"https://a b", false},
      {"https://a_b", false},
      {"https:/a", false},
      {"null", false},
      {"", false},
      {"https://a/b", false},
      {"https://user@a", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(isOriginShape(origin), ok) << origin;
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  EXPECT_TRUE(isOriginShape(("https://" + label63).c_str()));
  EXPECT_FALSE(isOriginShape(("https://" + label64).c_str()));
}

TEST(DomainCheckTest, GlobMatcher) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "", true},          {"*", "abc", true},      {"a*c", "abbbc", true},
      {"a*c", "ab", false},     {"*.b", "x.y.b", true},  {"*.b", "b", false},
      {"a.b", "axb", false},    {"a*", "a b", false},    {"**", "ab", true},
      {"a*b*c", "aXbYbZc", true}, {"a\\.b", "a.b", false}, {"", "", true},
  };
  for (const auto& [p, t, ok] : cases) EXPECT_EQ(globMatch(p, t), ok) << p << " / " << t;
}

TEST(DomainCheckTest, HostileListsAreHarmlessAndFast) {
  const std::clock_t start = std::clock();
  // Patterns that make a backtracking expression engine explode.
  std::string evil = "(a+)+$;(a|a)*b;" + std::string(2000, '*') + "b;[;\\;.*.*.*.*c";
  const std::string host = std::string(2000, 'a');
  setUnlockURL(evil.c_str());
  checkUnlockURL(("https://" + host.substr(0, 63) + "." + host.substr(0, 63)).c_str());
  EXPECT_FALSE(isUnlockURLAllowed());
  clearUnlockURL();
  // 10 KB strings: over-long lists and origins are refused outright.
  const std::string big(10 * 1024, 'a');
  setUnlockURL(big.c_str());
  EXPECT_TRUE(unlockURLList().empty());
  setUnlockURL("*");
  checkUnlockURL(("https://" + big).c_str());
  EXPECT_FALSE(isUnlockURLAllowed());
  clearUnlockURL();
  // Long but within the limits: a list of many stars against a long host.
  std::string stars;
  while (stars.size() < kMaxDomainListLength - 2) stars += "*a";
  std::string longHost;
  while (longHost.size() < 1900) longHost += std::string(60, 'a') + ".";
  longHost += "b";
  setUnlockURL(stars.c_str());
  checkUnlockURL(("https://" + longHost).c_str());
  EXPECT_FALSE(isUnlockURLAllowed());
  clearUnlockURL();
  // A backtracking matcher takes hours of CPU on these; ours takes
  // milliseconds. The bound only tells the two apart.
  EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 20.0);
}

}  // namespace
}  // namespace brix::service
