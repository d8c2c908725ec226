#pragma once
// What the WebATM class's source files share: its result codes, the
// argument and answer texts, the PIN block and opening the card.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ole/Bstr.h"
#include "token/ZQSCUtil.h"

namespace brix::webatm {

// Result codes of the component.
enum : int {
  kOk = 0,
  kNoConnection = 13,
  kPinLength = 32,   // DoVerifyPIN: outside 6 to 12 characters
  kPinDigits = 33,   // DoVerifyPIN: not digits only
  kSelectAidFailed = 3002,
  kNoCard = 3005,
  kNoReader = 3011,
  kConnectFailed = 3999,
  kFailed = 5001,
  kNoMemory = 5002,
  kNotBuilt = 5004,
  kBadArgument = 5005,
  kBadHex = 5009,
  kServerAnswerWrong = 5907,
  kGateClosed = 5908,
  kBadPinLength = 5909,
};

constexpr unsigned char kReadSerial[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
constexpr std::uint32_t kAnswerSpace = 258;  // pcsc-lite wants room for a full short answer

// The browser the page runs in (SetBrowser), for the keypad window's owner.
extern std::u16string g_wszBrowserName;

// A text argument as the class takes every one: in code page 950 up to its
// first NUL (the bytes the card computes over, the reader name PC/SC gets).
// A null BSTR, or one that yields no text, is an empty text.
std::string text950(ole::BSTR b);

// A text argument that held a PIN, wiped when it goes.
struct PinText {
  std::string value;
  explicit PinText(ole::BSTR b);
  PinText() = default;
  ~PinText();
  PinText(const PinText&) = delete;
  PinText& operator=(const PinText&) = delete;
};

int hexDigit(char c);
std::string hexText(const unsigned char* data, std::size_t length);

// The 8-byte PIN block: FF, the PIN's digits as nibbles (an F appended to an
// odd length) over its first bytes. 5009 on a bad digit, 5909 when the PIN
// does not fit the block.
int pinBlock(const std::string& pin, unsigned char (&block)[8]);

// Opens the card in `reader`: 3011 no reader at all, 3005 no card, 3999
// any other failure.
int openCard(const char* reader, bool exclusive, ZQSCCard** card);

// A returned text: `value` over its exact length, from multibyte in
// `codePage` (0: the process's ANSI code page).
ole::BSTR textResult(int codePage, const std::string& value);

}  // namespace brix::webatm
