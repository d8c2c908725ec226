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
constexpr char kGpki[] = "GPKI";
constexpr char kWebAtm[] = "WebATM";

std::string nth(const char* prefix, std::size_t i) {
  return std::string("https://") + prefix + std::to_string(i) + ".example";
}

// --- Each step of the order ---

struct HandSlot {
  const char* site;
  std::int64_t idleMs;  // since its last call
  bool kept = false;
  std::int64_t ageMs = -1;  // since its creation; -1: its idle time
  bool gateOpened = false;
  bool inCall = false;
};

struct OrderCase {
  const char* name;
  std::vector<HandSlot> slots;  // in creation order, after the others
  // The rest of the table: `free` slots stay free, and one more when the
  // newcomer holds a place for its other component (it comes in at the door
  // within its share); the others hold one session each of a site of its
  // own, created before the hand's and called a second ago.
  int free;
  const char* newcomer;
  bool newcomerKept;
  int expected;  // the hand slot that gives way, kFreeSlot, or -1: refused
};
constexpr int kFreeSlot = -2;
constexpr std::int64_t kLife = kMinimumLifeMs;
constexpr std::int64_t kWait = waitInKeptPlaceMs(kLife);
constexpr int kUnkeptPlaces = kSlots - kKeptPlaces;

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
       0, kBank, false, 1},
      {"another site's left session, the one unused longest, not the one created first",
       {{kEvil, kLife + 5}, {"https://other.example", kLife + 9}},
       0, kBank, false, 1},
      {"left at exactly the minimum life",
       {{kEvil, kLife}},
       0, kBank, false, 0},
      {"one millisecond short of it: in use, refused",
       {{kEvil, kLife - 1}},
       0, kBank, false, -1},
      {"a left session before another site's beyond its share",
       many(kEvil, 12, 1000) + std::vector<HandSlot>{{"https://other.example", kLife + 1}},
       0, kBank, false, 12},
      {"its own beyond its share before another's: the one used longest ago",
       many(kEvil, 12, 1000) + many(kBank, 8, 500),
       0, kBank, false, 12},
      {"its own beyond its share before another site's left session: a site never grows past its share",
       many(kEvil, 9, 1000) + std::vector<HandSlot>{{"https://other.example", 3 * kLife}},
       0, kEvil, false, 0},
      {"the new session counts: seven in use leave room for it",
       many(kEvil, 7, 1000) + many(kBank, 7, 500),
       0, kBank, false, -1},
      {"another site's beyond its share: the site holding the most, its session used longest ago",
       many(kEvil, 10, 1000) + many("https://other.example", 12, 800),
       0, kBank, false, 10},
      {"sessions within their share, all in use: refused, whatever their sites",
       many(kEvil, 8, 1000) + many("https://other.example", 8, 2000),
       0, kBank, false, -1},
      {"equal times: the one created first",
       {{kEvil, kLife + 7}, {"https://other.example", kLife + 7}},
       0, kBank, false, 0},
      {"a session in a call never gives way, however long its page left it: the next one does",
       {{kEvil, 5 * kLife, false, -1, false, true}, {"https://other.example", kLife + 3}},
       0, kBank, false, 1},
      {"sessions in a call only: refused",
       {{kEvil, 5 * kLife, false, -1, false, true}},
       0, kBank, false, -1},
      {"a free slot first, though others are left",
       {{kEvil, 5 * kLife}},
       1, kBank, false, kFreeSlot},
  };
  for (const OrderCase& c : cases) {
    std::array<std::string, kSlots> sites;
    std::array<SlotShare, kSlots> slots{};
    // Within its share the newcomer holds a place too: one more is free.
    int ownInUse = 0;
    for (const HandSlot& h : c.slots) ownInUse += h.site == std::string_view(c.newcomer) && h.idleMs < kLife ? 1 : 0;
    const bool holds = ownInUse + 2 <= kShare;
    const int filled = kSlots - c.free - (holds ? 1 : 0);
    const int hand = static_cast<int>(c.slots.size());
    const int others = filled - hand;
    ASSERT_GE(others, 0) << c.name;
    for (int i = 0; i < filled; ++i) {
      const bool isHand = i >= others;
      // The others are kept sites': no session of this table waits in a
      // kept place (KeptPlaces below).
      const HandSlot h = isHand ? c.slots[i - others] : HandSlot{nullptr, 1000, true, 1000};
      sites[i] = isHand ? h.site : nth("f", i);
      const std::int64_t age = h.ageMs >= 0 ? h.ageMs : h.idleMs;
      slots[i] = SlotShare{true, sites[i], kGpki, h.kept, static_cast<std::uint64_t>(i), kStart - h.idleMs,
                           kStart - age, false, h.gateOpened, h.inCall};
    }
    const Opening opening{c.newcomer, kGpki, c.newcomerKept, kStart, kLife};
    const Place place = placeForNewSession(slots.data(), kSlots, opening);
    if (c.expected == kFreeSlot) {
      EXPECT_GE(place.index, filled) << c.name;
      EXPECT_TRUE(place.givingWay.empty()) << c.name;
    } else if (c.expected < 0) {
      EXPECT_EQ(place.index, -1) << c.name;
      EXPECT_TRUE(place.givingWay.empty()) << c.name;
    } else {
      EXPECT_EQ(place.index, others + c.expected) << c.name;
      EXPECT_EQ(place.givingWay, std::vector<int>{others + c.expected}) << c.name;
    }
    EXPECT_EQ(place.holdsPlace, holds && place.index >= 0) << c.name << ": a place held for its other component";
  }
}

