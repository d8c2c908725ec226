#pragma once
// A thread that waits holds nothing of a component meanwhile. A call waits
// for a person in a dialog, for the dialog's turn, for a place among the
// content workers, for a worker that starts or for a worker's answer; it
// takes nothing before such a wait, so no other call ever needs what it
// holds while it waits, and no other call is handed what it still uses.
//
// A lock that guards a component's state registers itself on its thread
// while it is held (HeldLock); every blocking wait of a call runs inside a
// ThreadWait, which in Debug builds stops the program, naming the lock and
// the wait, when the thread holds a registered lock. Release builds check
// nothing.
//
// One hold is handed on rather than checked: a hold that names a `pass`
// function (the WebATM component's call turn, service/CallTurn.h says why)
// is released for a wait for a person and taken back after it, the only
// case where the holder uses nothing that the next holder changes.
#include <cstdint>

#include "platform/core/Export.h"

namespace brix {

enum class WaitKind : std::uint8_t {
  Person = 1,       // a dialog waits for the user, or for the dialog shown before it
  Worker = 2,       // the content worker runs the call's page-fed work
  WorkerPlace = 3,  // a place among the content workers at work
  WorkerStart = 4,  // a content worker being started
};

class BRIX_API HeldLock {
 public:
  // `pass(context, true)` releases the hold for a wait for a person,
  // `pass(context, false)` takes it back; null: never released, so no wait
  // may happen while it is held. Registered on this thread until the
  // object ends, which must be before the thread's outer holds end.
  using Pass = void (*)(void* context, bool waiting);
  explicit HeldLock(const char* name, Pass pass = nullptr, void* context = nullptr);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  friend class ThreadWait;
  const char* name_;
  Pass pass_;
  void* context_;
  bool passed_ = false;
  HeldLock* outer_;
};

// While it lives, the thread only waits (of `kind`). A wait inside a wait
// passes nothing more.
class BRIX_API ThreadWait {
 public:
  explicit ThreadWait(WaitKind kind);
  ~ThreadWait();
  ThreadWait(const ThreadWait&) = delete;
  ThreadWait& operator=(const ThreadWait&) = delete;

  // The lock this thread would hold across a wait of `kind`, if any (the
  // innermost one that is not released for it); null when none.
  static const char* heldAcross(WaitKind kind);

 private:
  static void takeBack(HeldLock* hold);
  bool outermost_;
};

}  // namespace brix
