#include "platform/core/ThreadWait.h"

namespace brix {
namespace {

// The thread's holds, the innermost first.
thread_local PassedOnWait* t_holds = nullptr;
// A wait of the thread is in progress.
thread_local bool t_waiting = false;

}  // namespace

PassedOnWait::PassedOnWait(unsigned kinds, Pass pass, void* context)
    : kinds_(kinds), pass_(pass), context_(context), outer_(t_holds) {
  t_holds = this;
}

PassedOnWait::~PassedOnWait() { t_holds = outer_; }

ThreadWait::ThreadWait(WaitKind kind) : kind_(static_cast<unsigned>(kind)), outermost_(!t_waiting) {
  if (!outermost_) return;
  t_waiting = true;
  // A hold is passed on only with every hold taken after it: one kept
  // while an outer one is taken back would turn the lock order round.
  for (PassedOnWait* h = t_holds; h != nullptr; h = h->outer_) {
    if ((h->kinds_ & kind_) == 0) break;
    h->pass_(h->context_, true);
    h->passed_ = true;
  }
}

ThreadWait::~ThreadWait() {
  if (!outermost_) return;
  takeBack(t_holds);
  t_waiting = false;
}

void ThreadWait::takeBack(PassedOnWait* hold) {
  if (hold == nullptr) return;
  takeBack(hold->outer_);
  if (!hold->passed_) return;
  hold->pass_(hold->context_, false);
  hold->passed_ = false;
}

}  // namespace brix