// Sessions of sites not kept fill 24 places; one more waits in a kept
// place. Whether it gives way to a newcomer, by the newcomer, its wait, and
// its site's gate.
TEST(SessionOrder, KeptPlaces) {
  struct Case {
    const char* name;
    std::int64_t waitedMs;
    bool gateOpened;
    bool newcomerKept;
    bool waitingSiteKept;
    bool leftBeside;  // a session of another site, left, beside it
    bool ownSite;     // the newcomer is of the waiting session's site
    int expected;     // the slot that gives way, or -1: refused
  };
  constexpr int kWaiting = kUnkeptPlaces;
  const Case cases[] = {
      {"a kept site takes it at once", 1000, false, true, false, false, false, kWaiting},
      {"and though its page opened a gate", 1000, true, true, false, false, false, kWaiting},
      {"another site not before it waited", kWait - 1, false, false, false, false, false, -1},
      {"then it does", kWait, false, false, false, false, false, kWaiting},
      {"unless its page opened a gate on it", kWait, true, false, false, false, false, -1},
      {"a left session before it, for a kept site too", 1000, false, true, false, true, false, kWaiting + 1},
      {"a kept site's session there stays", 3 * kLife, false, true, true, false, false, -1},
      {"its own site's newcomer leaves it", kWait, false, false, false, false, true, -1},
  };
  for (const Case& c : cases) {
    std::array<std::string, kSlots> sites;
    std::array<SlotShare, kSlots> slots{};
    for (int i = 0; i < kUnkeptPlaces; ++i) {
      sites[i] = nth("u", i);
      slots[i] = SlotShare{true, sites[i], kGpki, false, static_cast<std::uint64_t>(i), kStart - 1000,
                           kStart - 10 * kLife, false, false};
    }
    const std::string newcomer = c.ownSite ? kEvil : kBank;
    sites[kWaiting] = c.waitingSiteKept ? "https://kept.example" : kEvil;
    slots[kWaiting] = SlotShare{true, sites[kWaiting], kGpki, c.waitingSiteKept, kWaiting, kStart - 1000,
                                kStart - c.waitedMs, false, c.gateOpened};
    // Kept sites' sessions in use in the other kept places, one free.
    for (int i = kWaiting + 1; i < kSlots - 1; ++i) {
      sites[i] = nth("k", i);
      const bool left = c.leftBeside && i == kWaiting + 1;
      slots[i] = SlotShare{true, sites[i], kGpki, !left, static_cast<std::uint64_t>(i),
                           kStart - (left ? kLife : 1000), kStart - 10 * kLife, false, false};
    }
    const Place place = placeForNewSession(slots.data(), kSlots, Opening{newcomer, kWebAtm, c.newcomerKept, kStart,
                                                                         kLife});
    EXPECT_EQ(place.index, c.expected) << c.name;
  }
  // Without the kept sites' sessions, a site not kept takes a free kept
  // place: it waits there.
  std::array<std::string, kSlots> sites;
  std::array<SlotShare, kSlots> slots{};
  for (int i = 0; i < kUnkeptPlaces; ++i) {
    sites[i] = nth("u", i);
    slots[i] = SlotShare{true, sites[i], kGpki, false, static_cast<std::uint64_t>(i), kStart, kStart, false, false};
  }
  EXPECT_EQ(placeForNewSession(slots.data(), kSlots, Opening{kBank, kGpki, false, kStart, kLife}).index,
            kUnkeptPlaces);
}

