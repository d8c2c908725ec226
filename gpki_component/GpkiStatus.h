#pragma once
// Status codes of the GPKI component that its class itself gives.
#include "platform/ole/OleTypes.h"

namespace brix::gpki {

inline constexpr ole::LONG kStatusOk = 0;
inline constexpr ole::LONG kStatusFailed = 5001;       // also: the token mutex not owned
inline constexpr ole::LONG kStatusNotSupported = 5004;
inline constexpr ole::LONG kStatusMissingArgument = 5005;
inline constexpr ole::LONG kStatusWrongAnswer = 5907;
inline constexpr ole::LONG kStatusNotVerified = 5908;

// The wait for a token mutex.
inline constexpr unsigned kMutexWaitMs = 300000;

}  // namespace brix::gpki
