// The only unit that includes pcsc-lite. Its headers define DWORD as
// unsigned long (8 bytes here), LONG, BOOL and WORD for everything that
// follows, so nothing of the project's own Win32-shaped types is included
// after them.
#include "platform/pcsc/Pcsc.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace brix::pcsc {
namespace {

// Keeps the low 32 bits of pcsc-lite's LONG result, so the PC/SC codes keep their usual 32-bit
// form.
std::uint32_t code(LONG rv) { return static_cast<std::uint32_t>(rv); }

// 0: ask the service; otherwise 1 + the forced ServiceState.
std::atomic<int> forcedService{0};

}  // namespace

std::uint32_t establishContext(ContextHandle* context) {
  SCARDCONTEXT c = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
  *context = rv == SCARD_S_SUCCESS ? static_cast<ContextHandle>(c) : 0;
  return code(rv);
}

std::uint32_t releaseContext(ContextHandle context) {
  return code(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
}

std::uint32_t listReaders(ContextHandle context, const char* groups, std::string* multiString) {
  multiString->clear();
  // The list can grow between the size query and the read; ask again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first call only asks for the size, counted in characters including every terminator.
    DWORD length = 0;
    LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), groups, nullptr, &length);
    if (rv != SCARD_S_SUCCESS) return code(rv);
    // One byte more than reported, so a NUL always follows what the service wrote.
    std::vector<char> names(length + 1, '\0');
    rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), groups, names.data(), &length);
    // The list grew between the two calls; after three such attempts the answer is
    // kEInsufficientBuffer.
    if (rv == SCARD_E_INSUFFICIENT_BUFFER) continue;
    if (rv != SCARD_S_SUCCESS) return code(rv);
    // Clamped in case the reported length exceeds the buffer.
    length = std::min<DWORD>(length, names.size() - 1);
    multiString->assign(names.data(), length);
    // Always end with the empty name, whatever the service wrote.
    if (multiString->empty() || multiString->back() != '\0') multiString->push_back('\0');
    // Ensures two trailing NULs: "A\0" becomes "A\0\0", and an empty answer becomes "\0\0".
    if (multiString->size() < 2 || (*multiString)[multiString->size() - 2] != '\0')
      multiString->push_back('\0');
    return kSuccess;
  }
  return kEInsufficientBuffer;
}

std::uint32_t connect(ContextHandle context, const char* reader, std::uint32_t shareMode,
                      std::uint32_t preferredProtocols, CardHandle* card,
                      std::uint32_t* activeProtocol) {
  SCARDHANDLE h = 0;
  DWORD protocol = 0;
  DWORD preferred = 0;
  // Maps Windows-numbered bits onto pcsc-lite's; any other bits are dropped, so preferred may end
  // up 0.
  if (preferredProtocols & kProtocolT0) preferred |= SCARD_PROTOCOL_T0;
  if (preferredProtocols & kProtocolT1) preferred |= SCARD_PROTOCOL_T1;
  if (preferredProtocols & kProtocolRaw) preferred |= SCARD_PROTOCOL_RAW;
  // On failure both the card handle and the protocol are reported as 0.
  const LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(context), reader, shareMode, preferred,
                               &h, &protocol);
  *card = rv == SCARD_S_SUCCESS ? static_cast<CardHandle>(h) : 0;
  *activeProtocol = rv == SCARD_S_SUCCESS ? normaliseProtocol(static_cast<std::uint32_t>(protocol)) : 0;
  return code(rv);
}

std::uint32_t disconnect(CardHandle card, std::uint32_t disposition) {
  return code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
}

std::uint32_t status(CardHandle card, CardStatus* out) {
  // One byte beyond the length passed, so the name stays terminated even when the service fills
  // it.
  char reader[MAX_READERNAME + 1] = {};
  DWORD readerLength = MAX_READERNAME;
  DWORD state = 0;
  DWORD protocol = 0;
  unsigned char atr[MAX_ATR_SIZE] = {};
  DWORD atrLength = sizeof atr;
  const LONG rv = SCardStatus(static_cast<SCARDHANDLE>(card), reader, &readerLength, &state,
                              &protocol, atr, &atrLength);
  if (rv != SCARD_S_SUCCESS) return code(rv);
  // The name ends at the first NUL; readerLength is not used.
  out->reader.assign(reader, strnlen(reader, sizeof reader));
  out->state = normaliseCardState(static_cast<std::uint32_t>(state));
  out->protocol = normaliseProtocol(static_cast<std::uint32_t>(protocol));
  // The ATR is clamped to the 36 bytes of out->atr.
  out->atrLength = static_cast<std::uint32_t>(std::min<DWORD>(atrLength, sizeof out->atr));
  std::memcpy(out->atr, atr, out->atrLength);
  return kSuccess;
}

