#pragma once
// The card's status words and what they mean to the WebATM methods.
#include <cstdint>

namespace brix::webatm {

enum class StatusTable {
  Transaction,             // VERIFY, TAC, the TAC methods' serial reads
  TransactionNo6E00,       // VerifyPINEx
  TransactionNo69F0No6E00, // ChangePIN's PIN write
  Read,                    // SELECT EF, READ RECORD, READ BINARY, GET CHALLENGE
};

// The result of one command: `rc` is what sendRawAPDU gave (0, 5001 with
// the status word, or the transmission code 17-20), passed on unless it is
// a status word. The status word is taken by reference and read only here,
// so that a call written as statusResult(table, send(..., &sw), sw) reads
// the word that send gave: a copy could be taken before the send runs (the
// order in which arguments are evaluated is unspecified).
int statusResult(StatusTable table, int rc, const std::uint32_t& statusWord);

// What a card's answer to a VERIFY that carried a PIN says of that PIN.
enum class PinAnswer {
  Right,  // 90 00
  // Refused: 66 08, 66 10 and 66 20 (the card family's PIN words), 63 Cx
  // (x further tries allowed, ISO/IEC 7816-4 section 5.1.3) and 69 83 (the
  // PIN is blocked).
  Wrong,
  Other,  // anything else: no word on the PIN (not selected, no card, ...)
};
PinAnswer pinAnswerOf(std::uint32_t statusWord);

// The further tries a card allows by its answer 63 Cx; -1 for any other.
int triesLeftOf(std::uint32_t statusWord);

}  // namespace brix::webatm
