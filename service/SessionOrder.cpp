#include "service/SessionOrder.h"

namespace brix::service {
namespace {

bool inUse(const SlotShare& s, const Opening& o) { return o.nowMs - s.lastUsedMs < o.lifeMs; }

// Sessions of sites not kept have reached the places that are not the kept
// sites': a new one of theirs takes one of theirs or none.
bool atUnkeptBound(const SlotShare* slots, int count, const Opening& o) {
  if (!o.anySiteKept || o.keptSite) return false;
  int unkept = 0;
  for (int i = 0; i < count; ++i) unkept += slots[i].occupied && !slots[i].keptSite ? 1 : 0;
  return unkept >= count - kKeptPlaces;
}

GiveWayRank rankOf(const SlotShare* slots, int count, int index, const Opening& o, bool unkeptBound) {
  const SlotShare& s = slots[index];
  GiveWayRank rank{GiveWayStep::Stays, 0, s.lastUsedMs, s.created};
  if (!s.occupied || (unkeptBound && s.keptSite)) return rank;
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
  if (usedLater < (own ? kShare - 1 : kShare)) return rank;
  rank.step = own ? GiveWayStep::OwnBeyondShare : GiveWayStep::OtherBeyondShare;
  if (!own) rank.siteHolds = holds;
  return rank;
}

}  // namespace

bool givesWayBefore(const GiveWayRank& a, const GiveWayRank& b) {
  // An earlier step of the list.
  if (a.step != b.step) return a.step < b.step;
  // Beyond their share: the site holding the most.
  if (a.siteHolds != b.siteHolds) return a.siteHolds > b.siteHolds;
  // Unused longest.
  if (a.lastUsedMs != b.lastUsedMs) return a.lastUsedMs < b.lastUsedMs;
  // Created first.
  return a.created < b.created;
}

int sessionToGiveUp(const SlotShare* slots, int count, const Opening& opening) {
  const bool unkeptBound = atUnkeptBound(slots, count, opening);
  int chosen = -1;
  GiveWayRank chosenRank;
  for (int i = 0; i < count; ++i) {
    const GiveWayRank rank = rankOf(slots, count, i, opening, unkeptBound);
    if (rank.step == GiveWayStep::Stays) continue;
    if (chosen < 0 || givesWayBefore(rank, chosenRank)) {
      chosen = i;
      chosenRank = rank;
    }
  }
  return chosen;
}

Place placeForNewSession(const SlotShare* slots, int count, const Opening& opening) {
  if (!atUnkeptBound(slots, count, opening)) {
    for (int i = 0; i < count; ++i) {
      if (!slots[i].occupied) return Place{i, false};
    }
  }
  const int index = sessionToGiveUp(slots, count, opening);
  return index >= 0 ? Place{index, true} : Place{};
}

}  // namespace brix::service
