#pragma once
// PC/SC values as the smart-card API defines them (public constants; the
// pcsc-lite and Windows values are identical unless noted). Kept apart from
// the bridge so callers never see pcsc-lite's own type names.
#include <cstdint>

namespace brix::pcsc {

// Results.
inline constexpr std::uint32_t kSuccess = 0x00000000;
inline constexpr std::uint32_t kECancelled = 0x80100002;
inline constexpr std::uint32_t kEInvalidHandle = 0x80100003;
inline constexpr std::uint32_t kEInvalidParameter = 0x80100004;
inline constexpr std::uint32_t kENoMemory = 0x80100006;
inline constexpr std::uint32_t kEInsufficientBuffer = 0x80100008;
inline constexpr std::uint32_t kEUnknownReader = 0x80100009;
inline constexpr std::uint32_t kETimeout = 0x8010000A;
inline constexpr std::uint32_t kENoSmartcard = 0x8010000C;
inline constexpr std::uint32_t kENotTransacted = 0x80100016;
inline constexpr std::uint32_t kEReaderUnavailable = 0x80100017;
inline constexpr std::uint32_t kENoService = 0x8010001D;
inline constexpr std::uint32_t kENoReadersAvailable = 0x8010002E;
inline constexpr std::uint32_t kWResetCard = 0x80100068;
inline constexpr std::uint32_t kWRemovedCard = 0x80100069;

// Share modes, preferred protocols, dispositions.
inline constexpr std::uint32_t kShareExclusive = 1;
inline constexpr std::uint32_t kShareShared = 2;
inline constexpr std::uint32_t kProtocolUndefined = 0;
inline constexpr std::uint32_t kProtocolT0 = 1;
inline constexpr std::uint32_t kProtocolT1 = 2;
inline constexpr std::uint32_t kProtocolRaw = 0x10000;  // Windows value; pcsc-lite uses 4
inline constexpr std::uint32_t kLeaveCard = 0;
inline constexpr std::uint32_t kResetCard = 1;

// Card states as an enumeration (what SCardStatus reports on Windows).
inline constexpr std::uint32_t kUnknown = 0;
inline constexpr std::uint32_t kAbsent = 1;
inline constexpr std::uint32_t kPresent = 2;
inline constexpr std::uint32_t kSwallowed = 3;
inline constexpr std::uint32_t kPowered = 4;
inline constexpr std::uint32_t kNegotiable = 5;
inline constexpr std::uint32_t kSpecific = 6;

// Reader state bits of SCardGetStatusChange.
inline constexpr std::uint32_t kStateUnaware = 0x0000;
inline constexpr std::uint32_t kStateIgnore = 0x0001;
inline constexpr std::uint32_t kStateChanged = 0x0002;
inline constexpr std::uint32_t kStateUnknown = 0x0004;
inline constexpr std::uint32_t kStateUnavailable = 0x0008;
inline constexpr std::uint32_t kStateEmpty = 0x0010;
inline constexpr std::uint32_t kStatePresent = 0x0020;
inline constexpr std::uint32_t kStateAtrMatch = 0x0040;
inline constexpr std::uint32_t kStateExclusive = 0x0080;
inline constexpr std::uint32_t kStateInUse = 0x0100;
inline constexpr std::uint32_t kStateMute = 0x0200;
inline constexpr std::uint32_t kStateUnpowered = 0x0400;

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

}  // namespace brix::pcsc
