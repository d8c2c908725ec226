#pragma once
// One dialog at a time in the process. The components' dialog library keeps
// one state per module for the dialog it shows (its texts, its list, the
// PIN being typed), and a host would run a second dialog inside the first
// one's loop, so that the first could end only after the second. A thread
// that asks for a dialog while another thread's is shown waits for its turn,
// and holds nothing else meanwhile: the wait is a wait for a person
// (ThreadWait), which a thread holding a component's lock may not enter;
// only the WebATM component's call turn is handed on for it.
//
// The line is fair and bounded:
// - dialogs are shown in the order asked for, except that the sites the
//   user's bank is kept by (a right answer to a gate with the user's own
//   values, which only the bank's server knows) go before sites that are
//   not kept; among each, first asked, first shown. The turn goes to that
//   one waiter, never to whichever thread wakes first;
// - a site (CallingPage) has at most one dialog shown or waiting: a further
//   one is not shown (siteBusy()) and its caller answers at once, as for a
//   dialog that cannot be shown. The one exception is a session's own: a
//   call that finds its session's window still shown (a window on a thread
//   of its own, closing at its next second) waits for it. A thread outside
//   of a page's call has no site and is not counted so;
// - a waiter gives up when the turn has not changed hands for a dialog's
//   life and a little more (the dialog shown ends by then at the latest).
//
// Lock order of a call: the dialog turn, then the component's call turn,
// then the token lock. A thread that already holds a later one only tries
// the dialog turn; when another thread has it, the thread waits as any
// wait for a person does (ThreadWait.h).
//
// The turn is the thread's: a dialog the same thread asks for inside its
// own (a library entry that runs a host dialog) is part of it. Dialogs that
// a dialog procedure opens on the dialog thread take no turn.
#include <atomic>
#include <string>
#include <vector>

#include "platform/core/Export.h"

namespace brix::ui {

class BRIX_API DialogTurn {
 public:
  // `waits`, when given, is called once the dialog is in the line and before
  // it waits (outside of every lock): the asker's record of its place.
  explicit DialogTurn(void (*waits)() = nullptr);
  ~DialogTurn();
  DialogTurn(const DialogTurn&) = delete;
  DialogTurn& operator=(const DialogTurn&) = delete;
  // False when the dialog may not be shown: its site has one shown or
  // waiting already, the wait passed its bound, or the program ends (the
  // asker answers as for no display).
  bool held() const { return held_; }
  // Not held because the calling page's site has a dialog shown or waiting.
  bool siteBusy() const { return siteBusy_; }

 private:
  bool held_ = false;
  bool siteBusy_ = false;
  bool dialogThread_ = false;  // held as part of the dialog being shown
};

// Marks the calling thread as the one a host runs its dialogs' procedures
// on: a turn it asks for (a dialog a procedure opens) is part of the dialog
// shown, and is held at once.
BRIX_API void markDialogThread();

// The program ends: every wait for the turn gives up, and so does every
// later one.
BRIX_API void endDialogTurns();

// Threads waiting for the turn now (the product's own record of the line).
BRIX_API int dialogTurnWaiters();
// The sites of the dialogs waiting now, in the order they will be shown
// ("" for a thread outside of a page's call).
BRIX_API std::vector<std::string> dialogTurnLine();
// The site of the dialog shown now ("" for none, or one outside of a call).
BRIX_API std::string dialogTurnSite();

// Stores `value` unless another thread has the turn: a setting call's status
// never overwrites the status of a dialog that another call shows. Under the
// turn's lock, so that no thread takes the turn in between. True when stored.
BRIX_API bool storeUnlessAnotherThreadsDialog(std::atomic<int>& status, int value);

}  // namespace brix::ui
