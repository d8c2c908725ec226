#pragma once
// Card access through the smart-card service: list the readers, open a
// connection to the card in one reader, exchange raw APDUs. Results are the
// layer's status codes:
//   0 success; 10 no PC/SC context; 11 reader list failed; 14 no card or the
//   connection failed; 17 card removed; 18 card reset; 19 not transacted;
//   20 other exchange failure; 5001 status word other than 90 00;
//   5002 out of memory; 5005 bad argument.
#include <cstdint>

#include "platform/pcsc/Pcsc.h"

enum : int {
  ZQSC_OK = 0,
  ZQSC_NO_CONTEXT = 10,
  ZQSC_LIST_FAILED = 11,
  ZQSC_WAIT_FAILED = 12,
  ZQSC_CONNECT_FAILED = 14,
  ZQSC_CARD_REMOVED = 17,
  ZQSC_CARD_RESET = 18,
  ZQSC_NOT_TRANSACTED = 19,
  ZQSC_TRANSMIT_FAILED = 20,
  ZQSC_STATUS_WORD = 5001,
  ZQSC_NO_MEMORY = 5002,
  ZQSC_BAD_ARGUMENT = 5005,
};

// One open card connection, from ZQSCScanCardInReader to ZQSCReleaseCard.
struct ZQSCCard {
  std::uint32_t dwActiveProtocol;
  unsigned char atr[60];
  std::uint32_t atrLength;
  char readerName[256];
  std::uint32_t readerNameLength;
  std::uint32_t cardState;  // the Windows enumeration (brix::pcsc::kAbsent, ...)
  brix::pcsc::ContextHandle context;
  brix::pcsc::CardHandle card;
  unsigned char* buffer;  // owned, freed with the card
  brix::pcsc::SendPci sendPci;
};

// The readers as a new multi-string (names separated by NUL, an empty name
// at the end) and its length in chars; no reader at all is an empty
// multi-string of length 1. The caller frees it with free().
int ZQSCListReaders(const char* groups, char** readers, std::uint32_t* length);

// Connects to the card in `reader` (exclusively when `exclusive` is not 0)
// with T=0 or T=1. On failure *card is null and nothing is kept.
int ZQSCScanCardInReader(const char* reader, int exclusive, ZQSCCard** card);

// Disconnects leaving the card as it is, wipes and frees the record; null is ignored.
void ZQSCReleaseCard(ZQSCCard* card);

// One exchange, as built by the caller (no chaining, no GET RESPONSE).
// responseLength goes in as the buffer's size and comes back as the length
// of the data without the two status bytes; statusWord gets SW1SW2. 0 only
// for 90 00; any other status word is 5001 with the word handed back.
int sendRawAPDU(ZQSCCard* card, const unsigned char* command, std::uint32_t commandLength,
                unsigned char* response, std::uint32_t* responseLength, std::uint32_t* statusWord);
