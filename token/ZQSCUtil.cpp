/*
 * Wraps the smart-card service for the token layer. ZQSCListReaders copies the reader multi-string
 * into a malloc'd buffer. ZQSCScanCardInReader opens a context and a connection and fills a zeroed
 * heap ZQSCCard from the status call. sendRawAPDU then exchanges one APDU over that card and
 * splits the status word off the answer, and ZQSCReleaseCard disconnects, releases the context and
 * wipes the record. Exchanges are logged at debug level, with the data of PIN-carrying commands
 * masked.
 */
#include "token/ZQSCUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/Wipe.h"
#include "token/SCardCall.h"

namespace pcsc = brix::pcsc;

namespace {

// INS codes whose data field is a PIN block: VERIFY, CHANGE REFERENCE DATA,
// RESET RETRY COUNTER and the card's PIN write. Their data never reaches the log.
bool carriesPin(const unsigned char* command, std::uint32_t length) {
  // The INS byte sits at command[1], so a shorter command cannot be classified and is logged as
  // is.
  if (length < 2) return false;
  switch (command[1]) {
    case 0x20: case 0x24: case 0x2C: case 0xD2: return true;
    default: return false;
  }
}

void logCommand(const unsigned char* command, std::uint32_t length) {
  // A command of five bytes or fewer has no data beyond the header and Lc, so even a PIN command
  // is logged whole.
  if (!carriesPin(command, length) || length <= 5) {
    ZQLogHex(ZQLOG_DEBUG, "SEND", command, length);
    return;
  }
  // Header and Lc stay readable; every data byte becomes "**".
  std::string line;
  char hex[3];
  for (std::uint32_t i = 0; i < 5; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", command[i]);
    line += hex;
  }
  // length is above 5 here, so the subtraction cannot wrap; a 13-byte VERIFY prints 10 hex digits
  // for the first five bytes, then 16 stars for its 8 data bytes.
  line.append(2 * static_cast<std::size_t>(length - 5), '*');
  ZQLogWrite(ZQLOG_DEBUG, "SEND %u %s", length, line.c_str());
}

// Frees the owned buffer, zeroes the whole record and frees it, without touching the card or
// context handles, so it fits only records whose handles were never opened.
void freeCard(ZQSCCard* card) {
  std::free(card->buffer);
  brix::secureZero(card, sizeof *card);
  std::free(card);
}

}  // namespace

int ZQSCListReaders(const char* groups, char** readers, std::uint32_t* length) {
  if (readers == nullptr || length == nullptr) return ZQSC_BAD_ARGUMENT;
  *readers = nullptr;
  *length = 0;
  pcsc::ContextHandle context = 0;
  std::uint32_t rv = SCARD_CALL(establishContext, &context);
  if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_ERROR, "SCardEstablishContext fail: %X", rv);
    return ZQSC_NO_CONTEXT;
  }
  std::string names;
  rv = SCARD_CALL(listReaders, context, groups, &names);
  // Only the names are needed, so the context is released before the result is checked.
  SCARD_CALL(releaseContext, context);
  if (rv == pcsc::kENoReadersAvailable) {
    // No readers is a success: a single NUL, returned with length 1.
    names.assign(1, '\0');
  } else if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_ERROR, "SCardListReaders fail: %X", rv);
    return ZQSC_LIST_FAILED;
  }
  // The copy has exactly names.size() bytes; no terminator is added beyond what the string already
  // holds.
  auto* copy = static_cast<char*>(std::malloc(names.size()));
  if (copy == nullptr) {
    ZQLOG(ZQLOG_ERROR, "ZQSCMalloc(%d) fail: %X", static_cast<int>(names.size()), ZQSC_NO_MEMORY);
    return ZQSC_NO_MEMORY;
  }
  std::memcpy(copy, names.data(), names.size());
  *readers = copy;
  *length = static_cast<std::uint32_t>(names.size());
  return ZQSC_OK;
}

