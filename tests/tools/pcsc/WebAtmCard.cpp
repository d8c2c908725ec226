/*
 * Implements the card model's commands over a State held through shared_ptr. handler() and
 * resetHandler() each capture a copy of the pointer, so the lambdas given to VirtualCard keep the
 * state alive and see what the test sets through the accessors. Every access, from the serve
 * thread or the test, takes State::mutex. The handler splits each APDU into INS, Lc and data, then
 * dispatches on INS, and SELECT sets the selection and current file that later commands check.
 */
#include "tests/tools/pcsc/WebAtmCard.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

namespace brix::test {
namespace {

// Appends the status word after the data: sw(0x9000, {0x12}) gives 12 90 00.
Bytes sw(std::uint16_t word, Bytes data = {}) {
  data.push_back(static_cast<unsigned char>(word >> 8));
  data.push_back(static_cast<unsigned char>(word & 0xFF));
  return data;
}

}  // namespace

const std::string WebAtmCard::kTacKey = "emulated card TAC key";

namespace {

Bytes tacOf(const Bytes& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), WebAtmCard::kTacKey.data(), static_cast<int>(WebAtmCard::kTacKey.size()),
       data.data(), data.size(), mac, &n);
  // The TAC is the HMAC cut to its first 8 bytes.
  return Bytes(mac, mac + 8);
}

}  // namespace

Bytes pinBlockOf(const std::string& pin) {
  Bytes block(8, 0xFF);
  std::string digits = pin;
  // An odd count gets an F nibble: "12345" becomes "12345F", giving 12 34 5F FF FF FF FF FF, while
  // "123456" gives 12 34 56 FF FF FF FF FF.
  if (digits.size() % 2 != 0) digits += 'F';
  // At most 8 bytes are filled, so digits past the sixteenth are left out.
  for (std::size_t i = 0; i + 1 < digits.size() + 1 && i / 2 < 8 && i < digits.size(); i += 2) {
    block[i / 2] = static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return block;
}

void WebAtmCard::setRecord(std::uint16_t fileId, int number, Bytes data) {
  std::lock_guard lock(state_->mutex);
  state_->records[{fileId, number}] = std::move(data);
}

std::string WebAtmCard::pin() const {
  std::lock_guard lock(state_->mutex);
  return state_->pin;
}

int WebAtmCard::triesLeft() const {
  std::lock_guard lock(state_->mutex);
  return state_->triesLeft;
}

void WebAtmCard::setTriesLeft(int tries) {
  std::lock_guard lock(state_->mutex);
  state_->triesLeft = tries;
}

void WebAtmCard::answerWrongWithTriesLeft(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->wrongAsTriesLeft = on;
}

void WebAtmCard::setSerial(Bytes serial) {
  std::lock_guard lock(state_->mutex);
  state_->serial = std::move(serial);
}

Bytes WebAtmCard::serial() const {
  std::lock_guard lock(state_->mutex);
  return state_->serial;
}

Bytes WebAtmCard::lastTacData() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastTacData;
}

std::string WebAtmCard::lastTsn() const {
  std::lock_guard lock(state_->mutex);
  return std::to_string(state_->tsn);
}

VirtualCard::ResetHandler WebAtmCard::resetHandler() const {
  std::shared_ptr<State> s = state_;
  // Clears only what a card loses; PIN, tries, records, serial and TSN stay.
  return [s] {
    std::lock_guard lock(s->mutex);
    s->selected = false;
    s->file = 0;
    s->pinVerified = false;
  };
}

void WebAtmCard::attach(VirtualCard& card) const {
  card.setHandler(handler());
  card.setResetHandler(resetHandler());
}

VirtualCard::Handler WebAtmCard::handler() const {
  std::shared_ptr<State> s = state_;
  return [s](const Bytes& c) -> Bytes {
    std::lock_guard lock(s->mutex);
    if (c.size() < 4) return sw(0x6700);
    const unsigned char ins = c[1];
    // Lc is taken only when a byte follows it, so in a 5-byte command the fifth byte is Le and the
    // data is empty; data is also empty when the command is shorter than Lc says.
    const std::size_t lc = c.size() > 5 ? c[4] : 0;
    const Bytes data = c.size() >= 5 + lc ? Bytes(c.begin() + 5, c.begin() + 5 + lc) : Bytes{};
    switch (ins) {
      case 0xA4:
        if (c[2] == 0x04) {
          // A SELECT by name of anything else also deselects the application.
          s->selected = data == VirtualCard::kApplicationId;
          return sw(s->selected ? 0x9000 : 0x6A82);
        }
        // Selecting a file needs the application selected and a 2-byte file ID, and it leaves
        // pinVerified as it was.
        if (!s->selected || data.size() != 2) return sw(0x6A82);
        s->file = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        return sw(0x9000);
      case 0x20: {
        if (!s->selected) return sw(0x6985);
        // With 2 tries left the word is 63 C2.
        const auto triesWord = [&] { return static_cast<std::uint16_t>(0x63C0 | s->triesLeft); };
        if (s->triesLeft == 0) return sw(0x6983);
        if (c.size() == 4) return sw(s->pinVerified ? 0x9000 : triesWord());
        // A wrong PIN also clears an earlier verification.
        s->pinVerified = data == pinBlockOf(s->pin);
        if (s->pinVerified) {
          s->triesLeft = kTries;
          return sw(0x9000);
        }
        // With 1 try left, a wrong PIN answers 69 83 at once, not 63 C0.
        if (--s->triesLeft == 0) return sw(0x6983);
        return sw(s->wrongAsTriesLeft ? triesWord() : 0x6608);
      }
      case 0xD2: {
        if (s->file != 0x00C2 || data.size() != 8) return sw(0x6985);
        if (!s->pinVerified) return sw(0x6982);
        std::string pin;
        static constexpr char kHex[] = "0123456789ABCDEF";
        // Reads nibbles up to an F within each byte, so 12 34 56 FF FF FF FF FF stores "123456";
        // the break leaves only the current byte, and later bytes are still read.
        for (unsigned char b : data) {
          for (int shift : {4, 0}) {
            const int nibble = (b >> shift) & 0x0F;
            if (nibble == 0x0F) break;
            pin += kHex[nibble];
          }
        }
        s->pin = pin;
        return sw(0x9000);
      }
      case 0xB2: {
        // The record is found by the current file and P1, with no check that the application is
        // selected.
        const auto it = s->records.find({s->file, c[2]});
        if (it == s->records.end()) return sw(0x6A83);
        return sw(0x9000, it->second);
      }
      case 0xB0:
        if (!s->selected) return sw(0x6985);
        return sw(0x9000, s->serial);
      case 0x86: {
        Bytes random;
        ++s->counter;
        // Each challenge differs from the last: the first gives 10 11 ... 17, the second 20 21 ...
        // 27, and each byte wraps past FF.
        for (int i = 0; i < 8; ++i) random.push_back(static_cast<unsigned char>(s->counter * 16 + i));
        return sw(0x9000, random);
      }
      case 0xE2: {
        if (!s->selected) return sw(0x6985);
        s->lastTacData = data;
        // The TSN counts up before answering, so the first TAC answer carries 1000000001 as 10
        // ASCII digits.
        ++s->tsn;
        Bytes answer{0x00};
        const std::string tsn = std::to_string(s->tsn);
        answer.insert(answer.end(), tsn.begin(), tsn.end());
        const Bytes tac = tacOf(data);
        answer.insert(answer.end(), tac.begin(), tac.end());
        return sw(0x9000, answer);
      }
      default:
        return sw(0x6D00);
    }
  };
}

}  // namespace brix::test
