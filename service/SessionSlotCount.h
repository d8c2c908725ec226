#pragma once
// The number of session slots: the session store and its stamps read it.

namespace brix::service {

inline constexpr int kSessionSlotCount = 32;

}  // namespace brix::service