SendPci sendPciFor(std::uint32_t protocol) {
  // Gives pcsc-lite's own send structures; an undefined or combined protocol gives null.
  switch (protocol) {
    case kProtocolT0: return SCARD_PCI_T0;
    case kProtocolT1: return SCARD_PCI_T1;
    case kProtocolRaw: return SCARD_PCI_RAW;
    default: return nullptr;
  }
}

std::uint32_t transmit(CardHandle card, SendPci pci, const unsigned char* command,
                       std::uint32_t commandLength, unsigned char* response,
                       std::uint32_t* recvLength) {
  DWORD length = *recvLength;
  // No receive structure is asked for. On success recvLength becomes the answer's length, clamped
  // to the buffer; on failure it becomes 0.
  const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card),
                                static_cast<const SCARD_IO_REQUEST*>(pci), command, commandLength,
                                nullptr, response, &length);
  *recvLength = rv == SCARD_S_SUCCESS ? static_cast<std::uint32_t>(std::min<DWORD>(length, *recvLength)) : 0;
  return code(rv);
}

std::uint32_t getStatusChange(ContextHandle context, std::uint32_t timeoutMs,
                              ReaderState* states, std::size_t count) {
  // Fresh native entries on each call. szReader points into the caller's strings, which outlive
  // this synchronous call.
  std::vector<SCARD_READERSTATE> native(count);
  for (std::size_t i = 0; i < count; ++i) {
    native[i] = {};
    native[i].szReader = states[i].reader.c_str();
    native[i].dwCurrentState = states[i].currentState;
  }
  // kInfinite maps to pcsc-lite's INFINITE; any other value is passed on as milliseconds.
  const DWORD timeout = timeoutMs == kInfinite ? INFINITE : timeoutMs;
  const LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout,
                                       native.data(), static_cast<DWORD>(count));
  // Results are copied back even on a timeout or an error, with each ATR clamped to 36 bytes.
  for (std::size_t i = 0; i < count; ++i) {
    states[i].eventState = static_cast<std::uint32_t>(native[i].dwEventState);
    states[i].atrLength =
        static_cast<std::uint32_t>(std::min<DWORD>(native[i].cbAtr, sizeof states[i].atr));
    std::memcpy(states[i].atr, native[i].rgbAtr, states[i].atrLength);
  }
  return code(rv);
}

std::uint32_t cancel(ContextHandle context) {
  return code(SCardCancel(static_cast<SCARDCONTEXT>(context)));
}

std::uint32_t normaliseCardState(std::uint32_t bits) {
  bits &= 0xFFFF;  // the event counter
  // Checks run from the highest state down, so a card both present and powered reports kPowered.
  if (bits & SCARD_SPECIFIC) return kSpecific;
  if (bits & SCARD_NEGOTIABLE) return kNegotiable;
  if (bits & SCARD_POWERED) return kPowered;
  if (bits & SCARD_SWALLOWED) return kSwallowed;
  if (bits & SCARD_PRESENT) return kPresent;
  if (bits & SCARD_ABSENT) return kAbsent;
  return kUnknown;
}

std::uint32_t normaliseProtocol(std::uint32_t pcscliteProtocol) {
  // Only a single known protocol maps; anything else, a combination included, gives
  // kProtocolUndefined.
  switch (pcscliteProtocol) {
    case SCARD_PROTOCOL_T0: return kProtocolT0;
    case SCARD_PROTOCOL_T1: return kProtocolT1;
    case SCARD_PROTOCOL_RAW: return kProtocolRaw;
    default: return kProtocolUndefined;
  }
}

ServiceState serviceState() {
  const int forced = forcedService.load();
  // A forced answer from tests wins over asking the service.
  if (forced != 0) return static_cast<ServiceState>(forced - 1);
  SCARDCONTEXT c = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
  if (rv == SCARD_S_SUCCESS) SCardReleaseContext(c);
  // Probes with a throwaway context. Only kENoService means stopped; any other failure counts as
  // Running, so AccessDenied never comes from a probe.
  return rv == SCARD_E_NO_SERVICE ? ServiceState::Stopped : ServiceState::Running;
}

void setServiceStateForTest(std::optional<ServiceState> state) {
  // Stored as the value plus 1 so that 0 can mean no override.
  forcedService.store(state ? static_cast<int>(*state) + 1 : 0);
}

}  // namespace brix::pcsc
