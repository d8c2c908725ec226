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

int valuesOf(const std::string& site) {
  int n = 0;
  for (int i = 0; i < kValueSlotCount; ++i) n += test::storedValueBytes(site, ("c" + std::to_string(i)).c_str()).empty() ? 0 : 1;
  return n;
}

// The kept sites, as the dispatcher tells them.
struct Standing final : ValueSiteStanding {
  std::set<std::string> keptSites;
  bool kept(const std::string& site) const override { return keptSites.count(site) != 0; }
};

std::string nthSite(int n) { return "https://s" + std::to_string(n) + ".example"; }

const std::int32_t kDay = kMaxValueTimeoutMinutes;

TEST_F(ValueStoreTest, ASiteHoldsItsShare) {
  for (int i = 0; i < kValueSiteShare; ++i) {
    EXPECT_EQ(setLumacrestValue(kSite, ("c" + std::to_string(i)).c_str(), "a", 0, "v"), 0);
  }
  // A fifth channel is refused, however the time-outs are set, with the
  // store nearly empty; a value of its own is still replaced.
  EXPECT_EQ(setLumacrestValue(kSite, "extra", "a", 0, "v"), 61019);
  EXPECT_EQ(setLumacrestValue(kSite, "C0", "a", 0, "w"), 0);
  EXPECT_EQ(get("c0", "http://a"), "w");
  EXPECT_EQ(valuesOf(kSite), kValueSiteShare);
}

// Who may take a slot for a new channel. Each case fills the store with its
// holders' values (c0, c1, ... of each, with the holder's time-out), moves
// the clock on, and sets one new value: a value in its time never gives
// way to another site's, sites that are not kept leave the kept sites'
// slots free, and values whose time ran out go for anyone.
TEST_F(ValueStoreTest, WhoTakesASlot) {
  struct Holder {
    const char* site;
    int values;
    bool kept;
    std::int32_t timeout;  // minutes
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    std::int64_t laterSeconds;
    Holder setter;
    int code;
    const char* expiredSite;  // whose values ran out and went; nullptr: none
  } const cases[] = {
      {"sites not kept leave the kept sites' slots free",
       {{"https://a.example", 4, false, kDay}, {"https://b.example", 4, false, kDay},
        {"https://c.example", 4, false, kDay}},
       0, {"https://new.example", 0, false, kDay}, 61019, nullptr},
      {"a kept site takes one of them",
       {{"https://a.example", 4, false, kDay}, {"https://b.example", 4, false, kDay},
        {"https://c.example", 4, false, kDay}},
       0, {"https://kept.example", 0, true, kDay}, 0, nullptr},
      {"the setter's own values in their time stay too",
       {{"https://setter.example", 2, false, kDay}, {"https://a.example", 4, false, kDay},
        {"https://b.example", 4, false, kDay}, {"https://c.example", 2, false, kDay}},
       0, {"https://setter.example", 2, false, kDay}, 61019, nullptr},
      {"a full store of kept sites takes no other kept site's value",
       {{"https://k1.example", 4, true, kDay}, {"https://k2.example", 4, true, kDay},
        {"https://k3.example", 4, true, kDay}, {"https://k4.example", 4, true, kDay}},
       0, {"https://k5.example", 0, true, kDay}, 61019, nullptr},
      {"kept sites past their own slots leave the rest to sites not kept",
       {{"https://k1.example", 4, true, kDay}, {"https://k2.example", 4, true, kDay},
        {"https://k3.example", 4, true, kDay}},
       0, {"https://new.example", 0, false, kDay}, 0, nullptr},
      {"values whose time ran out give way to anyone",
       {{"https://a.example", 4, false, kDay}, {"https://short.example", 4, false, 1},
        {"https://c.example", 4, false, kDay}},
       2 * 60, {"https://new.example", 0, false, kDay}, 0, "https://short.example"},
      {"... in a full store, to a kept site",
       {{"https://k1.example", 4, true, kDay}, {"https://short.example", 4, false, 1},
        {"https://k3.example", 4, true, kDay}, {"https://k4.example", 4, true, kDay}},
       2 * 60, {"https://kept.example", 0, true, kDay}, 0, "https://short.example"},
      {"values without a time-out stay past any time",
       {{"https://a.example", 4, false, 0}, {"https://b.example", 4, false, 0},
        {"https://c.example", 4, false, 0}},
       static_cast<std::int64_t>(kDay) * 60 * 2, {"https://new.example", 0, false, kDay}, 61019, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    g_now = 1'700'000'000;
    Standing standing;
    for (const Holder& h : c.holders) {
      if (h.kept) standing.keptSites.insert(h.site);
      for (int i = 0; i < h.values; ++i) {
        ASSERT_EQ(setLumacrestValue(h.site, ("c" + std::to_string(i)).c_str(), "*", h.timeout, "v", standing), 0);
      }
    }
    g_now += c.laterSeconds;
    if (c.setter.kept) standing.keptSites.insert(c.setter.site);
    EXPECT_EQ(setLumacrestValue(c.setter.site, "new", "*", c.setter.timeout, "v", standing), c.code);
    for (const Holder& h : c.holders) {
      const bool expired = c.expiredSite != nullptr && std::string(c.expiredSite) == h.site;
      EXPECT_EQ(valuesOf(h.site), expired ? 0 : h.values) << h.site;
    }
    EXPECT_EQ(test::storedValueBytes(c.setter.site, "new").empty(), c.code != 0);
  }
}

// A bank's values are how it keeps its state between pages, and sites cost
// a page nothing: 40 fresh sites storing theirs take none of the bank's
// values, whether or not it is kept. A kept bank's next store finds one of
// the slots only kept sites take; one that is not kept finds room once the
// flood's values ran out.
TEST_F(ValueStoreTest, ABanksValuesSurviveAFloodOfSites) {
  const std::string bank = "https://www.bank.com.tw";
  for (const bool bankKept : {false, true}) {
    SCOPED_TRACE(bankKept ? "a kept bank" : "a bank not kept");
    clearAll();
    g_now = 1'700'000'000;
    Standing standing;
    if (bankKept) standing.keptSites.insert(bank);
    for (const char* channel : {"tok", "b0", "b1"}) {
      ASSERT_EQ(setLumacrestValue(bank, channel, "www.bank.com.tw", kDay, channel, standing), 0);
    }
    int stored = 0;
    for (int site = 0; site < 40; ++site) {
      const int code = setLumacrestValue(nthSite(site), "c0", "*", 10, "v", standing);
      EXPECT_TRUE(code == 0 || code == 61019) << code;
      stored += code == 0 ? 1 : 0;
    }
    EXPECT_EQ(stored, kValueSlotCount - kKeptSiteSlots - (bankKept ? 0 : 3));
    for (const char* channel : {"tok", "b0", "b1"}) {
      rt::Text v = getLumacrestValue(bank, channel, "https://www.bank.com.tw");
      EXPECT_STREQ(v.get(), channel);
    }
    EXPECT_EQ(setLumacrestValue(bank, "b2", "www.bank.com.tw", kDay, "b2", standing), bankKept ? 0 : 61019);
    g_now += 11 * 60;
    EXPECT_EQ(setLumacrestValue(bank, "b2", "www.bank.com.tw", kDay, "b2", standing), 0);
    for (const char* channel : {"tok", "b0", "b1", "b2"}) {
      rt::Text v = getLumacrestValue(bank, channel, "https://www.bank.com.tw");
      EXPECT_STREQ(v.get(), channel);
    }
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
