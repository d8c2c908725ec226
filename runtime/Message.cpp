/*
 * Builds, parses, hashes and checks the instruction messages between the programs. Parsing reads
 * each key through getJsonValue into an optional field. setPieces cuts the TimeValue text into
 * four pieces and keeps its full length, and timeValueText joins the pieces again for the hash,
 * the JSON text and the check. createLumacrestMessage must stamp the pieces before hashing,
 * because the hash covers the joined time value. verifyLumacrestMessageAt checks, in this order,
 * that the fields are present, that the time value is hex, how old it is against `now`, and last
 * the hash.
 */
#include "runtime/Message.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/AES.h"
#include "runtime/MessageConstant.h"

namespace brix::rt {
namespace {

constexpr const char* kSource = "Message.cpp";

// Piece boundaries of the 16-character TimeValue field.
constexpr std::size_t kPieceStart[4] = {0, 3, 7, 11};
// Pieces are 3, 4, 4 and 5 characters wide, so 16 hex digits in all. That is 12, 16, 16 and 20
// bits, which is why the check below shifts by 52, 36, 20 and 0.
constexpr std::size_t kPieceEnd[4] = {3, 7, 11, 16};

// A key that is missing, or a text that getJsonValue can't read, gives an absent field rather than
// an empty one.
std::optional<std::string> readKey(const char* json, const char* key) {
  Text v = getJsonValue(json, key);
  if (!v) return std::nullopt;
  return std::string(v.get());
}

// Characters [from, to) of text, cut short at its end.
std::string cut(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= text.size()) return {};
  // A short text gives empty pieces rather than absent ones. For "1a2b3c" the pieces are "1a2",
  // "b3c", "" and "".
  return text.substr(from, std::min(to, text.size()) - from);
}

void setPieces(LumacrestMessage& m, const std::string& timeValue) {
  std::optional<std::string>* pieces[4] = {&m.timePiece1, &m.timePiece2, &m.timePiece3,
                                           &m.timePiece4};
  for (int i = 0; i < 4; ++i) *pieces[i] = cut(timeValue, kPieceStart[i], kPieceEnd[i]);
  // The pieces keep at most 16 characters, so this length is the only sign that a longer value
  // arrived, and the check refuses on it.
  m.timeValueLength = timeValue.size();
}

bool isHexDigits(const std::string& text) {
  // An empty time value is refused here as well.
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Whether a value can stand between quotes of the unescaped JSON text and
// be read back unchanged.
bool isPlainValue(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // A quote, a backslash or a control character would change the JSON text, or change how
    // getJsonValue reads it back, so the text would not parse back to the same fields.
    if (c == '"' || c == '\\' || c < 0x20) return false;
  }
  return true;
}

void refuse(const char* why) { logWarning("LumacrestMessage verify fail: ", why); }

// Lower-case hex with no leading zeros, the same form getTimeValueString sends.
std::string hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIx64, v);
  return buf;
}

}  // namespace

std::string timeValueText(const LumacrestMessage& m) {
  return m.timePiece1.value_or("") + m.timePiece2.value_or("") + m.timePiece3.value_or("") +
         m.timePiece4.value_or("");
}

LumacrestMessagePtr parseLumacrestMessage(const char* json) {
  auto m = std::make_unique<LumacrestMessage>();
  if (json == nullptr) return m;
  m->From = readKey(json, "From");
  m->To = readKey(json, "To");
  m->Instruction = readKey(json, "Instruction");
  m->Message = readKey(json, "Message");
  m->HashValue = readKey(json, "HashValue");
  if (const auto tv = readKey(json, "TimeValue")) setPieces(*m, *tv);
  return m;
}

LumacrestMessagePtr parseLumacrestMessage(std::string_view json) {
  // The text ends at its first NUL or at the end of the bytes given.
  const std::size_t nul = json.find('\0');
  // With no NUL, find gives npos and substr keeps the whole view.
  return parseLumacrestMessage(std::string(json.substr(0, nul)).c_str());
}