// A flow's later session takes the place its first one holds; a session at
// the door needs its place and the one it holds beside every held place.
TEST(SessionOrder, HeldPlaces) {
  std::array<SlotShare, kSlots> slots{};
  std::array<std::string, kSlots> sites;
  // 28 sessions in use of sites of their own; two of them hold a place.
  for (int i = 0; i < 28; ++i) {
    sites[i] = nth("f", i);
    slots[i] = SlotShare{true, sites[i], kGpki, false, static_cast<std::uint64_t>(i), kStart - 1000,
                         kStart - 1000, i < 2, false};
  }
  auto open = [&](const std::string& site, const char* component, bool kept = false) {
    return placeForNewSession(slots.data(), kSlots, Opening{site, component, kept, kStart, kLife});
  };
  // Four free places, two of them held: a new site fits.
  Place p = open(kBank, kGpki);
  EXPECT_EQ(p.index, 28);
  EXPECT_TRUE(p.holdsPlace);
  EXPECT_EQ(p.takesHeldPlaceOf, -1);
  // A third held place leaves none for another newcomer at the door.
  sites[28] = kBank;
  slots[28] = SlotShare{true, sites[28], kGpki, false, 28, kStart, kStart, true, false};
  EXPECT_EQ(open(kEvil, kGpki).index, -1);
  EXPECT_EQ(open(kBank, kGpki).index, -1) << "nor for the bank's second page at the door";
  // The flows' other components take their held places, whatever is free.
  const std::pair<std::string, int> flows[] = {{kBank, 28}, {sites[0], 0}};
  for (const auto& [site, holder] : flows) {
    const Place later = open(site, kWebAtm);
    EXPECT_GE(later.index, 29) << site;
    EXPECT_TRUE(later.givingWay.empty()) << site;
    EXPECT_EQ(later.takesHeldPlaceOf, holder) << site;
    EXPECT_FALSE(later.holdsPlace) << site;
  }
  // A held place lapses with its session's use: the session left, its
  // place is anyone's, and the session itself gives way.
  slots[0].lastUsedMs = kStart - kLife;
  slots[1].lastUsedMs = kStart - kLife;
  p = open(kEvil, kGpki);
  EXPECT_EQ(p.index, 29);
  EXPECT_TRUE(p.givingWay.empty());
  // A site within its share holds one; past it, none.
  for (int i = 2; i < 9; ++i) {
    sites[i] = kEvil;
    slots[i].site = sites[i];
  }
  slots[1].lastUsedMs = kStart - 1000;
  p = open(kEvil, kGpki);
  EXPECT_FALSE(p.holdsPlace) << "seven in use and the new one: its share";
}

// --- Bank flows against holders and floods ---

// A table as the dispatcher keeps it, on the test's clock.
struct Table {
  struct Handle {
    int index = -1;
    std::uint64_t created = 0;
  };
  std::array<std::string, kSlots> sites;
  std::array<std::string, kSlots> components;
  std::array<SlotShare, kSlots> slots{};
  std::set<std::string> kept;
  std::uint64_t created = 0;
  std::int64_t now = kStart;

