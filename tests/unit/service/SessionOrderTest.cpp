// Where a new session goes in a full table, on a clock of the test's own:
// each step of the order on a table built by hand, then banks of every shape
// running their flows against pages that flood the table.
#include "service/SessionOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brix::service {
namespace {

constexpr int kSlots = 32;
constexpr char kBank[] = "https://bank.example";
constexpr char kEvil[] = "https://evil.example";
constexpr std::int64_t kStart = 10'000'000;

std::string nth(const char* prefix, std::size_t i) {
  return std::string("https://") + prefix + std::to_string(i) + ".example";
}

// --- Each step of the order ---

struct HandSlot {
  const char* site;
  std::int64_t idleMs;  // since its creation or last call
  bool kept = false;
};

struct OrderCase {
  const char* name;
  std::vector<HandSlot> slots;  // in creation order, from slot 0 on
  // The rest of the table: `free` slots stay free, the others hold one
  // session each of a site of its own, called a second ago.
  int free;
  const char* newcomer;
  bool newcomerKept;
  bool anySiteKept;
  int expected;  // the hand slot that gives way, kFreeSlot, or -1: refused
};
constexpr int kFreeSlot = -2;
constexpr std::int64_t kLife = kMinimumLifeMs;

// `n` sessions of `site`, idle from `idleMs` on, one millisecond apart (the
// first made is the one idle longest).
std::vector<HandSlot> many(const char* site, int n, std::int64_t idleMs, bool kept = false) {
  std::vector<HandSlot> out;
  for (int i = 0; i < n; ++i) out.push_back({site, idleMs - i, kept});
  return out;
}
std::vector<HandSlot> operator+(std::vector<HandSlot> a, const std::vector<HandSlot>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SessionOrder, EachStepOfTheOrder) {
  const OrderCase cases[] = {
      {"its own left session before another's left longer",
       {{kEvil, 3 * kLife}, {kBank, kLife}},
       0, kBank, false, false, 1},
      {"another site's left session, the one unused longest, not the one created first",
       {{kEvil, kLife + 5}, {"https://other.example", kLife + 9}},
       0, kBank, false, false, 1},
      {"left at exactly the minimum life",
       {{kEvil, kLife}},
       0, kBank, false, false, 0},
      {"one millisecond short of it: in use, refused",
       {{kEvil, kLife - 1}},
       0, kBank, false, false, -1},
      {"a left session before another site's beyond its share",
       many(kEvil, 12, 1000) + std::vector<HandSlot>{{"https://other.example", kLife + 1}},
       0, kBank, false, false, 12},
      {"its own beyond its share before another's: the one used longest ago",
       many(kEvil, 12, 1000) + many(kBank, 8, 500),
       0, kBank, false, false, 12},
      {"its own beyond its share before another site's left session: a site never grows past its share",
       many(kEvil, 9, 1000) + std::vector<HandSlot>{{"https://other.example", 3 * kLife}},
       0, kEvil, false, false, 0},
      {"the new session counts: seven in use leave room for it",
       many(kEvil, 7, 1000) + many(kBank, 7, 500),
       0, kBank, false, false, -1},
      {"another site's beyond its share: the site holding the most, its session used longest ago",
       many(kEvil, 10, 1000) + many("https://other.example", 12, 800),
       0, kBank, false, false, 10},
      {"sessions within their share, all in use: refused, whatever their sites",
       many(kEvil, 8, 1000) + many("https://other.example", 8, 2000),
       0, kBank, false, false, -1},
      {"equal times: the one created first",
       {{kEvil, kLife + 7}, {"https://other.example", kLife + 7}},
       0, kBank, false, false, 0},
      {"a free slot first, though others are left",
       {{kEvil, 5 * kLife}},
       1, kBank, false, false, kFreeSlot},
      {"no site kept: every place is anyone's",
       {},
       1, kBank, false, false, kFreeSlot},
      {"some site kept, the others at their bound: a free place is not theirs, nothing of theirs gives way",
       {},
       kKeptPlaces, kBank, false, true, -1},
      {"the same bound: a left session of a kept site is not theirs either",
       {{"https://kept.example", 3 * kLife, true}},
       kKeptPlaces - 1, kBank, false, true, -1},
      {"the same bound: a left session of theirs gives way",
       {{kEvil, kLife}},
       kKeptPlaces, kBank, false, true, 0},
      {"a kept site takes a free place",
       {},
       kKeptPlaces, kBank, true, true, kFreeSlot},
      {"below the bound, the others take a kept site's left session",
       many("https://kept.example", kKeptPlaces + 1, 2 * kLife, true),
       0, kBank, false, true, 0},
  };
  for (const OrderCase& c : cases) {
    std::array<std::string, kSlots> sites;
    std::array<SlotShare, kSlots> slots{};
    const int filled = kSlots - c.free;
    ASSERT_LE(static_cast<int>(c.slots.size()), filled) << c.name;
    for (int i = 0; i < filled; ++i) {
      const bool hand = i < static_cast<int>(c.slots.size());
      sites[i] = hand ? c.slots[i].site : nth("f", i);
      const std::int64_t idle = hand ? c.slots[i].idleMs : 1000;
      slots[i] = SlotShare{true, sites[i], hand && c.slots[i].kept, static_cast<std::uint64_t>(i), kStart - idle};
    }
    const Opening opening{c.newcomer, c.newcomerKept, c.anySiteKept, kStart, kLife};
    const Place place = placeForNewSession(slots.data(), kSlots, opening);
    if (c.expected == kFreeSlot) {
      EXPECT_GE(place.index, filled) << c.name;
      EXPECT_FALSE(place.givesWay) << c.name;
    } else {
      EXPECT_EQ(place.index, c.expected) << c.name;
      EXPECT_EQ(place.givesWay, c.expected >= 0) << c.name;
    }
  }
}

// --- Banks against floods ---

// A table as the dispatcher keeps it, on the test's clock.
struct Table {
  struct Handle {
    int index = -1;
    std::uint64_t created = 0;
  };
  std::array<std::string, kSlots> sites;
  std::array<SlotShare, kSlots> slots{};
  std::set<std::string> kept;
  std::uint64_t created = 0;
  std::int64_t now = kStart;

