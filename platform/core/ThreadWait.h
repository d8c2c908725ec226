#pragma once
// What a thread holds that others may have while it only waits. A call that
// waits for a person in a dialog, or for the content worker's answer, needs
// nothing of what it holds meanwhile: the component's turn, the token lock.
// Each such hold registers itself on its thread (PassedOnWait) for the kinds
// of wait it is passed on in. A wait (ThreadWait) passes the thread's holds
// on, the innermost first, and takes them back when it ends, the outermost
// first: in the order they were first taken, so a thread that waits keeps
// the lock order of the code that took them. For the same reason a hold is
// passed on only together with every hold taken after it: the first one
// that stays (not registered for the kind) keeps the outer ones too.
#include <cstdint>

#include "platform/core/Export.h"

namespace brix {

enum class WaitKind : std::uint8_t {
  Person = 1,  // a dialog waits for the user
  Worker = 2,  // the content worker runs the call's page-fed work
};

class BRIX_API PassedOnWait {
 public:
  // `pass(context, true)` releases the hold, `pass(context, false)` takes it
  // back; `kinds` is a mask of WaitKind values. Registered on this thread
  // until the object ends, which must be before the thread's outer holds end.
  using Pass = void (*)(void* context, bool waiting);
  PassedOnWait(unsigned kinds, Pass pass, void* context);
  ~PassedOnWait();
  PassedOnWait(const PassedOnWait&) = delete;
  PassedOnWait& operator=(const PassedOnWait&) = delete;

 private:
  friend class ThreadWait;
  unsigned kinds_;
  Pass pass_;
  void* context_;
  bool passed_ = false;
  PassedOnWait* outer_;
};

// While it lives, the thread only waits: its holds registered for `kind`
// are passed on. A wait inside a wait passes nothing more.
class BRIX_API ThreadWait {
 public:
  explicit ThreadWait(WaitKind kind);
  ~ThreadWait();
  ThreadWait(const ThreadWait&) = delete;
  ThreadWait& operator=(const ThreadWait&) = delete;

 private:
  // Takes the passed holds back from `hold` outwards, the outermost first.
  static void takeBack(PassedOnWait* hold);
  unsigned kind_;
  bool outermost_;
};

}  // namespace brix