  std::optional<Handle> open(const std::string& site, const char* component) {
    for (int i = 0; i < kSlots; ++i) slots[i].keptSite = slots[i].occupied && kept.count(sites[i]) > 0;
    const Place place = placeForNewSession(slots.data(), kSlots, Opening{site, component, kept.count(site) > 0, now,
                                                                         kMinimumLifeMs});
    if (place.index < 0) return std::nullopt;
    for (const int i : place.givingWay) slots[i].occupied = false;
    EXPECT_FALSE(slots[place.index].occupied);
    if (place.takesHeldPlaceOf >= 0) slots[place.takesHeldPlaceOf].holdsPlace = false;
    sites[place.index] = site;
    components[place.index] = component;
    slots[place.index] = SlotShare{true, sites[place.index], components[place.index], false, created++, now, now,
                                   place.holdsPlace, false};
    return Handle{place.index, slots[place.index].created};
  }
  bool alive(const Handle& h) const { return slots[h.index].occupied && slots[h.index].created == h.created; }
  // A call, as noteSessionUsed takes it.
  bool call(const Handle& h) {
    if (!alive(h)) return false;
    SlotShare& s = slots[h.index];
    if (now - s.lastUsedMs >= kMinimumLifeMs) s.holdsPlace = false;
    s.lastUsedMs = now;
    return true;
  }
  // A right answer: the gate opens; with the user's own values the site is
  // kept.
  bool answer(const Handle& h, bool ownValues) {
    if (!call(h)) return false;
    slots[h.index].gateOpened = true;
    if (ownValues) kept.insert(sites[h.index]);
    return true;
  }
};

constexpr std::int64_t kTickMs = 100;

enum class Shape { OneComponent, GpkiThenWebAtm, WebAtmBeforeAnswer };
enum class Values { KeptBefore, KeptDuring, BuiltIn };

struct BankShape {
  const char* name;
  Shape shape;
  Values values;
};

struct AttackerShape {
  const char* name;
  int holds;         // sessions a holder keeps in use (0: no holder)
  int holderSites;   // over that many sites of its own
  int floodEveryTicks;  // a flood's opening every that many ticks (0: none)
  bool freshSites;      // a fresh site for each of its sessions, else one origin
};

struct Outcome {
  int completed = 0;
  int refusedAtTheDoor = 0;  // its first opening refused at every try
  int broken = 0;            // a later opening refused, or a session lost
  int attackerOpened = 0;
};

constexpr int kFlows = 10;
constexpr int kOpenTries = 10;  // one a second

// The holder fills what it can, both components in turn, and keeps what it
// has in use with one call a minute; each second it opens again what it
// lost.
// A flood opens a session every few ticks and never calls it again. The
// bank's flows run one after another: a new session, its challenge, the
// server's answer 0.3 s later, the other component where the shape has
// one, three calls 1 and 2 s apart on each session; a flow's sessions are
// left to age, never released.
Outcome run(const BankShape& bank, const AttackerShape& attacker) {
  Table t;
  Outcome out;
  const bool ownValues = bank.values != Values::BuiltIn;
  if (bank.values == Values::KeptBefore) t.kept.insert(kBank);
  std::vector<std::optional<Table::Handle>> held(static_cast<std::size_t>(attacker.holds));
  std::size_t next = 0;
  std::int64_t tick = 0;
  auto attack = [&]() {
    for (std::size_t k = 0; k < held.size(); ++k) {
      auto& h = held[k];
      if (h && !t.alive(*h)) h.reset();
      if (!h) {
        if (tick % 10 != 0) continue;
        const std::string site = nth("holder", k % static_cast<std::size_t>(attacker.holderSites));
        h = t.open(site, (k / static_cast<std::size_t>(attacker.holderSites)) % 2 == 0 ? kGpki : kWebAtm);
        out.attackerOpened += h ? 1 : 0;
      } else if (tick % 600 == static_cast<std::int64_t>(k % 600)) {
        t.call(*h);
      }
    }
    if (attacker.floodEveryTicks != 0 && tick % attacker.floodEveryTicks == 0) {
      const std::string site = attacker.freshSites ? nth("fresh", next++) : std::string(kEvil);
      out.attackerOpened += t.open(site, kGpki) ? 1 : 0;
    }
  };
  auto wait = [&](std::int64_t ms) {
    for (std::int64_t end = t.now + ms; t.now < end; t.now += kTickMs, ++tick) attack();
  };
  wait(kMinimumLifeMs + kMinimumLifeMs / 4);  // the attacker settles in
  for (int flow = 0; flow < kFlows; ++flow) {
    const char* firstComponent = kGpki;
    std::optional<Table::Handle> first;
    for (int i = 0; i < kOpenTries && !first; ++i) {
      first = t.open(kBank, firstComponent);
      if (!first) wait(1000);
    }
    if (!first) {
      ++out.refusedAtTheDoor;
      continue;
    }
    std::vector<Table::Handle> sessions{*first};
    bool ok = t.call(*first);  // the challenge
    auto second = [&]() {
      const auto h = t.open(kBank, kWebAtm);
      if (h) sessions.push_back(*h);
      return h.has_value();
    };
    if (bank.shape == Shape::WebAtmBeforeAnswer) ok = second() && ok;
    wait(300);
    ok = ok && t.answer(*first, ownValues);
    if (bank.shape == Shape::GpkiThenWebAtm) ok = ok && second();
    for (int call = 0; call < 3 && ok; ++call) {
      wait(call % 2 == 0 ? 1000 : 2000);
      for (const Table::Handle& h : sessions) ok = t.call(h) && ok;
    }
    ++(ok ? out.completed : out.broken);
    wait(5000);
  }
  return out;
}