  std::optional<Handle> open(const std::string& site) {
    for (int i = 0; i < kSlots; ++i) slots[i].keptSite = slots[i].occupied && kept.count(sites[i]) > 0;
    const Opening opening{site, kept.count(site) > 0, !kept.empty(), now, kMinimumLifeMs};
    const Place place = placeForNewSession(slots.data(), kSlots, opening);
    if (place.index < 0) return std::nullopt;
    EXPECT_EQ(place.givesWay, slots[place.index].occupied);
    sites[place.index] = site;
    slots[place.index] = SlotShare{true, sites[place.index], false, created++, now};
    return Handle{place.index, slots[place.index].created};
  }
  bool alive(const Handle& h) const { return slots[h.index].occupied && slots[h.index].created == h.created; }
  bool call(const Handle& h) {
    if (!alive(h)) return false;
    slots[h.index].lastUsedMs = now;
    return true;
  }
};

constexpr std::int64_t kTickMs = 100;

struct BankShape {
  const char* name;
  bool kept;         // answered right with the user's own values before
  int leftSessions;  // page loads that never released their answered sessions
  bool twoComponents;
};

struct FloodShape {
  const char* name;
  int everyTicks;        // 0: no flood
  int perOpening;        // sessions opened each time
  std::size_t sites;     // 0: a fresh site for each session
  bool keepsInUse;       // calls every session it holds at each opening
};

struct Outcome {
  int completed = 0;
  int refused = 0;  // flows that got no session within their tries
  int lost = 0;     // flows that got their sessions and lost one
  int floodOpened = 0;
};

constexpr int kFlows = 10;
constexpr int kOpenTries = 10;  // one a second

// Ten bank flows, one after another: a new session (and one of the second
// component), the challenge, the server's answer 0.3 s later, five calls 1
// and 2 s apart; a flow's sessions are never released. The flood runs from
// its start, 10 s before the first flow.
Outcome run(const BankShape& bank, const FloodShape& flood) {
  Table t;
  Outcome out;
  if (bank.kept) t.kept.insert(kBank);
  for (int i = 0; i < bank.leftSessions; ++i) {
    auto h = t.open(kBank);
    EXPECT_TRUE(h.has_value());
    t.now += 50;
    if (h) t.call(*h);
  }
  std::size_t next = 0;
  std::vector<Table::Handle> floodHeld;
  auto floodTick = [&](std::int64_t tick) {
    if (flood.everyTicks == 0 || tick % flood.everyTicks != 0) return;
    for (int k = 0; k < flood.perOpening; ++k) {
      const std::string site = flood.sites == 0 ? nth("fresh", next++) : nth("f", next++ % flood.sites);
      if (auto h = t.open(site)) {
        ++out.floodOpened;
        if (flood.keepsInUse) floodHeld.push_back(*h);
      }
    }
    std::erase_if(floodHeld, [&](const Table::Handle& h) { return !t.call(h); });
  };
  std::int64_t tick = 0;
  auto wait = [&](std::int64_t ms) {
    for (std::int64_t end = t.now + ms; t.now < end; t.now += kTickMs) floodTick(tick++);
  };
  auto openRetrying = [&]() -> std::optional<Table::Handle> {
    for (int i = 0; i < kOpenTries; ++i) {
      if (auto h = t.open(kBank)) return h;
      wait(1000);
    }
    return std::nullopt;
  };
  wait(10'000);
  for (int flow = 0; flow < kFlows; ++flow) {
    std::vector<Table::Handle> held;
    auto first = openRetrying();
    if (!first) {
      ++out.refused;
      continue;
    }
    held.push_back(*first);
    bool ok = t.call(*first);  // the challenge
    if (bank.twoComponents) {
      // The page opens its second component's session before it answers.
      auto second = openRetrying();
      if (!second) {
        ++out.refused;
        continue;
      }
      held.push_back(*second);
    }
    wait(300);
    for (const Table::Handle& h : held) ok = t.call(h) && ok;  // the server's answer
    for (int call = 0; call < 5; ++call) {
      wait(call % 2 == 0 ? 1000 : 2000);
      for (const Table::Handle& h : held) ok = t.call(h) && ok;
    }
    ++(ok ? out.completed : out.lost);
  }
  return out;
}

TEST(SessionOrder, BankFlowsAgainstFloods) {
  const BankShape banks[] = {
      {"31 left answered sessions, kept", true, 31, false},
      {"31 left answered sessions, kept, two components", true, 31, true},
      {"built-in values", false, 0, false},
      {"built-in values, two components", false, 0, true},
      {"kept", true, 0, false},
  };
  const FloodShape floods[] = {
      {"no flood", 0, 0, 0, false},
      {"one origin, a session each 0.2 s", 2, 1, 1, false},
      {"one site, 8 sessions a second", 5, 4, 1, false},
      {"a fresh site for each session, 8 a second", 5, 4, 0, false},
      {"40 sites in turn, 8 sessions a second", 5, 4, 40, false},
      {"1024 sites that keep their sessions in use", 5, 4, 1024, true},
  };
  for (const BankShape& bank : banks) {
    for (const FloodShape& flood : floods) {
      const Outcome o = run(bank, flood);
      const std::string name = std::string(bank.name) + " against " + flood.name;
      // A flow that got its sessions is never ended, whatever the flood.
      EXPECT_EQ(o.lost, 0) << name;
      EXPECT_EQ(o.completed + o.refused, kFlows) << name;
      const bool manySites = flood.sites != 1 && flood.everyTicks != 0;
      if (bank.kept || !manySites) {
        EXPECT_EQ(o.completed, kFlows) << name;
      } else {
        // With the built-in values the service cannot tell a bank from
        // these pages: its new sessions wait or are refused.
        EXPECT_GT(o.refused, 0) << name;
      }
      if (flood.everyTicks != 0) {
        EXPECT_GE(o.floodOpened, kSlots - kKeptPlaces) << name << ": the flood ran";
      }
    }
  }
}

// A site's newcomer takes its own left sessions first: a bank's new page
// takes over the sessions its earlier pages left, and other sites' left
// sessions stay.
TEST(SessionOrder, ABanksNewPageTakesOverItsOwnLeftSessions) {
  Table t;
  std::vector<Table::Handle> others;
  for (int i = 0; i < 16; ++i) others.push_back(*t.open(nth("o", i)));
  std::vector<Table::Handle> left;
  for (int i = 0; i < 16; ++i) left.push_back(*t.open(kBank));
  t.now += 3 * kMinimumLifeMs;
  for (int i = 0; i < 16; ++i) {
    const auto h = t.open(kBank);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->index, left[static_cast<std::size_t>(i)].index) << "the bank's own left session, oldest first";
  }
  for (const Table::Handle& h : others) EXPECT_TRUE(t.alive(h));
  // Now another site's opening takes a left session of the others (the
  // bank's are in use).
  const auto h = t.open("https://new.example");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->index, others[0].index);
}

}  // namespace
}  // namespace brix::service
