#include "platform/core/ThreadWait.h"

#include <cstdio>
#include <cstdlib>

namespace brix {
namespace {

// The thread's holds, the innermost first.
thread_local HeldLock* t_holds = nullptr;
// A wait of the thread is in progress.
thread_local bool t_waiting = false;

#ifndef NDEBUG
const char* kindName(WaitKind kind) {
  switch (kind) {
    case WaitKind::Person: return "a person";
    case WaitKind::Worker: return "a content worker's answer";
    case WaitKind::WorkerPlace: return "a content worker's place";
    case WaitKind::WorkerStart: return "a content worker's start";
  }
  return "something";
}
#endif

}  // namespace

HeldLock::HeldLock(const char* name, Pass pass, void* context)
    : name_(name), pass_(pass), context_(context), outer_(t_holds) {
  t_holds = this;
}

HeldLock::~HeldLock() { t_holds = outer_; }

const char* ThreadWait::heldAcross(WaitKind kind) {
  for (const HeldLock* h = t_holds; h != nullptr; h = h->outer_) {
    if (h->passed_) continue;
    if (kind == WaitKind::Person && h->pass_ != nullptr) continue;
    return h->name_;
  }
  return nullptr;
}

ThreadWait::ThreadWait(WaitKind kind) : outermost_(!t_waiting) {
  if (!outermost_) return;
  t_waiting = true;
  // Only a wait for a person releases what may be released; a hold is
  // released only with every hold taken after it, so that taking them back
  // keeps the lock order of the code that took them.
  if (kind == WaitKind::Person) {
    for (HeldLock* h = t_holds; h != nullptr && h->pass_ != nullptr; h = h->outer_) {
      h->pass_(h->context_, true);
      h->passed_ = true;
    }
  }
#ifndef NDEBUG
  if (const char* held = heldAcross(kind)) {
    std::fprintf(stderr, "BrixLumacrest: a thread waits for %s while it holds %s\n", kindName(kind), held);
    std::abort();
  }
#endif
}

ThreadWait::~ThreadWait() {
  if (!outermost_) return;
  takeBack(t_holds);
  t_waiting = false;
}

void ThreadWait::takeBack(HeldLock* hold) {
  if (hold == nullptr) return;
  takeBack(hold->outer_);
  if (!hold->passed_) return;
  hold->pass_(hold->context_, false);
  hold->passed_ = false;
}

}  // namespace brix
