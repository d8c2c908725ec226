#pragma once
// The sending side of an instruction: a signed message to the channel's
// endpoint (waiting for its handler) and, in parallel, the instruction's
// Lock Mode lock held for 100 ms.

namespace brix::rt {

// How long a sender holds a Lock Mode lock, and waits to take it.
inline constexpr int kLockModeHoldMs = 100;
inline constexpr int kCopyDataTimeoutMs = 10000;

// Delivers one instruction from `from` to the channel `to` both ways. A
// missing argument is logged and nothing is sent. Always true.
bool sendIPCMsgWin(const char* from, const char* to, const char* instruction,
                   const char* message = "");

}  // namespace brix::rt
