/*
 * Turns the class's BSTR arguments into code-page-950 text, packs a PIN into the 8-byte block,
 * writes bytes as uppercase hex and opens the card, mapping each failure to the component's result
 * codes. text950 feeds PinText, whose value pinBlock then reads.
 */
#include "webatm_component/CardAccess.h"

#include <cstdlib>
#include <cstring>

#include "platform/core/Wipe.h"
#include "support/ZQConvert.h"

namespace brix::webatm {

using namespace brix::ole;

std::u16string g_wszBrowserName;

std::string text950(BSTR b) {
  if (b == nullptr || b[0] == 0) return std::string();
  int length = 0;
  // A length of -1 converts up to the BSTR's terminating NUL, so text after an embedded NUL is not
  // taken.
  char* converted = ZQWideToMultiByte(950, b, -1, &length);
  if (converted == nullptr) return std::string();
  std::string out(converted, static_cast<std::size_t>(length));
  secureZero(converted, static_cast<std::size_t>(length));  // it may have held a PIN
  std::free(converted);
  return out;
}

PinText::PinText(BSTR b) : value(text950(b)) {}
// The bytes are wiped while the string still owns them; with copying deleted, no other copy of the
// PIN is made through PinText.
PinText::~PinText() { secureZero(value.data(), value.size()); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexText(const unsigned char* data, std::size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

// Example: PIN "12345" gives 6 nibbles; i=0 makes byte 0 0x1F, i=1 makes it 0x12, and the padding
// nibble F turns byte 2 into 0x5F, so the block is 12 34 5F FF FF FF FF FF.
int pinBlock(const std::string& pin, unsigned char (&block)[8]) {
  std::memset(block, 0xFF, sizeof block);
  const std::size_t nibbles = pin.size() + (pin.size() % 2);
  // More than 16 characters cannot fit 8 bytes; the block is then left all FF.
  if (nibbles > 2 * sizeof block) return kBadPinLength;
  for (std::size_t i = 0; i < nibbles; ++i) {
    // hexDigit also takes 'A'-'F' and 'a'-'f', so such letters pass as nibbles.
    const int v = i < pin.size() ? hexDigit(pin[i]) : 0x0F;
    if (v < 0) {
      // The block may already hold earlier PIN nibbles, so it is zeroed before the error returns.
      secureZero(block, sizeof block);
      return kBadHex;
    }
    unsigned char& b = block[i / 2];
    b = static_cast<unsigned char>(i % 2 == 0 ? (v << 4) | 0x0F : (b & 0xF0) | v);
  }
  return kOk;
}

namespace {

// The one listed code gives kNoReader and ZQSC_CONNECT_FAILED gives kNoCard; any other nonzero
// code gives kConnectFailed.
int connectResult(int rc) {
  if (rc == 0) return kOk;
  if (static_cast<std::uint32_t>(rc) == 0x8010002Eu) return kNoReader;
  if (rc == ZQSC_CONNECT_FAILED) return kNoCard;
  return kConnectFailed;
}

}  // namespace

// No reader at all is told apart from a reader without a card by reading
// the reader list first.
int openCard(const char* reader, bool exclusive, ZQSCCard** card) {
  *card = nullptr;
  char* readers = nullptr;
  std::uint32_t length = 0;
  // If listing fails, the connect is still tried and connectResult sorts out its code; a list of
  // at most one byte or with an empty first name counts as no reader.
  if (ZQSCListReaders(nullptr, &readers, &length) == 0) {
    const bool none = length <= 1 || readers[0] == '\0';
    std::free(readers);
    if (none) return kNoReader;
  }
  return connectResult(ZQSCScanCardInReader(reader, exclusive ? 1 : 0, card));
}

BSTR textResult(int codePage, const std::string& value) {
  return ZQMultiByteToBSTR(codePage, value.data(), static_cast<int>(value.size()));
}


}  // namespace brix::webatm