Text hashLumacrestMessage(const LumacrestMessage& m) {
  // The order of the fields here must match every sender's order, or the hashes differ.
  const std::string input = m.From.value_or("") + m.To.value_or("") + timeValueText(m) +
                            kLumacrestMessageConstant + m.Instruction.value_or("") +
                            m.Message.value_or("");
  return Text(sha512Hex(input.c_str()));
}

bool verifyLumacrestMessage(const LumacrestMessage& m) {
  return verifyLumacrestMessageAt(m, getTimeValue());
}

bool verifyLumacrestMessageAt(const LumacrestMessage& m, std::uint64_t now) {
  // The check needs only the first time piece. The others may be empty, because a short time value
  // leaves them empty.
  if (!m.From || !m.To || !m.Instruction || !m.Message || !m.timePiece1 || !m.HashValue) {
    refuse("Incomplete message");
    return false;
  }
  const std::string joined = timeValueText(m);
  if (m.timeValueLength > kTimeValueMaxDigits || !isHexDigits(joined)) {
    refuse("Bad time value");
    return false;
  }
  // Restore the 16-character field and read it back piece by piece.
  Text aligned = rightAlignText(joined.c_str(), kTimeValueMaxDigits);
  if (!aligned) {
    logAllocationFailure(kSource, __LINE__);
    return false;
  }
  const std::string field(aligned.get());
  constexpr unsigned kShift[4] = {52, 36, 20, 0};
  std::uint64_t messageTime = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string piece = cut(field, kPieceStart[i], kPieceEnd[i]);
    // A piece of blanks reads as 0; its conversion error doesn't count.
    const auto value = static_cast<std::uint32_t>(hexToLong(piece.c_str()));
    messageTime += static_cast<std::uint64_t>(value) << kShift[i];
  }
  // The subtraction is unsigned, so a message time ahead of `now` wraps to a huge age and is
  // refused. With now 0x100, a message at 0xFE (age 2) passes and one at 0x101 fails.
  const std::uint64_t age = now - messageTime;
  if (age > 2) {
    logWarning("LumacrestMessage now time value: ", hex64(now).c_str());
    logWarning("LumacrestMessage message time value: ", hex64(messageTime).c_str());
    refuse("Replay attack");
    return false;
  }
  Text hash = hashLumacrestMessage(m);
  if (!hash) {
    logAllocationFailure(kSource, __LINE__);
    return false;
  }
  // Case-sensitive string equality, so the hex must match letter for letter.
  const bool ok = *m.HashValue == hash.get();
  if (isLogOn()) {
    if (ok) {
      logNormal("LumacrestMessage verify state: ", "Success");
    } else {
      logWarning("LumacrestMessage verify state: ", "Fail");
    }
  }
  return ok;
}

void freeLumacrestMessage(LumacrestMessage* message) { delete message; }

std::string getTimeValueString() { return hex64(getTimeValue()); }

LumacrestMessagePtr createLumacrestMessage(const char* from, const char* to,
                                           const char* instruction, const char* message) {
  if (from == nullptr || to == nullptr) return nullptr;
  if (instruction == nullptr) instruction = "";
  if (message == nullptr) message = "";
  if (!isPlainValue(from) || !isPlainValue(to) || !isPlainValue(instruction) ||
      !isPlainValue(message)) {
    return nullptr;
  }
  auto m = std::make_unique<LumacrestMessage>();
  m->From = from;
  m->To = to;
  m->Instruction = instruction;
  m->Message = message;
  // The time value must be set before the hash, because the hash reads the joined pieces.
  setPieces(*m, getTimeValueString());
  Text hash = hashLumacrestMessage(*m);
  if (!hash) {
    logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  m->HashValue = hash.get();
  return m;
}

std::string serializeLumacrestMessage(const LumacrestMessage& m) {
  // The time pieces aren't checked, so a message without them is written with an empty TimeValue.
  if (!m.From || !m.To || !m.Instruction || !m.Message || !m.HashValue) return {};
  return "{\"From\":\"" + *m.From + "\", \"To\":\"" + *m.To + "\", \"Instruction\":\"" +
         *m.Instruction + "\", \"Message\":\"" + *m.Message + "\", \"TimeValue\":\"" +
         timeValueText(m) + "\", \"HashValue\":\"" + *m.HashValue + "\"}";
}

}  // namespace brix::rt
