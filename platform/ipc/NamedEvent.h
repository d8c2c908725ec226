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
  enum class WaitResult { Signalled, Timeout, Error };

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
  // waiter counts as waiting: every set() from then on releases it.
  WaitResult wait(int timeoutMs, const std::function<void()>& armed = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brix::ipc
