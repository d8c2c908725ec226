// Whose PIN a token login may try: the rule for a page's PIN over the
// token's flags, the wrong PINs the component saw and whether the site is
// kept, and the record of wrong PINs per token.
#include <gtest/gtest.h>

#include "gpki_component/PinTries.h"

namespace brix::gpki {
namespace {

constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW;
constexpr CK_FLAGS kFinal = CKF_USER_PIN_FINAL_TRY;
constexpr CK_FLAGS kLocked = CKF_USER_PIN_LOCKED;
// Flags a token sets beside them, which say nothing of the tries.
constexpr CK_FLAGS kOther = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED |
                            CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_USER_PIN_TO_BE_CHANGED;

TEST(PagePinUse, TriedOnlyWhileNoTryCanBeLost) {
  using enum PagePinUse;
  struct Case {
    const char* name;
    TokenTries tries;
    bool wrongSeen;
    bool kept;
    PagePinUse expected;
  };
  const Case cases[] = {
      {"no failed try since the last right login", kOther, false, false, Try},
      {"the token counts a failed try", kOther | kLow, false, false, AskThePerson},
      {"a token that reports nothing, a wrong PIN seen", kOther, true, false, AskThePerson},
      {"at its final try", kLow | kFinal, false, false, AskThePerson},
      {"final try reported without COUNT_LOW", kFinal, false, false, AskThePerson},
      {"locked", kLocked, false, false, AskThePerson},
      {"kept: a failed try counted", kLow, true, true, Try},
      {"kept: a token that reports nothing", 0, true, true, Try},
      {"kept: never the final try", kLow | kFinal, false, true, AskThePerson},
      {"kept: never a locked token", kLow | kLocked, true, true, AskThePerson},
      // A reader library that answers only right or wrong: nothing it says
      // is "all clear", so after a wrong PIN no site's PIN is tried.
      {"tries untold, nothing seen", kTriesUntold, false, false, Try},
      {"tries untold, a wrong PIN seen", kTriesUntold, true, false, AskThePerson},
      {"kept: tries untold, nothing seen", kTriesUntold, false, true, Try},
      {"kept: tries untold, a wrong PIN seen", kTriesUntold, true, true, AskThePerson},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.expected, pagePinUse(k.tries, k.wrongSeen, k.kept));
  }
}

TEST(WrongPins, CountedPerTokenUntilItsRightPin) {
  WrongPins record;
  const TokenName card{"/m/a.so", 1, "0001"};
  // The same card behind another slot or module, and another card.
  const TokenName others[] = {{"/m/a.so", 2, "0001"}, {"/m/b.so", 1, "0001"}, {"/m/a.so", 1, "0002"}};
  EXPECT_FALSE(record.seen(card));
  record.wrong(card);
  record.wrong(card);
  EXPECT_TRUE(record.seen(card));
  for (const TokenName& o : others) EXPECT_FALSE(record.seen(o)) << o.module << ' ' << o.slot << ' ' << o.serial;
  record.wrong(others[0]);
  // One right PIN clears every wrong one before it, of its token only.
  record.right(card);
  EXPECT_FALSE(record.seen(card));
  EXPECT_TRUE(record.seen(others[0]));
  record.right(others[1]);  // nothing to clear
  EXPECT_FALSE(record.seen(others[1]));
}

}  // namespace
}  // namespace brix::gpki
