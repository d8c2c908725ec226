#include "service/SessionOrder.h"

#include <array>

namespace brix::service {
namespace {

// The most slots the order is asked about.
constexpr int kMaxSlots = 64;

bool inUse(const SlotShare& s, const Opening& o) { return o.nowMs - s.lastUsedMs < o.lifeMs; }

bool holdsNow(const SlotShare& s, const Opening& o) { return s.occupied && s.holdsPlace && inUse(s, o); }

// Places a session takes: its own and the one it holds.
int placesOf(const SlotShare& s, const Opening& o) { return 1 + (holdsNow(s, o) ? 1 : 0); }

struct SiteCounts {
  int inUse = 0;
  int held = 0;
  bool gateOpened = false;
};

SiteCounts countsOf(const SlotShare* slots, int count, std::string_view site, const Opening& o) {
  SiteCounts c;
  for (int i = 0; i < count; ++i) {
    const SlotShare& s = slots[i];
    if (!s.occupied || s.site != site) continue;
    c.gateOpened = c.gateOpened || s.gateOpened;
    if (!inUse(s, o)) continue;
    ++c.inUse;
    c.held += holdsNow(s, o) ? 1 : 0;
  }
  return c;
}

// True when the session, of a site not kept, has a place beyond the places
// of such sites: their sessions and held places counted in creation order.
bool waitsInKeptPlace(const SlotShare* slots, int count, int index, const Opening& o) {
  const SlotShare& s = slots[index];
  if (!s.occupied || s.keptSite) return false;
  int before = 0;
  for (int j = 0; j < count; ++j) {
    const SlotShare& t = slots[j];
    if (t.occupied && !t.keptSite && t.created < s.created) before += placesOf(t, o);
  }
  return before + placesOf(s, o) > count - kKeptPlaces;
}

GiveWayRank rankOf(const SlotShare* slots, int count, int index, const Opening& o) {
  const SlotShare& s = slots[index];
  GiveWayRank rank{GiveWayStep::Stays, 0, s.lastUsedMs, s.created};
  if (!s.occupied || s.inCall) return rank;
  const bool own = s.site == o.site;
  if (!inUse(s, o)) {
    rank.step = own ? GiveWayStep::OwnLeft : GiveWayStep::OtherLeft;
    return rank;
  }
  // Its site's sessions in use, and those of them used after it.
  int holds = 0;
  int usedLater = 0;
  for (int j = 0; j < count; ++j) {
    const SlotShare& t = slots[j];
    if (!t.occupied || t.site != s.site || !inUse(t, o)) continue;
    ++holds;
    if (t.lastUsedMs > s.lastUsedMs || (t.lastUsedMs == s.lastUsedMs && t.created > s.created)) ++usedLater;
  }
  // The new session counts in its own site's share.
  if (usedLater >= (own ? kShare - 1 : kShare)) {
    rank.step = own ? GiveWayStep::OwnBeyondShare : GiveWayStep::OtherBeyondShare;
    if (!own) rank.siteHolds = holds;
    return rank;
  }
  if (own || !waitsInKeptPlace(slots, count, index, o)) return rank;
  // A kept site takes it at once; another site once it waited, and while its
  // site opened no gate.
  if (o.keptSite || (o.nowMs - s.createdMs >= waitInKeptPlaceMs(o.lifeMs) &&
                     !countsOf(slots, count, s.site, o).gateOpened)) {
    rank.step = GiveWayStep::WaitingInKeptPlace;
  }
  return rank;
}

// The slot whose session gives way first to the opening; -1 when none may.
int firstToGiveWay(const SlotShare* slots, int count, const Opening& o) {
  int chosen = -1;
  GiveWayRank chosenRank;
  for (int i = 0; i < count; ++i) {
    const GiveWayRank rank = rankOf(slots, count, i, o);
    if (rank.step == GiveWayStep::Stays) continue;
    if (chosen < 0 || givesWayBefore(rank, chosenRank)) {
      chosen = i;
      chosenRank = rank;
    }
  }
  return chosen;
}

// The session of the site whose held place the opening takes, of another
// component unless `anyComponent`: the one created first; -1 when none
// holds one.
int heldPlaceFor(const SlotShare* slots, int count, const Opening& o, bool anyComponent = false) {
  int chosen = -1;
  for (int i = 0; i < count; ++i) {
    const SlotShare& s = slots[i];
    if (!holdsNow(s, o) || s.site != o.site || (!anyComponent && s.component == o.component)) continue;
    if (chosen < 0 || s.created < slots[chosen].created) chosen = i;
  }
  return chosen;
}

int heldPlaceOfSite(const SlotShare* slots, int count, const Opening& o) { return heldPlaceFor(slots, count, o, true); }

int firstFree(const SlotShare* slots, int count) {
  for (int i = 0; i < count; ++i) {
    if (!slots[i].occupied) return i;
  }
  return -1;
}

}  // namespace

bool givesWayBefore(const GiveWayRank& a, const GiveWayRank& b) {
  // An earlier step of the list.
  if (a.step != b.step) return a.step < b.step;
  // Beyond their share: the site holding the most.
  if (a.siteHolds != b.siteHolds) return a.siteHolds > b.siteHolds;
  // Waiting in a kept place: the one created first.
  if (a.step == GiveWayStep::WaitingInKeptPlace) return a.created < b.created;
  // Unused longest.
  if (a.lastUsedMs != b.lastUsedMs) return a.lastUsedMs < b.lastUsedMs;
  // Created first.
  return a.created < b.created;
}

Place placeForNewSession(const SlotShare* slots, int count, const Opening& opening) {
  if (count <= 0 || count > kMaxSlots) return Place{};
  // The table as the sessions that give way leave it.
  std::array<SlotShare, kMaxSlots> table{};
  for (int i = 0; i < count; ++i) table[i] = slots[i];
  Place place;
  int free = 0;
  int held = 0;
  for (int i = 0; i < count; ++i) {
    free += table[i].occupied ? 0 : 1;
    held += holdsNow(table[i], opening) ? 1 : 0;
  }
  // A flow's later session: its held place is a free slot.
  place.takesHeldPlaceOf = heldPlaceFor(table.data(), count, opening);
  int needed = 1;
  if (place.takesHeldPlaceOf >= 0) {
    table[place.takesHeldPlaceOf].holdsPlace = false;
    --held;
  } else {
    // At the door: a place held for the site's other component too, while
    // the site's sessions in use and held places are within its share; past
    // it, the site's own held place first.
    const SiteCounts own = countsOf(table.data(), count, opening.site, opening);
    place.holdsPlace = own.inUse + own.held + 2 <= kShare;
    needed += place.holdsPlace ? 1 : 0;
    if (own.inUse + own.held + 1 > kShare && own.held > 0) {
      place.takesHeldPlaceOf = heldPlaceOfSite(table.data(), count, opening);
      table[place.takesHeldPlaceOf].holdsPlace = false;
      --held;
    }
  }
  while (free < needed + held) {
    const int index = firstToGiveWay(table.data(), count, opening);
    if (index < 0) return Place{};
    held -= holdsNow(table[index], opening) ? 1 : 0;
    table[index].occupied = false;
    place.givingWay.push_back(index);
    ++free;
  }
  place.index = place.givingWay.empty() ? firstFree(table.data(), count) : place.givingWay.front();
  if (place.index < 0) return Place{};
  return place;
}

}  // namespace brix::service
