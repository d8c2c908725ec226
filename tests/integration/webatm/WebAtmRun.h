#pragma once
// What the WebATM tests share: the bank's side of the gate and the card's
// TAC, computed here with OpenSSL (not by the component's code), and a wait
// for a card that vpcd has powered up.
#include <string>

#include "tests/tools/pcsc/VirtualCard.h"

namespace webatmtest {

// The answer to a challenge: the challenge's number plus one, encrypted
// with the component's default settings.
std::string gateAnswer(const std::string& challenge);

// The first 8 bytes of HMAC-SHA256(WebAtmCard::kTacKey, data).
brix::test::Bytes expectedTac(const std::string& data);

std::string hex(const brix::test::Bytes& b);

// vpcd powers a new card up a little after pcscd reports it: waits until a
// command goes through.
bool cardAnswers(const char* reader);

}  // namespace webatmtest
