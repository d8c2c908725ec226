/*
 * Chooses the slot to free when a new session finds the table full, and keeps a fading per-site
 * count of sessions given up without a gate opened. slotToGiveUp builds a tuple key for every slot
 * that may go and takes the greatest; one key field is WastedSessions::count, which callers feed
 * through note. Counts decay lazily: an entry is halved only when it is read or written, from the
 * half-life period stored with it.
 */
#include "service/SessionShares.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace brix::service {

std::uint32_t WastedSessions::decayed(const Entry& e, std::int64_t nowMs) {
  // Whole half-life periods since the last write: written in period 5 and read in period 7 gives
  // 2, so 12 becomes 3.
  const std::int64_t halvings = nowMs / kHalfLifeMs - e.period;
  if (halvings <= 0) return e.count;
  // 32 or more halvings give 0 directly, since shifting a 32-bit value by 32 or more is undefined.
  return halvings >= 32 ? 0 : e.count >> halvings;
}

void WastedSessions::makeRoom(std::int64_t nowMs) {
  // When the map is full it first drops the entries that have decayed to zero; only if it is still
  // full does it drop the one with the smallest count, the first in map order on ties.
  if (sites_.size() < kSitesRemembered) return;
  for (auto it = sites_.begin(); it != sites_.end();) {
    it = decayed(it->second, nowMs) == 0 ? sites_.erase(it) : std::next(it);
  }
  if (sites_.size() < kSitesRemembered) return;
  const auto least = std::min_element(sites_.begin(), sites_.end(), [nowMs](const auto& a, const auto& b) {
    return decayed(a.second, nowMs) < decayed(b.second, nowMs);
  });
  sites_.erase(least);
}

void WastedSessions::note(std::string_view site, std::int64_t nowMs) {
  auto it = sites_.find(site);
  if (it == sites_.end()) {
    makeRoom(nowMs);
    it = sites_.emplace(std::string(site), Entry{}).first;
  }
  Entry& e = it->second;
  e.count = decayed(e, nowMs);
  e.period = nowMs / kHalfLifeMs;
  // Stays at the top value rather than wrapping to 0.
  if (e.count < UINT32_MAX) ++e.count;
}

std::uint32_t WastedSessions::count(std::string_view site, std::int64_t nowMs) const {
  const auto it = sites_.find(site);
  return it == sites_.end() ? 0 : decayed(it->second, nowMs);
}

int slotToGiveUp(const SlotShare* slots, int count, std::string_view requester, const WastedSessions& wasted,
                 std::int64_t nowMs) {
  bool anyUnguarded = false;
  for (int i = 0; i < count; ++i) anyUnguarded = anyUnguarded || (slots[i].occupied && !slots[i].guarded);
  // A guarded slot may go only when every occupied slot is guarded.
  auto mayGo = [&](int i) { return slots[i].occupied && !(anyUnguarded && slots[i].guarded); };
  // The order's key for a slot; the greatest gives way.
  using Key = std::tuple<bool, int, std::uint32_t, bool, std::uint64_t>;
  auto keyOf = [&](int i) {
    int share = 0;
    for (int j = 0; j < count; ++j) share += mayGo(j) && slots[j].site == slots[i].site ? 1 : 0;
    // A page opening one more of many gives up its own; a bank opening a
    // second session beside its first does not.
    const bool own = slots[i].site == requester && share > kSmallShare;
    // Compared field by field: not kept, then the share raised to kSmallShare so that shares of 1
    // to 4 tie, then the wasted count, then own. Last is ~created, so the oldest gets the greatest
    // value: ~3 > ~7.
    return Key{!slots[i].keptSite, std::max(share, kSmallShare), wasted.count(slots[i].site, nowMs), own,
               ~slots[i].created};
  };
  int chosen = -1;
  Key chosenKey{};
  for (int i = 0; i < count; ++i) {
    if (!mayGo(i)) continue;
    const Key key = keyOf(i);
    // Strictly greater, so the lower index wins on equal keys.
    if (chosen < 0 || key > chosenKey) {
      chosen = i;
      chosenKey = key;
    }
  }
  return chosen;
}

}  // namespace brix::service