TEST(SessionOrder, BankFlowsAgainstHoldersAndFloods) {
  const BankShape banks[] = {
      {"one component, kept before", Shape::OneComponent, Values::KeptBefore},
      {"GPKI then WebATM, kept before", Shape::GpkiThenWebAtm, Values::KeptBefore},
      {"WebATM before the answer, kept before", Shape::WebAtmBeforeAnswer, Values::KeptBefore},
      {"one component, kept during", Shape::OneComponent, Values::KeptDuring},
      {"GPKI then WebATM, kept during", Shape::GpkiThenWebAtm, Values::KeptDuring},
      {"WebATM before the answer, kept during", Shape::WebAtmBeforeAnswer, Values::KeptDuring},
      {"one component, built-in values", Shape::OneComponent, Values::BuiltIn},
      {"GPKI then WebATM, built-in values", Shape::GpkiThenWebAtm, Values::BuiltIn},
      {"WebATM before the answer, built-in values", Shape::WebAtmBeforeAnswer, Values::BuiltIn},
  };
  const AttackerShape attackers[] = {
      {"no attacker", 0, 1, 0, false},
      {"a holder of 31 over 1 site", 31, 1, 0, false},
      {"a holder of 31 over 4 sites", 31, 4, 0, false},
      {"a holder of 31 over 8 sites", 31, 8, 0, false},
      {"a holder of 32 over 4 sites", 32, 4, 0, false},
      {"a holder of 32 over 8 sites", 32, 8, 0, false},
      {"a fresh site every 1.5 s", 0, 1, 15, true},
      {"a fresh site every 0.3 s", 0, 1, 3, true},
      {"one origin, a session every 0.2 s", 0, 1, 2, false},
      {"a holder of 31 over 4 sites and a fresh site every 0.3 s", 31, 4, 3, true},
  };
  for (const BankShape& bank : banks) {
    for (const AttackerShape& attacker : attackers) {
      const Outcome o = run(bank, attacker);
      const std::string name = std::string(bank.name) + " against " + attacker.name;
      SCOPED_TRACE(name + ": " + std::to_string(o.completed) + " completed, " +
                   std::to_string(o.refusedAtTheDoor) + " refused at the door, " + std::to_string(o.broken) +
                   " broken");
      EXPECT_EQ(o.broken, 0);
      EXPECT_EQ(o.completed + o.refusedAtTheDoor, kFlows);
      if (bank.values == Values::KeptBefore) {
        EXPECT_EQ(o.completed, kFlows);
      }
      if (bank.values == Values::KeptDuring) {
        EXPECT_GE(o.completed * 10, kFlows * 9);
      }
      if (attacker.holds != 0 || attacker.floodEveryTicks != 0) {
        EXPECT_GT(o.attackerOpened, 0);
      }
    }
  }
}

}  // namespace
}  // namespace brix::service
