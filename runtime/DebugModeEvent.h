#pragma once
// The debug-mode event "BrixLumacrest_DEBUG_MODE": the tray monitor pulses
// it after writing or deleting the log ini; every program waits on it.
#include "platform/ipc/NamedEvent.h"

namespace brix::rt {

inline constexpr const char* kDebugModeEventName = "BrixLumacrest_DEBUG_MODE";

// Opens the existing event once per process: true when it was opened now,
// false when it was open already or doesn't exist.
bool openDebugStatusUpdateEvent();
// The opened event, or null before openDebugStatusUpdateEvent succeeded.
ipc::NamedEvent* debugStatusUpdateEvent();

}  // namespace brix::rt
