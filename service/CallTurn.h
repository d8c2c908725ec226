#pragma once
// A component whose state is one per process takes its calls in turns:
// calls into it from other sessions wait for their turn (CallTurn), outside
// the dispatcher's lock. The turn guards only what the component's calls
// share; a call passes it on whenever its thread only waits:
//   - WebATM (its reader, card and transaction windows are the process's):
//     while the call waits for the user in a dialog;
//   - GPKI (its settings, the token's signature step, the PIN latch and
//     sign text of its dialog library, its default CryptoAPI context): while
//     the call waits for the user, and while the content worker runs the
//     call's page-fed work (with the token lock, GpkiObject.h), so calls of
//     different sessions run at once there.
// Lock order (see platform/ui/DialogTurn.h): the dialog turn, the call turn,
// the component's token lock.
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
  std::unique_ptr<PassedOnWait> passed_;
};

}  // namespace brix::service
