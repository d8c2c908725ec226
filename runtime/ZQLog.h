#pragma once
// The shared logger: the ini reader, the log writer and the masking rule for
// logged values. One writer per module (each program and adapter links its
// own copy); all processes of the user append to the same daily file under
// the named mutex "Global\ZQLog".
//
// Log line: "2022-08-29 05:23:14.052 [DEBUG] [01234-00567] text" + CR LF,
// UTC time, level tag, process and thread number modulo 100000.
// Log file: the configured name split at its last '.', with "_yyyymmdd" and,
// after a roll-over, "_n" put before the extension.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace brix::rt {

// Results of readIniValue.
inline constexpr int kIniOk = 0;
inline constexpr int kIniNoFile = 101;
inline constexpr int kIniNoSection = 102;
inline constexpr int kIniNoKey = 103;
inline constexpr int kIniTooLong = 104;

// Log levels; a line is written when its level is at most the configured one.
inline constexpr int kLogOff = 0;
inline constexpr int kLogFatal = 1;
inline constexpr int kLogError = 2;
inline constexpr int kLogWarn = 3;
inline constexpr int kLogInfo = 4;
inline constexpr int kLogDebug = 5;

// Longest file name the writer uses (configured and dated names alike).
inline constexpr std::size_t kLogFileNameMax = 127;

// Product name: the log ini is "<product>.ini" with the section "<product>".
inline constexpr const char* kLogProduct = "BrixLumacrest";

// Reads the value of `key` in `section` of the ini file into out[size].
// Lines are read whole. Section and key names compare ASCII
// case-insensitively; a value in matching quotes loses them. Returns
// kIniOk, kIniNoFile, kIniNoSection, kIniNoKey, or kIniTooLong when the value
// has more than size - 1 characters (out then holds the first size - 1).
int readIniValue(const char* section, const char* key, char* out, int size, const char* iniPath);

// Reads "Log File", "Log MaxSize" and "Log Level" from the section of the
// ini. A bare file name is looked up in the Windows folder, the home folder
// and the user temp folder, in that order. Returns -1 when the writer is
// already enabled, 0 when a "Log Level" was read (logging now enabled), else
// the ini reader's code for "Log Level".
int initZQLog(const char* section, const char* iniPath);

// Level 0 switches the writer off. Otherwise, with a file name, sets the file
// and the level and enables the writer. Always returns 0.
int setZQLog(const char* fileName, int level);

// Appends one line at `level`. Returns -2 when the writer is off or the level
// is above the configured one, else 0 (also when the file couldn't be
// written). `reserved` has no effect.
int writeZQLog(int level, int reserved, const char* format, ...) __attribute__((format(printf, 3, 4)));
int writeZQLogV(int level, int reserved, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

// The level tag of a line: "[FATAL]" .. "[DEBUG]" for 1..5, empty otherwise.
const char* logLevelTag(int level);

// The dated file name for `configured` on the given UTC day with roll-over
// number n (0: none). Empty when the result would exceed kLogFileNameMax.
std::string datedLogFileName(std::string_view configured, int year, int month, int day, int n);

// Masking of logged values. A key whose lower-case form contains "pin",
// "pw", "pass", "secret", "key", "otp" or "plain" is Secret; else a key containing "lumacrest" is
// Exempt (never masked); else it is Plain (masked only when its companion
// "<key>_LumacrestHide" holds true, which the map decides).
enum class LogKeyKind { Secret, Exempt, Plain };
LogKeyKind classifyLogKey(std::string_view key);
// As many '*' as the value has characters.
std::string maskLogValue(std::string_view value);

// The writer's settings, as they stand.
struct ZQLogSetting {
  std::string fileName;
  std::int32_t maxSize = 0;
  std::int32_t level = 0;
  bool enabled = false;
  std::int32_t rollOver = 0;
};
ZQLogSetting zqLogSetting();

namespace test {
// Replaces the clock of the writer (milliseconds since the epoch, UTC);
// nullptr restores the system clock.
void setLogClock(std::int64_t (*nowMs)());
// Back to the state at start: off, default file, roll-over 0.
void resetZQLog();
}  // namespace test

}  // namespace brix::rt
