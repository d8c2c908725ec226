#pragma once
// The value store: 16 per-channel values that a page leaves with the service
// and reads back from an origin that the value's domain list allows, within
// its time-out. Values are kept enciphered under a key of the current run.
//
// A channel is its site's: a value is found by the site of the page that set
// it and the channel name (in any letter case), so another site's value of
// the same name is another value, and only pages of the setting site read
// it (those of its origins that the domain list allows). A site holds at
// most kValueSiteShare values, and a time-out is at most
// kMaxValueTimeoutMinutes. A page's values are how a bank keeps its state
// between pages, and sites cost a page nothing, so a value in its time is
// never dropped for another site's: it gives way only to a new value of
// its own channel. A new channel takes a free slot; sites that are not kept
// (ValueSiteStanding::kept) take at most kValueSlotCount - kKeptSiteSlots
// of them, so kept sites always have slots no other site takes. With no
// such slot, values whose time-out ran out (any site's) give way; else the
// value is refused (61019). A value without a time-out stays until it is
// replaced or the service ends.
//
// Callers hold dispatchLock() (LumacrestSession.h).
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Tool.h"

namespace brix::service {

inline constexpr int kValueSlotCount = 16;
// The values one site may hold at once.
inline constexpr int kValueSiteShare = 4;
// The slots that only kept sites take: one site's share.
inline constexpr int kKeptSiteSlots = kValueSiteShare;
// The longest time-out a value may have: a day.
inline constexpr std::int32_t kMaxValueTimeoutMinutes = 24 * 60;

inline constexpr int kResultOk = 0;
inline constexpr int kResultDecipherFailed = 61001;
inline constexpr int kResultMissingArgument = 61005;
inline constexpr int kResultValueStoreFull = 61019;

// Longest origin and domain list that are examined at all; longer ones allow
// nothing.
inline constexpr std::size_t kMaxOriginLength = 2048;
inline constexpr std::size_t kMaxDomainListLength = 4096;

// Draws the per-run key and IV from the system random source.
void initLumacrestValueKey();

// What the store knows of a site when it finds a slot for a new value:
// owned by the store, told by the dispatcher.
class ValueSiteStanding {
 public:
  virtual ~ValueSiteStanding() = default;
  // The site answered a gate right with the user's own values (not the
  // built-in ones, which anyone knows).
  virtual bool kept(const std::string& site) const = 0;
};
// No site kept.
const ValueSiteStanding& noValueSiteStanding();

// The value of `site`'s channel. 0 stored; 61005 a NULL argument or a
// time-out below 0 or over kMaxValueTimeoutMinutes; 61019 the site holds its
// share already, or no slot it may take is free.
int setLumacrestValue(const std::string& site, const char* channel, const char* domainList,
                      std::int32_t timeoutMinutes, const char* value,
                      const ValueSiteStanding& standing = noValueSiteStanding());
// The deciphered value of `site`'s channel; an empty text when the site has
// no such channel, the origin is not allowed or the value timed out; NULL
// when deciphering fails.
rt::Text getLumacrestValue(const std::string& site, const char* channel, const char* origin);
void clearLumacrestValue(int index);

// The domain check: setUnlockURL turns a ";"-separated domain list into the
// check list of glob patterns ("*" = a run of non-blank characters, all else
// literal), checkUnlockURL tests an origin against it and sets the
// origin-allowed flag.
void setUnlockURL(const char* domainList);
void checkUnlockURL(const char* origin);
bool isUnlockURLAllowed();
const std::vector<std::string>& unlockURLList();
void clearUnlockURL();

// The pure parts of the check, for tests and fuzzing.
// Whole-text glob match: '*' matches any run (also empty) of non-blank
// characters; every other character is literal and case-sensitive.
bool globMatch(const char* pattern, const char* text);
// http or https, "://", a dotted IPv4 address (octets up to 255) or labels of
// 1-63 letters and digits with inner hyphens, an optional "/", an optional
// ":port" of digits; nothing else.
bool isOriginShape(const char* origin);

namespace test {
// Replaces the clock (seconds since 1970, UTC); nullptr restores it.
void setValueClock(std::int64_t (*now)());
// The bytes the store keeps for the site's channel (empty when there are none).
std::string storedValueBytes(const std::string& site, const char* channel);
}  // namespace test

}  // namespace brix::service
