#pragma once
// The smart-card service as this system calls it, over pcsc-lite. Fixed-size
// integers and UTF-8 reader names only; the pcsc-lite types stay inside
// PcscBridge.cpp. Every call answers the PC/SC result (PcscCodes.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/pcsc/PcscCodes.h"

namespace brix::pcsc {

using ContextHandle = std::int64_t;
using CardHandle = std::int64_t;
// The send protocol control of the active protocol (T=0, T=1, raw), or null.
using SendPci = const void*;

// One entry of a status-change wait. The state words are the reader state
// bits (kState*); pcsc-lite keeps an event counter in the high 16 bits of
// eventState, which is handed back unchanged as the next currentState.
struct ReaderState {
  std::string reader;
  std::uint32_t currentState = kStateUnaware;
  std::uint32_t eventState = 0;
  std::uint32_t atrLength = 0;
  unsigned char atr[36] = {};
};

// A context with user scope.
std::uint32_t establishContext(ContextHandle* context);
std::uint32_t releaseContext(ContextHandle context);

// The readers as a multi-string (names separated by NUL, an empty name at
// the end), as the service gives it; `groups` may be null.
std::uint32_t listReaders(ContextHandle context, const char* groups, std::string* multiString);

// activeProtocol is in the Windows numbering (kProtocolT0, T1, Raw).
std::uint32_t connect(ContextHandle context, const char* reader, std::uint32_t shareMode,
                      std::uint32_t preferredProtocols, CardHandle* card,
                      std::uint32_t* activeProtocol);
std::uint32_t disconnect(CardHandle card, std::uint32_t disposition);

struct CardStatus {
  std::string reader;
  std::uint32_t state = kUnknown;  // normalised (normaliseCardState)
  std::uint32_t protocol = kProtocolUndefined;
  std::uint32_t atrLength = 0;
  unsigned char atr[36] = {};
};
std::uint32_t status(CardHandle card, CardStatus* out);

SendPci sendPciFor(std::uint32_t protocol);
// recvLength goes in as the buffer's size and comes back as the answer's.
std::uint32_t transmit(CardHandle card, SendPci pci, const unsigned char* command,
                       std::uint32_t commandLength, unsigned char* response,
                       std::uint32_t* recvLength);

std::uint32_t getStatusChange(ContextHandle context, std::uint32_t timeoutMs,
                              ReaderState* states, std::size_t count);
// Ends a getStatusChange that another thread is blocked in on `context`.
std::uint32_t cancel(ContextHandle context);

// pcsc-lite reports the card state as bits with an event counter in the
// high 16 bits; the highest state bit decides the enumeration value.
std::uint32_t normaliseCardState(std::uint32_t bits);
std::uint32_t normaliseProtocol(std::uint32_t pcscliteProtocol);

// Whether the smart-card service answers. pcsc-lite has no service manager:
// a context that fails with kENoService means the service is stopped.
enum class ServiceState { Running, Stopped, AccessDenied };
ServiceState serviceState();
// Tests force an answer of serviceState() (nullopt: ask the service again).
void setServiceStateForTest(std::optional<ServiceState> state);

}  // namespace brix::pcsc
