#pragma once
// Whose PIN a token login may try. A card counts wrong PINs and locks after
// a few; a page's PIN costs a page nothing to make up, the person's does. So
// a PIN that a page gives is tried only while no try can be lost to it:
//   - a site that is not kept: while the token reports no failed try since
//     its last right login (CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY
//     and CKF_USER_PIN_LOCKED all clear, PKCS#11 v2.40 section 3.2, token
//     information flags) and the component saw no wrong PIN on that token
//     since (for tokens that report no counts): a page can cost the card
//     one try, never two;
//   - a kept site (its PIN was right before, or its gate answered with the
//     user's own values): while the token is not at its final try and not
//     locked, so no page ever spends the last try. A token that tells
//     nothing of its tries cannot say that: once it refused a PIN, a kept
//     site's PIN is not tried either (the next try may be its last).
// Otherwise the call asks the person in the PIN window, which names the
// site, and tries what the person types there. A PIN the person typed is
// always tried: the person decides.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace brix::gpki {

enum class PagePinUse { Try, AskThePerson };

// What a token tells of its user PIN's tries: the flags C_GetTokenInfo
// reports, or nothing (kTriesUntold: a reader library that counts wrong PINs
// and answers only whether a PIN was right).
using TokenTries = std::optional<CK_FLAGS>;
inline constexpr TokenTries kTriesUntold = std::nullopt;

// The rule above for a PIN that a page gave.
PagePinUse pagePinUse(TokenTries tries, bool wrongSeenSinceRightLogin, bool siteKept);

// One token as this process reaches it: the module's real path, the slot
// and the token's serial number (a token moved to another reader, or seen
// through another module file, is another name: each is counted apart,
// which never lets a try through that one name alone would refuse).
struct TokenName {
  std::string module;
  CK_SLOT_ID slot = 0;
  std::string serial;
  bool operator<(const TokenName& o) const {
    return std::tie(module, slot, serial) < std::tie(o.module, o.slot, o.serial);
  }
};

// The tokens on which the component saw a wrong PIN (or a locked one)
// since their last right login. Its own small lock; nothing is waited for
// under it.
class WrongPins {
 public:
  bool seen(const TokenName& token) const;
  // The token refused a PIN (wrong, or locked already).
  void wrong(const TokenName& token);
  // The token took a PIN: its failed tries are reset.
  void right(const TokenName& token);

 private:
  mutable std::mutex lock_;  // guards tokens_
  std::set<TokenName> tokens_;
};

// The component's one record, for the process.
WrongPins& wrongPins();

}  // namespace brix::gpki
