#pragma once
// A financial chip card model for VirtualCard: its application, a PIN
// checked by VERIFY and changed by the PIN write, the account file 1001,
// other files' records, the 16-byte serial, GET CHALLENGE and the TAC
// command: 00 || TSN (10 digits, counting up) || TAC || 90 00, where the TAC
// is the first 8 bytes of HMAC-SHA256(kTacKey, the command's data).
//
// As a card, it keeps across a reset (taken out and put back, powered off
// and on, reset by the reader) only what it stores: the PIN, the records,
// the serial and the TSN counter. After a reset the MF is the current DF,
// no file of the application is selected and the security status is
// cleared (ISO/IEC 7816-4): READ BINARY, VERIFY and the TAC command answer
// 69 85 until the application is selected again, and the PIN write needs
// the PIN verified since (69 82).
//
// As a card, it counts PIN tries (kTries): each wrong PIN takes one, the
// right one gives them all back, and with none left the PIN is blocked:
// every VERIFY answers 69 83, the right PIN too. A wrong PIN answers 66 08
// (the card family's word) or, set by answerWrongWithTriesLeft, 63 Cx with
// x the tries left (ISO/IEC 7816-4). VERIFY without data spends no try: 90
// 00 while the PIN is verified, else 63 Cx (69 83 when blocked).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/tools/pcsc/VirtualCard.h"

namespace brix::test {

class WebAtmCard {
 public:
  explicit WebAtmCard(std::string pin = "123456") : state_(std::make_shared<State>()) {
    state_->pin = std::move(pin);
  }

  static const std::string kTacKey;

  // Record `number` of file `fileId` (its full data, without status word).
  void setRecord(std::uint16_t fileId, int number, Bytes data);
  std::string pin() const;
  static constexpr int kTries = 3;
  int triesLeft() const;
  void setTriesLeft(int tries);
  void answerWrongWithTriesLeft(bool on);
  // The 16 bytes READ BINARY answers (A0 A1 ... AF at first).
  void setSerial(Bytes serial);
  Bytes serial() const;
  // The data of the last TAC command and the TSN the card answered.
  Bytes lastTacData() const;
  std::string lastTsn() const;

  // The handler to give VirtualCard::setHandler; it shares this card's state.
  VirtualCard::Handler handler() const;
  // Clears what a card loses at a reset.
  VirtualCard::ResetHandler resetHandler() const;
  // Makes this model the card in `card`: its commands and its resets.
  void attach(VirtualCard& card) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::string pin;
    // Lost at a reset.
    bool selected = false;
    std::uint16_t file = 0;
    bool pinVerified = false;
    // Stored.
    int triesLeft = kTries;
    bool wrongAsTriesLeft = false;
    std::map<std::pair<std::uint16_t, int>, Bytes> records;
    unsigned counter = 0;
    Bytes serial = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    Bytes lastTacData;
    unsigned long long tsn = 1000000000;
  };
  std::shared_ptr<State> state_;
};

// The PIN block as the card expects it: FF, the digits as nibbles, F padding.
Bytes pinBlockOf(const std::string& pin);

}  // namespace brix::test
