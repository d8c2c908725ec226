/*
 * Writes component log lines for the ZQLog* C functions through one process-wide ComponentLogger.
 * init reads a file name and a level from an INI section. Each write then appends one timestamped
 * line to a file whose name carries the current day. Nothing is written until an init that found a
 * level sets configured_; after that, init only returns -1. Lines pass only when their level is at
 * or below the configured one. Times and ticks come from the injected LogClock, and startTimer and
 * the time-cost writes share timerTick_ as a stopwatch. The C wrappers turn exceptions into return
 * codes.
 */
#include "support/ComponentLogger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/core/Folders.h"
#include "platform/core/IniFile.h"

namespace brix::support {
namespace {

// Sizes of the settings buffers: the file name and the level text.
constexpr std::size_t kFileNameCapacity = 256;
constexpr std::size_t kLevelCapacity = 16;

std::string defaultLogFile() { return folders::userTempDir() + "ZQLog.log"; }

// A name with either separator is read as the path given; a bare name is looked up in the Windows
// folder and then in the home folder.
bool hasPathSeparator(const char* s) {
  return std::strchr(s, '/') != nullptr || std::strchr(s, '\\') != nullptr;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // vsnprintf consumes the list it is given, so the length is measured on a copy and the original
  // is used for the real write.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Empty output or an encoding error gives an empty text.
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The file is written in text mode: every "\n" reaches the disk as "\r\n".
std::string toTextMode(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (const char c : s) {
    // "a\nb" becomes "a\r\nb".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The number at the start of the text, read as atoi does (leading blanks,
// a sign), clamped to the int range; 0 without digits.
int leadingNumber(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // v is capped at 2^31 so negation reaches INT_MIN: "-99999999999" gives -2147483648, a large
    // positive number gives INT_MAX, and "  12abc" gives 12.
    if (v > 0x80000000LL) v = 0x80000000LL;
  }
  if (negative) return static_cast<int>(-v);
  return static_cast<int>(v > 0x7FFFFFFFLL ? 0x7FFFFFFFLL : v);
}

}  // namespace

LogClock systemLogClock() {
  return LogClock{
      [] {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        return tm;
      },
      [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        // Milliseconds of the monotonic clock cut to 32 bits. Differences taken by unsigned
        // subtraction stay right across a wrap.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
      },
  };
}

// A line passes when its level is at or below the configured one: with level 3, FATAL, ERROR and
// WARN are written.
std::string_view levelWord(int level) noexcept {
  switch (level) {
    case 1: return "FATAL ";
    case 2: return "ERROR ";
    case 3: return "WARN  ";
    case 4: return "INFO  ";
    case 5: return "DEBUG ";
    default: return "NONE  ";
  }
}

std::string dailyLogName(std::string_view configured, const std::tm& day) {
  char date[40];
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments; "logs/zq.log" becomes
  // "logs/zq_YYYYMMDD.log".
  std::snprintf(date, sizeof date, "%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  const std::size_t dot = configured.rfind('.');
  std::string out;
  if (dot == std::string_view::npos) {
    out.append(configured).append("_").append(date);
  } else {
    out.append(configured.substr(0, dot)).append("_").append(date).append(configured.substr(dot));
  }
  return out;
}

ComponentLogger::ComponentLogger(LogClock clock) : clock_(std::move(clock)) {}

int ComponentLogger::init(const char* section, const char* iniFile) {
  std::lock_guard lock(initMutex_);
  // Once configured, init changes nothing; this is what lets writers read fileName_ without a
  // lock.
  if (configured_.load(std::memory_order_acquire)) return -1;
  if (section == nullptr) section = "";

  std::string path = iniFile != nullptr ? iniFile : "";
  std::string value;
  if (iniFile != nullptr && !hasPathSeparator(iniFile)) {
    // The machine's file when its section sets either key (a level alone
    // logs into the default file), else the one in the home folder.
    path = folders::windowsDir() + "/" + iniFile;
    // These reads only test whether the machine's file sets either key; value is read again below.
    if (ini::readValue(path, section, "Log File", kFileNameCapacity, value) != ini::kOk &&
        ini::readValue(path, section, "Log Level", kLevelCapacity, value) != ini::kOk) {
      path = folders::homeDir() + "/" + iniFile;
    }
  }

  // An empty Log File value also falls back to the default file.
  if (ini::readValue(path, section, "Log File", kFileNameCapacity, value) == ini::kOk && !value.empty()) {
    fileName_ = value;
  } else {
    fileName_ = defaultLogFile();
  }

  const int rc = ini::readValue(path, section, "Log Level", kLevelCapacity, value);
  if (rc == ini::kOk) {
    // Level and file name are stored before the release store of configured_, so any writer whose
    // acquire load sees true also sees them.
    level_.store(leadingNumber(value), std::memory_order_relaxed);
    configured_.store(true, std::memory_order_release);
  } else {
    // Without a level, logging stays off and init may be called again; its readValue code is
    // returned.
    level_.store(0, std::memory_order_relaxed);
  }
  // The "(ms)" field of every line counts from this tick.
  startTick_.store(clock_.tickCount(), std::memory_order_relaxed);
  return rc;
}

std::string ComponentLogger::dayFile() const { return dailyLogName(fileName_, clock_.localTime()); }

int ComponentLogger::write(int level, bool timeCost, const char* format, va_list args) {
  // Logging that was never configured is off at every level.
  if (!configured_.load(std::memory_order_acquire) || level > level_.load(std::memory_order_relaxed)) return -2;
  std::uint32_t elapsed = 0;
  if (timeCost) {
    // The stopwatch then holds the elapsed time; ZQLogStartTimer restarts it.
    elapsed = clock_.tickCount() - timerTick_.load(std::memory_order_relaxed);
    timerTick_.store(elapsed, std::memory_order_relaxed);
  }

  const std::tm now = clock_.localTime();
  const std::string file = dailyLogName(fileName_, now);
  // The file is opened for each line, so lines after midnight go to the next day's file.
  // O_NOFOLLOW refuses a symbolic link as the last component, a new file gets mode 0600, and a
  // failed open returns -3.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -3;

  char head[96];
  std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d (%u) ", now.tm_year + 1900,
                now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                static_cast<unsigned>(clock_.tickCount() - startTick_.load(std::memory_order_relaxed)));
  char ids[48];
  // Process id and kernel thread id, so lines of different threads can be told apart.
  std::snprintf(ids, sizeof ids, "[%d-%d] ", static_cast<int>(::getpid()),
                static_cast<int>(::syscall(SYS_gettid)));

  std::string line = head;
  // A null format still writes the head, level and ids.
  line.append(levelWord(level)).append(ids).append(format != nullptr ? vformat(format, args) : "");
  if (timeCost) line.append(" TimeCost:").append(std::to_string(elapsed));
  line.push_back('\n');
  // This runs after the newline is added, so the line ends in "\r\n" too.
  line = toTextMode(line);

  std::size_t done = 0;
  // Short writes are continued; a failing write stops quietly, and the call still returns 0.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return 0;
}

int ComponentLogger::startTimer() {
  timerTick_.store(clock_.tickCount(), std::memory_order_relaxed);
  return 0;
}

int ComponentLogger::writeLine(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int rc = write(level, false, format, args);
  va_end(args);
  return rc;
}

int ComponentLogger::hex(int level, const char* title, const unsigned char* data, unsigned int length) {
  // Unlike write, a filtered call returns 0 here.
  if (!configured_.load(std::memory_order_acquire) || level > level_.load(std::memory_order_relaxed)) return 0;
  if (data == nullptr || length == 0) {
    // Null data or zero length logs "(null)" in place of the bytes.
    writeLine(level, "%s %u %s", title != nullptr ? title : "(null)", length, "(null)");
    return 0;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(static_cast<std::size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Two uppercase digits per byte, high nibble first: 0x3A gives "3A".
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  writeLine(level, "%s %u %s", title != nullptr ? title : "(null)", length, text.c_str());
  return 0;
}

ComponentLogger& processLogger() {
  static ComponentLogger logger;
  return logger;
}

}  // namespace brix::support

using brix::support::processLogger;

// The logger never fails its caller: an exception (no memory) ends the
// call as a line that could not be written.
extern "C" {

int ZQLogInit(const char* section, const char* iniFile) {
  try {
    return processLogger().init(section, iniFile);
  } catch (...) {
    // Any exception, out of memory among them, is reported as kNoFile.
    return brix::ini::kNoFile;
  }
}

int ZQLogWriteV(int level, const char* format, va_list args) {
  try {
    return processLogger().write(level, false, format, args);
  } catch (...) {
    // The same code as a file that cannot be opened.
    return -3;
  }
}

int ZQLogWrite(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int rc = ZQLogWriteV(level, format, args);
  va_end(args);
  return rc;
}

// This cannot go through ZQLogWriteV, which always passes timeCost false; the try sits inside so
// va_end still runs.
int ZQLogWriteTimeCost(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc;
  try {
    rc = processLogger().write(level, true, format, args);
  } catch (...) {
    rc = -3;
  }
  va_end(args);
  return rc;
}

int ZQLogStartTimer(void) { return processLogger().startTimer(); }

int ZQLogHex(int level, const char* title, const unsigned char* data, unsigned int length) {
  try {
    return processLogger().hex(level, title, data, length);
  } catch (...) {
    // An exception gives 0, the code hex returns in every case.
    return 0;
  }
}

}  // extern "C"
