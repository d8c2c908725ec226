#pragma once
// One dialog at a time in the process. The components' dialog library keeps
// one state per module for the dialog it shows (its texts, its list, the
// PIN being typed), and a host would run a second dialog inside the first
// one's loop, so that the first could end only after the second. A thread
// that asks for a dialog while another thread's is shown waits for it, at
// most one dialog's life, and holds nothing else meanwhile: the wait is a
// wait for a person (ThreadWait), so the component's turn and the token lock
// pass on.
//
// Lock order of a call: the dialog turn, then the component's call turn,
// then the token lock. A thread that already holds a later one only tries
// the dialog turn; when another thread has it, the thread passes what it
// holds on before it waits, and takes it back, in that order, after.
//
// The turn is the thread's: a dialog the same thread asks for inside its
// own (a library entry that runs a host dialog) is part of it. Dialogs that
// a dialog procedure opens on the dialog thread take no turn.
#include "platform/core/Export.h"

namespace brix::ui {

class BRIX_API DialogTurn {
 public:
  DialogTurn();
  ~DialogTurn();
  DialogTurn(const DialogTurn&) = delete;
  DialogTurn& operator=(const DialogTurn&) = delete;
  // False when the wait passed a dialog's life or the program ends: the
  // dialog is not shown (the asker answers as for no display).
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The program ends: every wait for the turn gives up, and so does every
// later one.
BRIX_API void endDialogTurns();

// Threads waiting for the turn now (the product's own record of the queue).
BRIX_API int dialogTurnWaiters();

}  // namespace brix::ui