int ZQSCScanCardInReader(const char* reader, int exclusive, ZQSCCard** out) {
  if (out == nullptr || reader == nullptr) return ZQSC_BAD_ARGUMENT;
  *out = nullptr;
  // calloc leaves both handles 0, which is what lets ZQSCReleaseCard skip the disconnect and
  // context release for handles never set.
  auto* card = static_cast<ZQSCCard*>(std::calloc(1, sizeof(ZQSCCard)));
  if (card == nullptr) return ZQSC_NO_MEMORY;
  card->atrLength = sizeof card->atr;
  card->readerNameLength = sizeof card->readerName;

  std::uint32_t rv = SCARD_CALL(establishContext, &card->context);
  if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_DEBUG, "SCardEstablishContext fail: %X", rv);
    // No context was established, so freeCard is used rather than ZQSCReleaseCard.
    freeCard(card);
    return ZQSC_NO_CONTEXT;
  }
  rv = SCARD_CALL(connect, card->context, reader,
                  exclusive != 0 ? pcsc::kShareExclusive : pcsc::kShareShared,
                  pcsc::kProtocolT0 | pcsc::kProtocolT1, &card->card, &card->dwActiveProtocol);
  if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_DEBUG, "SCardConnect '%s' fail: %X", reader, rv);
    ZQSCReleaseCard(card);
    return ZQSC_CONNECT_FAILED;
  }
  pcsc::CardStatus status;
  rv = SCARD_CALL(status, card->card, &status);
  if (rv != pcsc::kSuccess) {
    ZQLOG(ZQLOG_DEBUG, "SCardStatus fail: %X", rv);
    ZQSCReleaseCard(card);
    return ZQSC_CONNECT_FAILED;
  }
  // The reader name is cut to 255 chars so the zeroed last byte stays a terminator;
  // readerNameLength counts it, e.g. 21 for a 20-char name.
  const std::size_t nameLength = std::min(status.reader.size(), sizeof card->readerName - 1);
  std::memcpy(card->readerName, status.reader.data(), nameLength);
  card->readerNameLength = static_cast<std::uint32_t>(nameLength + 1);
  card->cardState = status.state;
  card->dwActiveProtocol = status.protocol;
  // The ATR is clamped to the 60-byte array.
  card->atrLength = std::min<std::uint32_t>(status.atrLength, sizeof card->atr);
  std::memcpy(card->atr, status.atr, card->atrLength);
  // The protocol reported by status replaces the one from connect, so the send PCI follows the
  // protocol actually in use.
  card->sendPci = pcsc::sendPciFor(card->dwActiveProtocol);
  // A connection whose status says the card is absent is treated as a failed connection and fully
  // released.
  if (card->cardState == pcsc::kAbsent) {
    ZQLOG(ZQLOG_DEBUG, "SCardStatus '%s': no card", reader);
    ZQSCReleaseCard(card);
    return ZQSC_CONNECT_FAILED;
  }
  *out = card;
  return ZQSC_OK;
}

void ZQSCReleaseCard(ZQSCCard* card) {
  if (card == nullptr) return;
  if (card->card != 0) SCARD_CALL(disconnect, card->card, pcsc::kLeaveCard);
  if (card->context != 0) SCARD_CALL(releaseContext, card->context);
  freeCard(card);
}

int sendRawAPDU(ZQSCCard* card, const unsigned char* command, std::uint32_t commandLength,
                unsigned char* response, std::uint32_t* responseLength, std::uint32_t* statusWord) {
  if (card == nullptr || command == nullptr || response == nullptr || responseLength == nullptr ||
      statusWord == nullptr)
    return ZQSC_BAD_ARGUMENT;
  *statusWord = 0;
  // The call starts with the caller's buffer size; transmit overwrites the local copy with the
  // bytes actually received.
  std::uint32_t length = *responseLength;
  const std::uint32_t rv =
      SCARD_CALL(transmit, card->card, card->sendPci, command, commandLength, response, &length);
  if (rv != pcsc::kSuccess) {
    *responseLength = 0;
    ZQLOG(ZQLOG_ERROR, "lResult %X", rv);
    ZQLOG(ZQLOG_ERROR, "SCardTransmit fail: %X", rv);
    // Removal, reset and not-transacted get codes of their own; any other service error becomes
    // 20.
    switch (rv) {
      case pcsc::kENotTransacted: return ZQSC_NOT_TRANSACTED;
      case pcsc::kWResetCard: return ZQSC_CARD_RESET;
      case pcsc::kWRemovedCard: return ZQSC_CARD_REMOVED;
      default: return ZQSC_TRANSMIT_FAILED;
    }
  }
  if (length < 2) {
    // No status word to read: the exchange failed.
    *responseLength = 0;
    ZQLOG(ZQLOG_ERROR, "SCardTransmit answer of %u bytes", length);
    return ZQSC_TRANSMIT_FAILED;
  }
  *statusWord = static_cast<std::uint32_t>(response[length - 2]) << 8 | response[length - 1];
  *responseLength = length - 2;
  // Only exchanges that returned a status word reach the debug log. RECV shows the full answer,
  // status bytes included.
  logCommand(command, commandLength);
  ZQLogHex(ZQLOG_DEBUG, "RECV", response, length);
  ZQLOG(ZQLOG_DEBUG, "uiSW12 %X", *statusWord);
  // Any word other than 90 00 returns 5001, but the data and the word are still handed back.
  return *statusWord == 0x9000 ? ZQSC_OK : ZQSC_STATUS_WORD;
}
