#pragma once
// What the component has seen of each card's PIN tries, for the whole
// process (the card is one, whichever page's session asks): whether the
// card in a reader refused a PIN since it last took the right one.
//
// The person's PIN is the one thing no page can make, so a PIN that a page
// gives may cost the card a try only while the card has refused none, or,
// for a site kept for the component, while the card says it has more than
// one try left. A site that is not kept costs the card at most one try, and
// no page its last; any other PIN is the person's to type in a window that
// names the site. A call made for no page (the component used in-process by
// its own host) gives its host's PIN and is not held to this.
#include <functional>
#include <mutex>
#include <string>

#include "webatm_component/CardStatus.h"

namespace brix::webatm {

// Who gave the PIN of a VERIFY.
enum class PinFrom {
  Page,    // the page's argument
  Person,  // typed by the person on the PIN pad or the reader's keypad
};

// One VERIFY on the card in a reader, from the decision to send it to the
// card's answer: no other PIN step of the process runs meanwhile, so two
// pages never both spend the try that one of them may.
class PinStep {
 public:
  explicit PinStep(const std::string& reader);
  PinStep(const PinStep&) = delete;
  PinStep& operator=(const PinStep&) = delete;

  // True when the PIN may go to the card now. `triesLeft` asks the card its
  // further tries (-1 when it does not say); it is asked only for a kept
  // site's PIN once the card refused one.
  bool mayGo(PinFrom from, bool forAPage, bool siteKept, const std::function<int()>& triesLeft) const;
  // The card's answer to the VERIFY.
  void answered(PinAnswer answer);

 private:
  std::unique_lock<std::mutex> lock_;
  bool& refusedOne_;
};

}  // namespace brix::webatm
