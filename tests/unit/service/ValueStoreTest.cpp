// The value store: channels, domain lists, time-outs and the domain check.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdint>
#include <cstring>
#include <string>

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
  // Shares even out: with every site holding one value, a new site finds no
  // room, and nobody's single value goes.
  clearAll();
  fill(0, kValueSlotCount, 1);
  EXPECT_EQ(setLumacrestValue(kSite, "c", "a", 0, "v"), 61019);
  for (int site = 0; site < kValueSlotCount; ++site) EXPECT_EQ(valuesOf("https://s" + std::to_string(site) + ".example"), 1);
  // A site holding two may not take one of a site holding two.
  clearAll();
  fill(0, kValueSlotCount / 2, 2);
  EXPECT_EQ(setLumacrestValue("https://s0.example", "c2", "*", 1, "v"), 61019);
  // Values whose time ran out give way to anyone.
  g_now += static_cast<std::int64_t>(kMaxValueTimeoutMinutes) * 60 + 1;
  EXPECT_EQ(setLumacrestValue("https://s0.example", "c2", "*", 1, "v"), 0);
  EXPECT_EQ(valuesOf("https://s1.example"), 0);
}

TEST_F(ValueStoreTest, SlidingTimeout) {
  ASSERT_EQ(setLumacrestValue(kSite, "c", "a", 1, "v"), 0);
  g_now += 30;
  EXPECT_EQ(get("c", "https://a"), "v");
  g_now += 60;  // a minute after the last read, not after the set
  EXPECT_EQ(get("c", "https://a"), "v");
  g_now += 61;
  EXPECT_EQ(get("c", "https://a"), "");
  // A refused origin does not move the expiry or reveal anything.
  ASSERT_EQ(setLumacrestValue(kSite, "d", "a", 1, "w"), 0);
  EXPECT_EQ(get("d", "https://b"), "");
}

TEST_F(ValueStoreTest, EmptyDomainListAllowsNobody) {
  ASSERT_EQ(setLumacrestValue(kSite, "open", "*", 0, "v"), 0);
  EXPECT_EQ(get("open", "https://x.example"), "v");
  ASSERT_EQ(setLumacrestValue(kSite, "closed", "", 0, "v"), 0);
  EXPECT_EQ(get("closed", "https://x.example"), "");
  EXPECT_TRUE(unlockURLList().empty());
}

TEST_F(ValueStoreTest, ValuesAreKeptEnciphered) {
  ASSERT_EQ(setLumacrestValue(kSite, "c", "a", 0, "PLAIN-CANARY"), 0);
  const std::string stored = test::storedValueBytes(kSite, "c");
  // The marker and the value enciphered in whole 16-byte blocks.
  EXPECT_EQ(stored.size() % 16, 0u);
  EXPECT_GE(stored.size(), std::strlen("LumacrestAESCBC") + std::strlen("PLAIN-CANARY"));
  EXPECT_EQ(stored.find("PLAIN-CANARY"), std::string::npos);
  EXPECT_EQ(stored.find("LumacrestAESCBC"), std::string::npos);
  EXPECT_EQ(get("c", "https://a"), "PLAIN-CANARY");
  // Under a key of its own run: a key drawn again no longer deciphers it.
  initLumacrestValueKey();
  EXPECT_NE(get("c", "https://a"), "PLAIN-CANARY");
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
