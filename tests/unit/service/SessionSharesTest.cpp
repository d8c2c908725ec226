// Which session gives way in a full table, on a clock of the test's own:
// against pages that bring as many sites as they like, answer their own
// gates with the built-in values, or keep their sessions in use, a bank's
// new session lives until its server's answer guards it.
#include "service/SessionShares.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace brix::service {
namespace {

constexpr int kSlots = 32;
constexpr char kBank[] = "https://bank.example";

// A table of slots as the dispatcher keeps it: a new session takes a free
// slot or the one the order gives up, and a session given up unguarded is
// noted against its site.
struct Table {
  std::array<std::string, kSlots> sites;
  std::array<SlotShare, kSlots> slots{};
  WastedSessions wasted;
  std::uint64_t created = 0;
  std::int64_t now = 1'000'000;

  int open(const std::string& site, bool keptSite = false) {
    int index = -1;
    for (int i = 0; i < kSlots && index < 0; ++i) {
      if (!slots[i].occupied) index = i;
    }
    if (index < 0) {
      index = slotToGiveUp(slots.data(), kSlots, site, wasted, now);
      if (!slots[index].guarded) wasted.note(sites[index], now);
    }
    sites[index] = site;
    slots[index] = SlotShare{true, sites[index], false, keptSite, created++};
    return index;
  }
  bool holds(int index, std::uint64_t createdAs) const {
    return slots[index].occupied && slots[index].created == createdAs;
  }
};

std::string nth(const char* prefix, std::size_t i) {
  return std::string("https://") + prefix + std::to_string(i) + ".example";
}

// A flood of sessions from many sites, each a site of its own (nothing
// costs them), while a bank opens a session and waits for its server's
// answer: the bank's session outlives several times the table's size in
// the flood's openings, then is guarded, and the bank's later sessions,
// closed again, survive too.
TEST(SessionShares, ABanksNewSessionOutlivesAFloodFromAnyNumberOfSites) {
  const struct {
    const char* name;
    std::size_t sites;
    bool bankKept;
  } floods[] = {
      {"one site", 1, false},
      {"40 sites", 40, false},
      {"1024 sites", 1024, false},
      {"1024 sites, a bank that answered right before", 1024, true},
      {"5000 sites, past what is remembered, bank answered right before", 5000, true},
  };
  for (const auto& f : floods) {
    Table t;
    std::size_t next = 0;
    auto flood = [&](std::size_t openings) {
      for (std::size_t i = 0; i < openings; ++i) {
        t.open(nth("s", next++ % f.sites));
        t.now += 5;
      }
    };
    // The flood runs a while first (it has gone round its sites).
    flood(2 * f.sites + 2 * kSlots);
    for (int flow = 0; flow < 10; ++flow) {
      const int bank = t.open(kBank, f.bankKept || flow > 0);
      const std::uint64_t as = t.slots[bank].created;
      flood(8 * kSlots);
      ASSERT_TRUE(t.holds(bank, as)) << f.name << ", flow " << flow;
      // The right answer to the user's values guards it.
      t.slots[bank].guarded = true;
      t.slots[bank].keptSite = true;
      flood(kSlots);
      ASSERT_TRUE(t.holds(bank, as)) << f.name << ", flow " << flow << ", guarded";
    }
  }
}

TEST(SessionShares, TheOrderOfWhoGivesWay) {
  Table t;
  // A bank holding most of the table, all guarded, and a page of one site.
  std::vector<int> bank;
  for (int i = 0; i < 20; ++i) {
    bank.push_back(t.open(kBank));
    t.slots[bank.back()].guarded = true;
  }
  for (int i = 0; i < 12; ++i) t.open("https://evil.example");
  // The page opening more gives up its own; a new site does too (from the
  // page, which holds the most unguarded).
  for (int i = 0; i < 5; ++i) t.open("https://evil.example");
  const int other = t.open("https://other.example");
  for (const int b : bank) EXPECT_TRUE(t.slots[b].occupied && t.sites[b] == kBank);
  EXPECT_EQ(t.sites[other], "https://other.example");
  // Equal shares: the site that gave up more sessions goes first, even if
  // its session is the newer.
  Table u;
  for (int i = 0; i < kSlots; ++i) u.open(nth("s", i));
  u.wasted.note(nth("s", 20), u.now);
  int taken = u.open("https://fresh.example");
  EXPECT_EQ(u.sites[taken], "https://fresh.example");
  EXPECT_EQ(taken, 20);
  // Otherwise the one created first: a site opening a second session keeps
  // its first.
  taken = u.open(nth("s", 7));
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(u.sites[7], nth("s", 7));
  taken = u.open("https://another.example");
  EXPECT_EQ(taken, 1);
  // A site holding more than a small share gives up its own first.
  Table h;
  for (int i = 0; i < kSlots; ++i) h.open(i < 16 ? kBank : "https://evil.example");
  taken = h.open("https://evil.example");
  EXPECT_EQ(taken, 16);
  taken = h.open(kBank);
  EXPECT_EQ(taken, 17) << "the page that gave one up a moment ago";
  // A kept site's unguarded sessions go after every never-kept one, though it
  // holds more.
  Table k;
  const int kept1 = k.open(kBank, true);
  const int kept2 = k.open(kBank, true);
  for (int i = 0; i < kSlots - 2; ++i) k.open(nth("s", i));
  for (int i = 0; i < 3 * kSlots; ++i) k.open(nth("n", i));
  EXPECT_EQ(k.sites[kept1], kBank);
  EXPECT_EQ(k.sites[kept2], kBank);
  // Every session guarded: the site holding the most gives up the one it
  // created first.
  Table g;
  for (int i = 0; i < kSlots; ++i) {
    const int s = g.open(i < 20 ? kBank : "https://other.example", true);
    g.slots[s].guarded = true;
  }
  EXPECT_EQ(slotToGiveUp(g.slots.data(), kSlots, "https://x.example", g.wasted, g.now), 0);
  // An empty table gives up nothing.
  Table e;
  EXPECT_EQ(slotToGiveUp(e.slots.data(), kSlots, kBank, e.wasted, e.now), -1);
}

TEST(SessionShares, WastedSessionsHalveWithTimeAndStayBounded) {
  WastedSessions w;
  const std::int64_t half = WastedSessions::kHalfLifeMs;
  std::int64_t now = 3 * half;
  for (int i = 0; i < 8; ++i) w.note("https://a.example", now);
  EXPECT_EQ(w.count("https://a.example", now), 8u);
  EXPECT_EQ(w.count("https://a.example", now + half), 4u);
  EXPECT_EQ(w.count("https://a.example", now + 3 * half), 1u);
  EXPECT_EQ(w.count("https://a.example", now + 40 * half), 0u);
  EXPECT_EQ(w.count("https://b.example", now), 0u);
  // Many sites once each: the counted site is kept, the bound holds.
  w.note("https://a.example", now);
  for (std::size_t i = 0; i < 3 * WastedSessions::kSitesRemembered; ++i) w.note(nth("m", i), now);
  EXPECT_EQ(w.count("https://a.example", now), 9u);
  std::size_t remembered = 0;
  for (std::size_t i = 0; i < 3 * WastedSessions::kSitesRemembered; ++i) remembered += w.count(nth("m", i), now);
  EXPECT_LT(remembered, WastedSessions::kSitesRemembered);
}

}  // namespace
}  // namespace brix::service
