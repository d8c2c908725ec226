// The value store and the domain check of the origin that reads a value.
#include "service/LumacrestValue.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/core/AsciiCase.h"
#include "platform/core/Random.h"
#include "platform/core/Wipe.h"
#include "runtime/AES.h"

namespace brix::service {
namespace {

// Names this file in the null-parameter and allocation-failure logs.
constexpr const char* kSource = "LumacrestValue";

// One stored value. A slot counts as taken exactly when channel is non-null, which is what
// findChannel, valuesOf, mayTakeFreeSlot and freeSlot each test.
struct LumacrestValueSlot {
  std::string site;  // the site of the page that set the value
  rt::Text channel;  // NULL: the slot is free
  rt::Text domainList;
  std::int32_t timeout = 0;  // minutes; 0: no time-out
  std::int64_t expiry = 0;   // seconds since 1970; 0 without time-out
  rt::Text value;            // enciphered
  // Byte count of the cipher, kept apart because decryptAESString and secureZero are given an
  // explicit length rather than reading to a terminator.
  std::int32_t valueLength = 0;
};

// A fixed table of kValueSlotCount slots; its indexes are what clearLumacrestValue takes.
LumacrestValueSlot g_slots[kValueSlotCount];

// The per-run key and IV (first 16 bytes used); never written anywhere.
std::uint8_t g_runKey[rt::kAesKeySize];
std::uint8_t g_runIv[32];

// Patterns built by setUnlockURL from one value's domain list and read by checkUnlockURL;
// getLumacrestValue empties the list again on every return.
std::vector<std::string> g_urlList;
// Result of the last check. setUnlockURL resets it to false, and once it is true, checkUnlockURL
// returns without testing further.
bool g_originAllowed = false;

std::int64_t systemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }
// Held as an atomic function pointer so test::setValueClock can swap the time source; now() calls
// whichever pointer is stored.
std::atomic<std::int64_t (*)()> g_clock{&systemNow};
std::int64_t now() { return g_clock.load()(); }

// Times are logged by their low 32 bits.
void logTime(const char* message, std::int64_t t) {
  char buf[16];
  // Example: the value 0x100000005 is logged as "5".
  std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(t & 0xffffffffu));
  rt::logNormal(message, buf);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Strips the blanks isBlank knows from both ends; an all-blank text becomes empty, which
// setUnlockURL then skips.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A dotted IPv4 address: four groups of one to three digits, each at most 255.
bool isDottedIpv4(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    std::size_t n = 0;
    int value = 0;
    while (n < host.size() && n < 3 && isDigit(host[n])) value = value * 10 + (host[n++] - '0');
    if (n == 0 || value > 255) return false;
    host.remove_prefix(n);
    if (part < 3) {
      if (host.empty() || host.front() != '.') return false;
      host.remove_prefix(1);
    }
  }
  // Anything after the fourth group, as in "1.2.3.4.5", fails here.
  return host.empty();
}

// Labels of 1-63 letters and digits with inner hyphens, joined by dots.
bool isHostName(std::string_view host) {
  if (host.empty()) return false;
  while (true) {
    std::size_t n = 0;
    while (n < host.size() && (isAlnum(host[n]) || host[n] == '-')) ++n;
    // This also rejects empty labels, so "a..b" and a trailing dot as in "bank.com." fail.
    if (n == 0 || n > 63 || host[0] == '-' || host[n - 1] == '-') return false;
    host.remove_prefix(n);
    if (host.empty()) return true;
    if (host.front() != '.') return false;
    host.remove_prefix(1);
  }
}

bool globMatchView(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t starP = std::string_view::npos;  // position after the last '*'
  std::size_t starT = 0;                       // where that star's run ends now
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos && !isBlank(text[starT])) {
      // Let the last star take one more character. An earlier star could
      // only take the same characters, so there is nothing else to try.
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int findChannel(const std::string& site, const char* channel) {
  for (int i = 0; i < kValueSlotCount; ++i) {
    const LumacrestValueSlot& s = g_slots[i];
    // The site must match exactly; the channel name is compared in any letter case.
    if (s.channel && s.site == site && asciiCaseEqual(s.channel.get(), channel)) return i;
  }
  return -1;
}

int valuesOf(const std::string& site) {
  int count = 0;
  for (const LumacrestValueSlot& s : g_slots) count += s.channel && s.site == site ? 1 : 0;
  return count;
}

// Whether `site` may take a free slot: a site that is not kept only while
// the values of such sites leave the kept sites' slots free.
bool mayTakeFreeSlot(const std::string& site, const ValueSiteStanding& standing) {
  if (standing.kept(site)) return true;
  int notKept = 0;
  for (const LumacrestValueSlot& s : g_slots) notKept += s.channel && !standing.kept(s.site) ? 1 : 0;
  // With 16 slots and 4 reserved, sites that are not kept may hold 12 values together; a 13th is
  // refused even while slots are free.
  return notKept < kValueSlotCount - kKeptSiteSlots;
}

int freeSlot() {
  for (int i = 0; i < kValueSlotCount; ++i) {
    if (!g_slots[i].channel) return i;
  }
  return -1;
}

// A slot for a new value of `site`; -1 when there is none it may take.
int slotForNewValue(const std::string& site, std::int64_t t, const ValueSiteStanding& standing) {
  // The expiry sweep runs only when the site cannot get a slot as things stand, so expired values
  // otherwise stay until their slot is needed.
  if (!mayTakeFreeSlot(site, standing) || freeSlot() < 0) {
    // Values whose time-out ran out are read by nobody any more; a value
    // in its time stays, whoever asks.
    for (int i = 0; i < kValueSlotCount; ++i) {
      // A value with expiry 0 has no time-out and is never swept.
      if (g_slots[i].expiry != 0 && g_slots[i].expiry < t) clearLumacrestValue(i);
    }
    // The site may take a free slot now, but freeSlot below still gives -1 when the sweep freed
    // nothing.
    if (!mayTakeFreeSlot(site, standing)) return -1;
  }
  return freeSlot();
}

class NoStanding final : public ValueSiteStanding {
 public:
  bool kept(const std::string&) const override { return false; }
};

rt::Text emptyText() { return rt::duplicateString(""); }

}  // namespace

