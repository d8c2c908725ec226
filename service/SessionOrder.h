#pragma once
// Where a new session goes when the table is full: which session gives way
// to it, or whether it is refused.
//
// A page gets sites for nothing (every name under a hosting suffix of the
// Public Suffix List) and may answer its own gates with the built-in values,
// which are public; it can call its own sessions as often as it likes. So
// nothing of that ranks a session above another site's. What holds is:
//   - A session is in use while it is younger than the minimum life
//     (kMinimumLifeMs) or was called within it. Another site's opening never
//     ends a session in use while its site holds no more than its share
//     (kShare sessions in use, those it used last): a bank's flow, once
//     begun, keeps its place.
//   - A new session of a site takes, in this order:
//       1. the site's own session left unused for the minimum life, the one
//          unused longest first;
//       2. the site's own session beyond its share (the new one counted),
//          the one used longest ago first: a site never grows past its
//          share by taking others' places, however long they were left;
//       3. another site's session left unused for the minimum life, the one
//          unused longest first;
//       4. another site's session beyond its share: of the site holding the
//          most sessions in use, the one used longest ago first;
//     on equal times, the session created first. Nothing of these: the new
//     session is refused (kResultNoSessionPlace) and no session ends.
//   - While some site is kept for answering a gate right with the user's own
//     values (GateAnswerLimit), kKeptPlaces places are the kept sites':
//     sessions of other sites hold at most the rest, and a new one of them
//     at that bound takes the place of one of theirs by the order above, or
//     is refused.
// A site is the page origin's scheme and registrable domain, so one origin
// or the subdomains of one site hold no more than one share.
#include <cstdint>
#include <string_view>

namespace brix::service {

// The answer to a new session that finds every place held by sessions in
// use: the page may try again later.
inline constexpr int kResultNoSessionPlace = 61020;

// Long enough for a bank's server to answer a challenge and for the user to
// read a page and enter a PIN between two calls.
inline constexpr std::int64_t kMinimumLifeMs = 2 * 60'000;
// Sessions in use that a site holds against other sites: a bank's page with
// a session per component in a few tabs.
inline constexpr int kShare = 8;
// Places of the kept sites while some site is kept: a kept bank's share.
inline constexpr int kKeptPlaces = kShare;

// A slot's facts, as the order reads them.
struct SlotShare {
  bool occupied = false;
  std::string_view site;
  // The site is kept for a right answer with the user's own values.
  bool keptSite = false;
  std::uint64_t created = 0;    // creation order: smaller is older
  std::int64_t lastUsedMs = 0;  // created or last called, on the session clock
};

// A new session, and the moment it comes.
struct Opening {
  std::string_view site;
  bool keptSite = false;
  // Some site is kept: kKeptPlaces places are the kept sites'.
  bool anySiteKept = false;
  std::int64_t nowMs = 0;
  std::int64_t lifeMs = kMinimumLifeMs;
};

// The steps of the order, first to give way first.
enum class GiveWayStep { OwnLeft, OwnBeyondShare, OtherLeft, OtherBeyondShare, Stays };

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

// The slot whose session gives way to the opening; -1 when none may.
int sessionToGiveUp(const SlotShare* slots, int count, const Opening& opening);

// The place of a new session: a free slot, or the one whose session gives
// way; index -1 when the session is refused.
struct Place {
  int index = -1;
  bool givesWay = false;
};
Place placeForNewSession(const SlotShare* slots, int count, const Opening& opening);

}  // namespace brix::service
