#pragma once
// Instruction messages between the programs: building, writing as JSON,
// parsing, hashing and verifying.
//
// Text: {"From":"..", "To":"..", "Instruction":"..", "Message":"..",
//        "TimeValue":"..", "HashValue":".."}
// TimeValue is getTimeValue() as lower-case hex ("%llx"); HashValue is the
// upper-case hex SHA-512 of From, To, TimeValue, the shared constant
// (MessageConstant.h), Instruction and Message run together. A receiver
// accepts a message whose time value is 0, 1 or 2 seconds behind its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Tool.h"

namespace brix::rt {

inline constexpr const char* kInstructionSuicide = "LumacrestInstruction_Suicide";
inline constexpr const char* kInstructionStart = "LumacrestInstruction_Start";
inline constexpr const char* kInstructionStop = "LumacrestInstruction_Stop";
inline constexpr const char* kInstructionRestart = "LumacrestInstruction_Restart";
inline constexpr const char* kInstructionMonitorStart = "LumacrestInstruction_MonitorStart";

// Longest TimeValue text a message may carry.
inline constexpr std::size_t kTimeValueMaxDigits = 16;

struct LumacrestMessage {
  std::optional<std::string> From;
  std::optional<std::string> To;
  std::optional<std::string> Instruction;
  std::optional<std::string> Message;
  // TimeValue cut at characters [0,3), [3,7), [7,11) and [11,16).
  std::optional<std::string> timePiece1, timePiece2, timePiece3, timePiece4;
  std::optional<std::string> HashValue;
  // Length of the TimeValue text as received (a longer one is refused).
  std::size_t timeValueLength = 0;
};
using LumacrestMessagePtr = std::unique_ptr<LumacrestMessage>;

// The four pieces run together.
std::string timeValueText(const LumacrestMessage& message);

// Reads the six keys (any case, any order). A NULL or unreadable text gives
// a message whose fields are all absent. Safe on several threads at once.
LumacrestMessagePtr parseLumacrestMessage(const char* json);
LumacrestMessagePtr parseLumacrestMessage(std::string_view json);

// Upper-case hex SHA-512 over the fields and the constant; NULL when it
// can't be computed. Absent fields count as empty.
Text hashLumacrestMessage(const LumacrestMessage& message);

// True when all six keys are there, the time value is 0-2 seconds behind
// `now` and the hash matches (case-sensitively). Logs why it refuses.
bool verifyLumacrestMessage(const LumacrestMessage& message);
bool verifyLumacrestMessageAt(const LumacrestMessage& message, std::uint64_t now);

void freeLumacrestMessage(LumacrestMessage* message);

// getTimeValue() as "%llx".
std::string getTimeValueString();

// A new signed message from `from` to the channel `to`, stamped now, with
// the given Message text (empty in every instruction the system sends).
// NULL when from or to is missing, or when a value holds a character that
// the unescaped JSON text can't carry (a quote, a backslash, a control
// character).
LumacrestMessagePtr createLumacrestMessage(const char* from, const char* to,
                                           const char* instruction, const char* message = "");
// The one-line JSON text; empty when From, To, Message or HashValue is
// missing.
std::string serializeLumacrestMessage(const LumacrestMessage& message);

}  // namespace brix::rt