void initLumacrestValueKey() {
  // Both draws must succeed before the pair goes to the AES runtime; getLumacrestValue passes
  // these same arrays to decryptAESString.
  if (!randomBytes(g_runKey, sizeof g_runKey) || !randomBytes(g_runIv, sizeof g_runIv)) {
    rt::logAllocationFailure("Tool", __LINE__);
    return;
  }
  rt::setAESRunKey(g_runKey, g_runIv);
}

void clearLumacrestValue(int index) {
  if (index < 0 || index >= kValueSlotCount) return;
  LumacrestValueSlot& s = g_slots[index];
  s.site.clear();
  s.channel.reset();
  s.domainList.reset();
  // The cipher bytes are zeroed before their buffer is released.
  if (s.value) secureZero(s.value.get(), static_cast<std::size_t>(s.valueLength));
  s.value.reset();
  s.valueLength = 0;
  s.timeout = 0;
  s.expiry = 0;
}

const ValueSiteStanding& noValueSiteStanding() {
  // A single shared instance, so it can serve as the default argument of setLumacrestValue.
  static const NoStanding none;
  return none;
}

int setLumacrestValue(const std::string& site, const char* channel, const char* domainList,
                      std::int32_t timeoutMinutes, const char* value, const ValueSiteStanding& standing) {
  if (channel == nullptr) {
    rt::logNullParameter("channel", kSource, __LINE__);
    return kResultMissingArgument;
  }
  if (domainList == nullptr) {
    rt::logNullParameter("domain_list", kSource, __LINE__);
    return kResultMissingArgument;
  }
  if (value == nullptr) {
    rt::logNullParameter("value", kSource, __LINE__);
    return kResultMissingArgument;
  }
  // Accepted time-outs are 0 to 1440 minutes, where 0 means none.
  if (timeoutMinutes < 0) return kResultMissingArgument;
  if (timeoutMinutes > kMaxValueTimeoutMinutes) {
    rt::logWarning("LumacrestValue: ", "Time-out over a day");
    return kResultMissingArgument;
  }

  const std::int64_t t = now();
  // An existing channel of the site keeps its slot and skips the share check, so rewriting a value
  // never runs into the site's limit.
  int index = findChannel(site, channel);
  if (index < 0) {
    // Counted before any slot is sought, so a site holding 4 values gets 61019 even when the table
    // has room.
    const int held = valuesOf(site);
    if (held >= kValueSiteShare) {
      rt::logWarning("LumacrestValue: the site holds its share already, ", site.c_str());
      return kResultValueStoreFull;
    }
    index = slotForNewValue(site, t, standing);
    if (index < 0) {
      rt::logWarning("LumacrestValue: ", "Full");
      return kResultValueStoreFull;
    }
    g_slots[index].channel = rt::duplicateString(channel);
    if (!g_slots[index].channel) return kResultValueStoreFull;
    g_slots[index].site = site;
  }

  LumacrestValueSlot& s = g_slots[index];
  s.domainList = rt::duplicateString(domainList);
  s.timeout = timeoutMinutes;
  // Example: t = 1000 with a 30-minute time-out gives an expiry of 1000 + 1800 = 2800.
  s.expiry = timeoutMinutes == 0 ? 0 : t + static_cast<std::int64_t>(timeoutMinutes) * 60;
  if (s.value) secureZero(s.value.get(), static_cast<std::size_t>(s.valueLength));
  s.value.reset();
  s.valueLength = 0;
  std::size_t length = 0;
  rt::Text cipher = rt::encryptAESString(value, &length);
  if (!cipher) {
    rt::logAllocationFailure(kSource, __LINE__);
    return kResultOk;
  }
  s.value = std::move(cipher);
  s.valueLength = static_cast<std::int32_t>(length);
  return kResultOk;
}

