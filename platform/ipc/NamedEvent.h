#pragma once
// Named events shared by the processes of one user: a manual-reset event
// kept in a 64-byte file <ipc>/events/<name> (0600), mapped shared, with a
// futex on its sequence word.
//
//   set:   signalled = 1, ++seq, wake every waiter
//   reset: signalled = 0
//   wait:  s = seq; done if signalled; else sleep while seq == s
//
// So pulse() (set, then reset) releases every waiter waiting at that moment
// and leaves later waiters waiting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::ipc {

class BRIX_API NamedEvent {
 public:
  static constexpr int kInfinite = -1;

  enum class OpenResult { Ok, NotFound, Error };
  enum class WaitResult { Signalled, Timeout, Stopped, Error };

  NamedEvent();
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Opens the event, creating it (not signalled) when it doesn't exist.
  OpenResult create(std::string_view name);
  // Opens an existing event; NotFound when nobody created it.
  OpenResult openExisting(std::string_view name);
  bool isOpen() const;

  bool set();
  bool reset();
  bool pulse();
  // Waits up to timeoutMs (kInfinite or any negative value: no limit). `armed` runs once the
  // waiter counts as waiting: every set() from then on releases it. With a
  // `stop` flag the wait ends as Stopped once the flag is set and
  // wakeWaiters() is called after that.
  WaitResult wait(int timeoutMs, const std::function<void()>& armed = {},
                  const std::atomic<bool>* stop = nullptr);
  // Wakes every waiter of the event, in every process, without signalling
  // it: a waiter whose stop flag is set ends, the others wait on. A waiter
  // about to sleep may miss it: whoever stops a waiter wakes until it ended.
  bool wakeWaiters();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brix::ipc
