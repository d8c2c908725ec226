#pragma once
// A financial chip card model for VirtualCard: its application, a PIN
// checked by VERIFY and changed by the PIN write, the account file 1001,
// other files' records, the 16-byte serial and GET CHALLENGE.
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

  // Record `number` of file `fileId` (its full data, without status word).
  void setRecord(std::uint16_t fileId, int number, Bytes data);
  std::string pin() const;

  // The handler to give VirtualCard::setHandler; it shares this card's state.
  VirtualCard::Handler handler() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::string pin;
    bool selected = false;
    std::uint16_t file = 0;
    std::map<std::pair<std::uint16_t, int>, Bytes> records;
    unsigned counter = 0;
  };
  std::shared_ptr<State> state_;
};

// The PIN block as the card expects it: FF, the digits as nibbles, F padding.
Bytes pinBlockOf(const std::string& pin);

}  // namespace brix::test
