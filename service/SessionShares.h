#pragma once
// Which session gives way when a new one finds every slot taken.
//
// Sites cost a page nothing (every address of an IPv6 /64, every name under
// a hosting suffix of the Public Suffix List), and the components' built-in
// gate values are public. So the order rests only on what a page cannot
// make for free:
//   1. A session whose gate a page opened with values other than the
//      built-in ones (its server knows the user's values) gives way last,
//      only when every session is such.
//   2. Among the others, sessions of sites that never answered a gate right
//      that way go first.
//   3. Then the site holding the most of them: a page's own share. Up to
//      kSmallShare count as one share: a bank page with a session per
//      component and a second tab holds no more than a site of one.
//   4. Then the site that gave up the most sessions lately without opening
//      a gate that way (WastedSessions): a page that keeps opening sessions
//      goes before one that opened one a moment ago, however many sites it
//      spreads them over.
//   5. Then the requesting site's own session, when it holds more than a
//      small share, then the one created first.
// How recently a session was used plays no part: a page can keep its own in
// use for nothing, while a bank's new session waits for its server's answer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace brix::service {

// Sessions of a site that count as no more than one.
inline constexpr int kSmallShare = 4;

struct SlotShare {
  bool occupied = false;
  std::string_view site;
  // Its gate was opened with values other than the built-in ones.
  bool guarded = false;
  // Its site is kept for answering a gate right with such values.
  bool keptSite = false;
  std::uint64_t created = 0;  // creation order; smaller is older
};

// Per site, the sessions it gave up (closed, or lost to a full table) whose
// gate it had not opened with values of its own; the counts halve every
// kHalfLifeMs. At most kSitesRemembered sites; when full, those that count
// least are forgotten.
class WastedSessions {
 public:
  static constexpr std::int64_t kHalfLifeMs = 10 * 60'000;
  static constexpr std::size_t kSitesRemembered = 4096;

  void note(std::string_view site, std::int64_t nowMs);
  std::uint32_t count(std::string_view site, std::int64_t nowMs) const;
  void clear() { sites_.clear(); }

 private:
  struct Entry {
    std::uint32_t count = 0;
    std::int64_t period = 0;  // nowMs / kHalfLifeMs when last written
  };
  static std::uint32_t decayed(const Entry& e, std::int64_t nowMs);
  void makeRoom(std::int64_t nowMs);

  std::map<std::string, Entry, std::less<>> sites_;
};

// The slot that gives way, of `count` slots; -1 when none is occupied.
int slotToGiveUp(const SlotShare* slots, int count, std::string_view requester, const WastedSessions& wasted,
                 std::int64_t nowMs);

}  // namespace brix::service