rt::Text getLumacrestValue(const std::string& site, const char* channel, const char* origin) {
  // The destructor empties the check list on every return path, so this value's patterns are not
  // left for a later check.
  struct ClearList {
    ~ClearList() { clearUnlockURL(); }
  } clearAtEnd;
  if (channel == nullptr) {
    rt::logNullParameter("channel", kSource, __LINE__);
    return emptyText();
  }
  if (origin == nullptr) {
    rt::logNullParameter("domain", kSource, __LINE__);
    return emptyText();
  }
  const int index = findChannel(site, channel);
  if (index < 0) {
    rt::logWarning("LumacrestValue no current channel", channel);
    return emptyText();
  }
  LumacrestValueSlot& s = g_slots[index];
  // Rebuilds the list from this value's own domain list and resets the allowed flag, so the check
  // below sees only these patterns; an empty list allows no origin.
  setUnlockURL(s.domainList.get());
  checkUnlockURL(origin);
  if (!g_originAllowed) {
    rt::logWarning("LumacrestValue url check fail", origin);
    return emptyText();
  }
  if (s.expiry == 0) {
    rt::logNormal("LumacrestValue: ", "No expired time");
  } else {
    const std::int64_t t = now();
    logTime("LumacrestValue current_time: ", t);
    // A read at exactly the expiry second still succeeds; the sweep in slotForNewValue uses the
    // same boundary.
    if (t > s.expiry) {
      rt::logWarning("LumacrestValue: ", "Timeout");
      logTime("LumacrestValue expired_time: ", s.expiry);
      return emptyText();
    }
    // Each successful read moves the deadline: with a 30-minute time-out, a read at t = 2500 sets
    // the expiry to 4300.
    s.expiry = t + static_cast<std::int64_t>(s.timeout) * 60;
    logTime("LumacrestValue update expired_time: ", s.expiry);
  }
  if (!s.value) {
    rt::logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  rt::Text plain = rt::decryptAESString(reinterpret_cast<const std::uint8_t*>(s.value.get()),
                                        static_cast<std::size_t>(s.valueLength), g_runKey, g_runIv);
  if (!plain) rt::logAllocationFailure(kSource, __LINE__);
  return plain;
}

void setUnlockURL(const char* domainList) {
  g_originAllowed = false;
  g_urlList.clear();
  if (domainList == nullptr || *domainList == '\0') return;
  const std::string_view list(domainList);
  if (list.size() > kMaxDomainListLength) {
    rt::logWarning("Url check list: ", "Too long");
    return;
  }
  rt::logNormal("Enable url check list", "");
  std::size_t start = 0;
  // Using "<=" visits the empty piece after a trailing ';', which is then skipped as empty.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string part(trim(list.substr(start, end - start)));
    start = end + 1;
    // A leading or trailing dot becomes a star: ".bank.com" turns into "*.bank.com" and "bank."
    // into "bank.*".
    if (!part.empty() && part.front() == '.') part.insert(part.begin(), '*');
    if (!part.empty() && part.back() == '.') part.push_back('*');
    if (part.empty()) continue;
    rt::logNormal("Url check list: ", part.c_str());
    g_urlList.push_back(std::move(part));
  }
}

void checkUnlockURL(const char* origin) {
  if (origin == nullptr) return;
  // Shape and length are checked before the flag, so a malformed origin leaves the flag as it was.
  if (std::strlen(origin) > kMaxOriginLength || !isOriginShape(origin)) {
    rt::logWarning("[Warning] ", "Input domain is not url");
    return;
  }
  if (g_originAllowed || g_urlList.empty()) return;
  rt::logNormal("Unlock original domain input: ", origin);
  // The host: without the scheme, and without the first ':' and what follows.
  std::string_view host(origin);
  host.remove_prefix(host.find("://") + 3);
  host = host.substr(0, host.find(':'));
  for (std::string_view entry : g_urlList) {
    if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    const std::string pattern(entry);
    if (globMatchView(pattern, host) ||
        (!host.empty() && host.back() == '/' &&
         globMatchView(pattern, host.substr(0, host.size() - 1)))) {
      g_originAllowed = true;
      return;
    }
  }
}

bool isUnlockURLAllowed() { return g_originAllowed; }
const std::vector<std::string>& unlockURLList() { return g_urlList; }
void clearUnlockURL() { g_urlList.clear(); }

bool globMatch(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return false;
  return globMatchView(pattern, text);
}

bool isOriginShape(const char* origin) {
  if (origin == nullptr) return false;
  std::string_view s(origin);
  if (s.size() > kMaxOriginLength) return false;
  // Only these two schemes pass, and only in lower case.
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  } else {
    return false;
  }
  // Optional ":port" of one or more digits at the end, then an optional '/'.
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = s.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
    s = s.substr(0, colon);
  }
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return isDottedIpv4(s) || isHostName(s);
}

namespace test {
void setValueClock(std::int64_t (*clock)()) { g_clock.store(clock != nullptr ? clock : &systemNow); }

std::string storedValueBytes(const std::string& site, const char* channel) {
  const int index = findChannel(site, channel);
  if (index < 0 || !g_slots[index].value) return {};
  // Copied by length, so zero bytes inside the cipher are kept.
  return std::string(g_slots[index].value.get(), static_cast<std::size_t>(g_slots[index].valueLength));
}
}  // namespace test

}  // namespace brix::service
