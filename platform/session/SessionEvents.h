#pragma once
// Session notices of the desktop (the terminal-services lock, unlock,
// connect and disconnect notifications), delivered with their Windows codes.
// Tests inject codes; a desktop back-end would feed the same entry point.
#include <cstdint>
#include <functional>

#include "platform/core/Export.h"

namespace brix::session {

enum SessionCode : std::uint32_t {
  kConsoleConnect = 1,
  kConsoleDisconnect = 2,
  kRemoteConnect = 3,
  kRemoteDisconnect = 4,
  kSessionLogon = 5,
  kSessionLogoff = 6,
  kSessionLock = 7,
  kSessionUnlock = 8,
};

class BRIX_API SessionEvents {
 public:
  using Callback = std::function<void(std::uint32_t code)>;
  using Id = std::uint64_t;

  // Registers a callback for every later notice; returns its id (never 0).
  // Callbacks run on the delivering thread, one notice at a time, and must
  // not subscribe or unsubscribe themselves.
  static Id subscribe(Callback cb);
  // After this returns the callback is not running and won't run again.
  static void unsubscribe(Id id);
  // Delivers a notice to every subscriber.
  static void inject(std::uint32_t code);
};

}  // namespace brix::session
