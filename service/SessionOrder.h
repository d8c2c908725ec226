#pragma once
// Where a new session goes: a free slot, or the place of sessions that give
// way to it, or nowhere (refused).
//
// A page gets sites for nothing (every name under a hosting suffix of the
// Public Suffix List) and may answer its own gates with the built-in values,
// which are public; it can call its own sessions as often as it likes. So
// nothing of that ranks a session above another site's. What holds is:
//   - A session is in use while it is younger than the minimum life
//     (kMinimumLifeMs) or was called within it.
//   - A page's flow is its site's sessions over the two components. A new
//     session that does not complete a flow is admitted at the door: it
//     takes a place and holds one more for its site's other component while
//     it is in use (while the site's sessions in use and held places are
//     within its share). The site's next session of that component takes the
//     held place and holds none. A session is admitted at the door only when
//     its place and its held one are free beside every place held already;
//     otherwise sessions that give way end first (below), and when they are
//     too few it is refused (kResultNoSessionPlace) before anything began:
//     a flow's later openings never wait for a place.
//   - Sessions give way in this order:
//       1. the site's own session left unused for the minimum life, the one
//          unused longest first;
//       2. the site's own session beyond its share (kShare sessions in use,
//          those it used last; the new one counted), the one used longest ago
//          first: a site never grows past its share by taking others' places;
//       3. another site's session left unused for the minimum life, the one
//          unused longest first;
//       4. a session waiting in a kept place (below) that may give way: the
//          one created first;
//       5. another site's session beyond its share: of the site holding the
//          most sessions in use, the one used longest ago first;
//     on equal times, the session created first. Another site's opening
//     never ends a session in use within its site's share, except one
//     waiting in a kept place.
//   - kKeptPlaces of the places are the kept sites' (sites that answered a
//     gate right with the user's own values: GateAnswerLimit), whether or not
//     any site is kept yet. Sessions of other sites and their held places
//     fill the other places first, the session created first first; a
//     session of theirs with a place beyond those waits in a kept place. A
//     kept site's new session takes a waiting session at once; another
//     site's takes one only once it waited kWaitInKeptPlace (a fraction of
//     the life) and while no session of its site opened a gate with the
//     user's own values (the built-in ones are anyone's).
// A site is the page origin's scheme and registrable domain, so one origin
// or the subdomains of one site hold no more than one share.
#include <cstdint>
#include <string_view>
#include <vector>

namespace brix::service {

// The answer to a new session that finds no place: the page may try again
// later.
inline constexpr int kResultNoSessionPlace = 61020;

// Long enough for a bank's server to answer a challenge and for the user to
// read a page and enter a PIN between two calls.
inline constexpr std::int64_t kMinimumLifeMs = 2 * 60'000;
// Sessions in use that a site holds against other sites: a bank's page with
// a session per component in a few tabs.
inline constexpr int kShare = 8;
// Places of the kept sites: a kept bank's share.
inline constexpr int kKeptPlaces = kShare;
// How long a session of a site that is not kept waits in a kept place before
// another site's new session may take it (unless its site opened a gate
// with the user's own values): a quarter of the life, time for a bank's page
// to answer its gate and be kept.
inline constexpr int kWaitInKeptPlaceShare = 4;
inline constexpr std::int64_t waitInKeptPlaceMs(std::int64_t lifeMs) { return lifeMs / kWaitInKeptPlaceShare; }

// A slot's facts, as the order reads them.
struct SlotShare {
  bool occupied = false;
  std::string_view site;
  // The adapter the session loaded: its component.
  std::string_view component;
  // The site is kept for a right answer with the user's own values.
  bool keptSite = false;
  std::uint64_t created = 0;    // creation order: smaller is older
  std::int64_t lastUsedMs = 0;  // created or last called, on the session clock
  std::int64_t createdMs = 0;   // created, on the session clock
  // It holds a place for its site's other component (while in use).
  bool holdsPlace = false;
  // Its page opened a gate on it with the user's own values (one opened
  // with the built-in values, which anyone knows, does not count).
  bool gateOpened = false;
  // A call of its page is running: it is in use and never gives way. A call
  // still queued for its component's turn has not begun and counts not.
  bool inCall = false;
};

// A new session, and the moment it comes.
struct Opening {
  std::string_view site;
  std::string_view component;
  bool keptSite = false;
  std::int64_t nowMs = 0;
  std::int64_t lifeMs = kMinimumLifeMs;
};

// The steps of the order, first to give way first.
enum class GiveWayStep { OwnLeft, OwnBeyondShare, OtherLeft, WaitingInKeptPlace, OtherBeyondShare, Stays };

// Where one session stands in the order.
struct GiveWayRank {
  GiveWayStep step = GiveWayStep::Stays;
  // The sessions in use of its site, for OtherBeyondShare; else 0.
  int siteHolds = 0;
  std::int64_t lastUsedMs = 0;
  std::uint64_t created = 0;
};

// True when the session ranked `a` gives way before the one ranked `b`.
bool givesWayBefore(const GiveWayRank& a, const GiveWayRank& b);

// The place of a new session.
struct Place {
  // Its slot; -1 when it is refused.
  int index = -1;
  // The sessions that end for it, the first to give way first; when any,
  // the first one's slot is `index`.
  std::vector<int> givingWay;
  // The slot whose held place it takes (that session then holds none); -1
  // when it came in at the door.
  int takesHeldPlaceOf = -1;
  // It holds a place for its site's other component.
  bool holdsPlace = false;
};
Place placeForNewSession(const SlotShare* slots, int count, const Opening& opening);

}  // namespace brix::service
