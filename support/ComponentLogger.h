#pragma once
// The state and rules behind ZQLog*: a logger object with an injectable
// clock, so the rules can be checked without the process-wide instance.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brix::support {

struct LogClock {
  std::function<std::tm()> localTime;       // calendar fields of "now", local time
  std::function<std::uint32_t()> tickCount;  // milliseconds, wraps at 2^32
};
LogClock systemLogClock();

class ComponentLogger {
 public:
  explicit ComponentLogger(LogClock clock = systemLogClock());

  int init(const char* section, const char* iniFile);
  int write(int level, bool timeCost, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  int startTimer();
  int hex(int level, const char* title, const unsigned char* data, unsigned int length);

  int level() const noexcept { return level_.load(std::memory_order_relaxed); }
  const std::string& fileName() const noexcept { return fileName_; }
  // The file that a line written now would go to.
  std::string dayFile() const;

 private:
  int writeLine(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  LogClock clock_;
  std::string fileName_;
  // Writers take no lock. The file name is written only by init, under its
  // own lock, and read by writers only once `configured_` is set, after
  // which init changes nothing.
  std::mutex initMutex_;
  std::atomic<int> level_{0};
  std::atomic<bool> configured_{false};
  std::atomic<std::uint32_t> startTick_{0};
  std::atomic<std::uint32_t> timerTick_{0};
};

// "<name before the last '.'>_YYYYMMDD<rest>", or "<name>_YYYYMMDD" without
// any '.'.
std::string dailyLogName(std::string_view configured, const std::tm& day);

// Six characters: "FATAL ", "ERROR ", "WARN  ", "INFO  ", "DEBUG ", else "NONE  ".
std::string_view levelWord(int level) noexcept;

// The process-wide instance behind the C functions.
ComponentLogger& processLogger();

}  // namespace brix::support
