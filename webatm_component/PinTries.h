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
  Page,    // the page's argument, or its word that the reader's keypad gives it
  Person,  // typed by the person in the PIN pad
};

// One VERIFY on the card in a reader, from the decision to send it to the
// card's answer. A PIN that needs the decision (a page's PIN, for a page)
// holds the reader's own lock from the decision to the answer, so two pages
// never both spend the one try a page may have on that card; a PIN that
// needs none (the person's, typed in the PIN pad, or the host's)
// goes to the card holding nothing, since its VERIFY may wait for the
// person, and only its answer is recorded under the lock. Another reader's
// PIN steps never wait for this one.
class PinStep {
 public:
  PinStep(const std::string& reader, PinFrom from, bool forAPage);
  PinStep(const PinStep&) = delete;
  PinStep& operator=(const PinStep&) = delete;

  // True when the PIN may go to the card now. `triesLeft` asks the card its
  // further tries (-1 when it does not say); it is asked only for a kept
  // site's PIN once the card refused one.
  bool mayGo(bool siteKept, const std::function<int()>& triesLeft) const;
  // The card's answer to the VERIFY.
  void answered(PinAnswer answer);

 private:
  struct Reader;
  Reader& reader_;
  bool decides_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace brix::webatm
