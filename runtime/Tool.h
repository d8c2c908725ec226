#pragma once
// The runtime's tool functions: the log front, text, number, base64 and hex
// tools, folders, files, processes, named mutexes and OS detection.
//
// Texts are narrow (UTF-8) unless the function says wide (UTF-16,
// char16_t). Every text or block a function returns is a new allocation
// owned by the returned holder; none keeps a reference to its arguments.
// A NULL text argument counts as described per function.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/NamedMutex.h"
#include "platform/ole/Bstr.h"

namespace brix::rt {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// A NUL-terminated narrow text (or a zero-terminated byte block).
using Text = std::unique_ptr<char, FreeDeleter>;
// A NUL-terminated UTF-16 text.
using WideText = std::unique_ptr<char16_t, FreeDeleter>;

// Source name that the runtime's own log lines carry.
inline constexpr const char* kToolSource = "Tool.cpp";

// ---------------------------------------------------------------------------
// Log front. Lines go through writeZQLog at level 5 as
// "[<prefix>]<kind> <message><value>"; they are written only while the
// log-on flag is set (logText only needs the writer). NULL texts count as
// empty.

// Finds the log ini "BrixLumacrest.ini" (program folder, Windows folder,
// user temp folder; else the writer's own search) and switches logging on
// when it holds a "Log Level". Returns whether logging is on.
bool setLog(const char* prefix);
bool isLogOn();
// Clears (or sets) the log-on flag. To switch logging off, the caller also
// switches the writer off with setZQLog(NULL, 0).
void setLogOn(bool on);

void logText(const char* message, const char* value);
void logNormal(const char* message, const char* value);
void logNormalNumber(const char* message, int number);
void logNormalWide(const char* message, const char16_t* value);
void logError(const char* message, const char* value);
void logErrorNumber(const char* message, int number);
void logWarning(const char* message, const char* value);
void logWarningNumber(const char* message, int number);
// flag true: logNormal(message, "Exist"); false: logError(message, "Not Exist").
void logExist(const char* message, bool flag);
void logChoice(const char* message, bool flag, const char* ifTrue, const char* ifFalse);

// "Parameter <name> is null at <file> <line>" as a warning.
void logNullParameter(const char* name, const char* file, int line);
// The Error pair "Memory allocate fail at file: " / "... at line: ".
void logAllocationFailure(const char* file, int line);

// ---------------------------------------------------------------------------
// Copying into fixed buffers (a NULL source leaves the buffer untouched).

// Copies at most n - 1 characters and always terminates buf[n - 1].
void copyToBuffer(char* buf, std::size_t n, const char* text);
// As copyToBuffer, then wipes and frees the source.
void takeToBuffer(char* buf, std::size_t n, Text text);
void copyWideToBuffer(char16_t* buf, std::size_t n, const char16_t* text);
// As copyWideToBuffer, then frees the source.
void takeWideToBuffer(char16_t* buf, std::size_t n, WideText text);
inline constexpr std::size_t kWideTextBuffer = 512;
// Appends to a buffer of kWideTextBuffer characters as much as fits.
void appendWideText(char16_t* buf, const char16_t* text);

// ---------------------------------------------------------------------------
// Allocation. Exhaustion is logged as the allocation-failure pair.

// Zero-filled block; NULL for size 0 or above 2^31 - 1.
Text allocateBuffer(std::size_t size);
Text duplicateString(const char* text);
WideText duplicateWideString(const char16_t* text);

// ---------------------------------------------------------------------------
// UTF-8 and the component interfaces' wide strings (BSTR).

// The wrapper's whole string (its stored length, NULs included) as UTF-8;
// NULL for an empty wrapper.
Text bstrToUtf8(const ole::Bstr& wrapper);
// `length` bytes of UTF-8 as a new BSTR; empty for a NULL text or when
// memory runs out.
ole::Bstr utf8ToBstr(const char* text, std::size_t length);
// Fills the wrapper with the whole text (NULL: an empty wrapper).
void makeBstr(ole::Bstr& wrapper, const char* text);

// ---------------------------------------------------------------------------
// Numbers. The last conversion code belongs to the calling thread.

inline constexpr int kConvertOk = 0;
inline constexpr int kConvertInvalid = 61003;  // no number, or out of range
inline constexpr int kConvertNull = 61004;     // NULL text

// Signed 32-bit decimal (leading blanks and a sign accepted, stops at the
// first other character). digitsOnly: only digits, and '-' first.
std::int32_t stringToLong(const char* text, bool digitsOnly);
// The same in base 16 (an optional "0x" accepted).
std::int32_t hexToLong(const char* text);
bool isLastConvertError();
int lastConvertCode();

// ---------------------------------------------------------------------------
// Texts.

// Every non-overlapping occurrence of pattern replaced (NULL replacement:
// empty). NULL text: NULL. An empty or NULL pattern gives a copy.
Text replaceString(const char* text, const char* pattern, const char* replacement);
// Every ".exe" (exactly that case) removed.
WideText removeExeExtension(const char16_t* text);
// The text at the right end of `width` fill characters. A longer text is
// returned whole.
Text rightAlignText(const char* text, std::size_t width = 16, char fill = ' ');
// 8 characters of [0-9A-Z] from the random source, then "_SID".
Text generateSessionId();
// -1, 0, 1 by the numeric parts; 2 different text parts; 3 different part
// counts; 61001 NULL version or failed split; 61005 empty part.
int compareVersion(const char* versionA, const char* versionB);
bool hasPrefix(const char* prefix, const char* text);
// Characters [from, to); NULL when to < from or to is past the text's end.
Text subString(const char* text, std::size_t from, std::size_t to);
Text toLowerString(const char* text);
// Cut at every separator; a trailing separator gives an empty last element.
// NULL or empty text or separator: no element.
std::vector<Text> splitString(const char* text, const char* separator);
// The value of `key` (any case) in a flat JSON object of at most 64 tokens,
// with escaped quotes made plain. NULL when absent.
Text getJsonValue(const char* json, const char* key);

// ---------------------------------------------------------------------------
// Random bytes from the system source.
bool getRandomBytes(void* buf, std::size_t count);

// ---------------------------------------------------------------------------
// Base64 and hex.

// Standard alphabet with '=' padding, no line breaks, over the text's bytes.
Text base64Encode(const char* text);
// The characters base64 gives for `len` bytes (padding included, no zero).
constexpr std::size_t base64EncodedSize(std::size_t len) { return (len + 2) / 3 * 4; }
// Writes the base64 of `len` bytes at `out` (base64EncodedSize(len)
// characters, no zero after them) and returns how many it wrote.
std::size_t base64EncodeInto(const unsigned char* in, std::size_t len, char* out);
// "%2B", "%2F", "%3D" turned back into "+", "/", "=", then decoded up to the
// first character outside the alphabet; the block is zero-terminated.
Text decodeEscapedBase64(const char* text);
// Pairs of hex digits to bytes (other characters count as 0, an odd last
// character is ignored); zero-terminated.
Text hexToBytes(const char* hex);
// \r \n \t \u000f \u000e \u001b and \" decoded; nothing else.
Text unescapeJsonText(const char* text);

// ---------------------------------------------------------------------------
// Folders (new wide texts; folders end without '/', except the temp folder).

WideText getExecutePath();
// The user's temp folder with its trailing '/'.
WideText getUserTempPath();
WideText getWindowsPath();
// The common application data folder, '/' and the name (NULL: the bare
// folder); remembered for rememberedCopyPath(). Empty text on failure.
WideText getCopyPath(const char* name);
// The last result of getCopyPath (at most 259 characters kept).
std::u16string rememberedCopyPath();
WideText getWindowsUserName();

// ---------------------------------------------------------------------------
// Files.

// False only when the file or a folder of its path doesn't exist.
bool isFileExist(const char16_t* path);
// The whole file in text mode (CR LF read as LF); NULL when it can't be
// opened or is empty.
Text readTextFile(const char16_t* path);

// ---------------------------------------------------------------------------
// Processes. Command lines are split by the Windows rules and started
// without a shell, without a window and without inherited descriptors; their
// standard error goes to the user's file of children's errors
// (platform/core/ChildErrors.h).

// What hideWaitCommand answers for a command that can't be started: no exit
// code (0 to 255) has this value.
inline constexpr int kCommandNotStarted = -1;
// Runs the command and waits: its exit code (128 + signal when a signal
// ended it); 1 for NULL; kCommandNotStarted, logged, when it can't be
// started. No shell is ever started: with throughShell the refusal is logged
// and the command runs by itself.
int hideWaitCommand(const char16_t* command, bool throughShell);
// Starts the command without waiting (logged as "hideNOWaitCommand: ").
void hideNOWaitCommand(const char16_t* inputCommand);

// ---------------------------------------------------------------------------
// Named mutexes of this user: "<user>_<name>".

// Owned within waitMs: the handle (release() it, or drop it: closing gives
// the lock back). Otherwise NULL.
std::unique_ptr<NamedMutex> getMutexLock(const char16_t* inputMutexLock, std::uint32_t waitMs);
// Waits, without taking it and without a time limit, until nobody holds the
// named mutex of getMutexLock; false when it can't be waited for.
bool waitMutexFree(const char16_t* inputMutexLock);

// ---------------------------------------------------------------------------
// Time value, port test and OS detection.

// Seconds from the UTC calendar fields of `secondsSinceEpoch`: (years since
// 2015) x (length of that year) + ((day of month x 24 + hours) x 60 +
// minutes) x 60 + seconds. The month is not part of it.
std::uint64_t timeValueAt(std::int64_t secondsSinceEpoch);
std::uint64_t getTimeValue();
// A listening or connected socket on 127.0.0.1:port ([::1]:port for ipv6).
bool isPortInUse(int port, bool ipv6);
// The running kernel's version.
bool getKernelVersion(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build);

inline constexpr std::uint32_t kOs32Bit = 0x100000;
inline constexpr std::uint32_t kOs64Bit = 0x200000;
// The processor bit only (no edition on this platform); BRIX_OS_FLAG
// (decimal or 0x hex) overrides the whole word.
std::uint32_t getOSFlag();
// The name of the lowest edition bit set; "UnknowOS" when none is.
Text getOSName(std::uint32_t flag);

}  // namespace brix::rt
