#include "gpki_component/PinTries.h"

namespace brix::gpki {

PagePinUse pagePinUse(TokenTries tries, bool wrongSeenSinceRightLogin, bool siteKept) {
  // PKCS#11 v2.40 section 3.2: COUNT_LOW is set once a wrong user PIN was
  // entered since the last right login, FINAL_TRY when one more wrong PIN
  // locks the token, LOCKED once it is locked.
  const CK_FLAGS flags = tries.value_or(0);
  if ((flags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED)) != 0) return PagePinUse::AskThePerson;
  if (siteKept) {
    // A token that tells nothing of its tries cannot say that this try is
    // not its last: after a wrong PIN it fails closed.
    return wrongSeenSinceRightLogin && !tries.has_value() ? PagePinUse::AskThePerson : PagePinUse::Try;
  }
  if ((flags & CKF_USER_PIN_COUNT_LOW) != 0 || wrongSeenSinceRightLogin) return PagePinUse::AskThePerson;
  return PagePinUse::Try;
}

bool WrongPins::seen(const TokenName& token) const {
  const std::lock_guard<std::mutex> guard(lock_);
  return tokens_.count(token) != 0;
}

void WrongPins::wrong(const TokenName& token) {
  const std::lock_guard<std::mutex> guard(lock_);
  tokens_.insert(token);
}

void WrongPins::right(const TokenName& token) {
  const std::lock_guard<std::mutex> guard(lock_);
  tokens_.erase(token);
}

WrongPins& wrongPins() {
  static WrongPins record;
  return record;
}

}  // namespace brix::gpki
