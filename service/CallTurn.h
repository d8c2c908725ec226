#pragma once
// A component whose state is one per process takes its calls in turns:
// calls into it from other sessions wait for their turn (CallTurn), outside
// the dispatcher's lock. Only WebATM's calls do: its reader, card and
// transaction windows are the process's. The GPKI component takes no turn:
// what its calls use belongs to the call or to its session's object, and
// the little it shares it guards itself, with one lock held only for the
// token's short steps (gpki_component/GpkiSharedState.h).
//
// A WebATM call releases its turn while it waits for a person (a PIN dialog,
// the confirmation of a transaction, the card pulled out and put back) and
// takes it back after: every WebATM call that relies on the card's state
// makes that state itself after its last wait for a person, within the turn
// (it connects again, selects the application, compares the card's serial
// number with the one read before the wait, and verifies the PIN it was
// given), so another page's call during the wait cannot make it act on
// that page's card state or PIN verification.
// Lock order (see platform/ui/DialogTurn.h): the dialog turn, the call turn.
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/core/ThreadWait.h"

namespace brix::service {

// One call at a time into the component that `adapterName` reaches, when its
// state is one per process; nothing for the others. Taken outside the
// dispatcher's lock, for the call only.
class CallTurn {
 public:
  explicit CallTurn(std::string_view adapterName);
  ~CallTurn();
  CallTurn(const CallTurn&) = delete;
  CallTurn& operator=(const CallTurn&) = delete;

 private:
  std::mutex* turn_ = nullptr;
  std::unique_ptr<HeldLock> held_;
};

}  // namespace brix::service
