// The log writer: settings, daily file names with roll-over, one line per
// call under the named mutex "Global\ZQLog".
#include "runtime/ZQLog.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/core/AsciiCase.h"
#include "platform/core/Folders.h"
#include "platform/core/NamedMutex.h"
#include "platform/core/TextFile.h"

namespace brix::rt {
namespace {

constexpr const char* kLogMutexName = "Global\\ZQLog";
constexpr const char* kLevelTags[] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};

struct WriterState {
  std::mutex lock;  // guards the fields below
  std::string fileName;
  std::int32_t maxSize = 0;
  bool nameSet = false;  // false: the default file in the user temp folder
  std::shared_ptr<NamedMutex> mutex;
};

// An adapter copy is loaded and unloaded once per session, so nothing of it
// may outlive the module, and it may not register an exit handler either:
// the process keeps such an entry for good once a handler of a library that
// is still loaded follows it. The state is built on first use and freed by
// the module's own unload function.
WriterState* g_state = nullptr;

WriterState& state() {
  static WriterState* const s = (g_state = new WriterState());
  return *s;
}

std::atomic<std::int32_t> g_level{0};
std::atomic<bool> g_enabled{false};

__attribute__((destructor)) void freeWriterState() {
  g_enabled.store(false);  // nothing is written once the module is going
  delete g_state;
  g_state = nullptr;
}
// Raised each time the current file is found too large; only touched while
// g_writeLock is held.
std::int32_t g_rollOver = 0;
std::mutex g_writeLock;
bool g_longNameReported = false;  // guarded by g_writeLock
std::atomic<std::int64_t (*)()> g_clock{nullptr};

// Empty when the user temp folder fails its check: nothing is written there.
std::string defaultLogFile() {
  const std::string temp = folders::userTempDir();
  return folders::isPrivateDir(temp) ? temp + "ZQLog.log" : std::string();
}

void openLogMutex() {
  // Taken for every line written, and watched by nobody.
  std::shared_ptr<NamedMutex> m(NamedMutex::open(kLogMutexName, NamedMutex::Notice::Quiet));
  WriterState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mutex = std::move(m);
}

std::int64_t systemNowMs() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int32_t clampToInt32(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(v);
}

bool hasSeparator(const char* path) {
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') return true;
  }
  return false;
}

}  // namespace

const char* logLevelTag(int level) {
  return (level >= 0 && level <= 5) ? kLevelTags[level] : "";
}

std::string datedLogFileName(std::string_view configured, int year, int month, int day, int n) {
  const std::size_t dot = configured.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? configured : configured.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : configured.substr(dot);
  char middle[64];
  if (n > 0) {
    std::snprintf(middle, sizeof middle, "_%04d%02d%02d_%d", year, month, day, n);
  } else {
    std::snprintf(middle, sizeof middle, "_%04d%02d%02d", year, month, day);
  }
  std::string name;
  name.reserve(base.size() + ext.size() + 24);
  name.append(base).append(middle).append(ext);
  if (name.size() > kLogFileNameMax) return {};
  return name;
}

int initZQLog(const char* section, const char* iniPath) {
  if (g_enabled.load()) return -1;
  if (iniPath == nullptr) iniPath = "";

  char buf[128];
  std::string ini = iniPath;
  if (!hasSeparator(iniPath)) {
    const std::string temp = folders::userTempDir();
    const std::string candidates[] = {folders::windowsDir() + "/" + iniPath,
                                      folders::homeDir() + "/" + iniPath, temp + iniPath};
    // A temp folder that fails its check is never read from.
    const bool tempPrivate = folders::isPrivateDir(temp);
    ini = tempPrivate ? candidates[2] : std::string();
    for (const std::string& c : candidates) {
      if (&c == &candidates[2] && !tempPrivate) break;
      if (readIniValue(section, "Log File", buf, sizeof buf, c.c_str()) == kIniOk) {
        ini = c;
        break;
      }
    }
  }

  std::string fileName;
  if (readIniValue(section, "Log File", buf, 128, ini.c_str()) == kIniOk) {
    fileName = buf;
  } else {
    fileName = defaultLogFile();
  }
  std::int32_t maxSize = 0;
  if (readIniValue(section, "Log MaxSize", buf, 64, ini.c_str()) == kIniOk) maxSize = clampToInt32(buf);
  {
    WriterState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.fileName = fileName;
    s.nameSet = true;
    s.maxSize = maxSize;
  }
  const int rc = readIniValue(section, "Log Level", buf, 16, ini.c_str());
  openLogMutex();
  if (rc == kIniOk) {
    const std::int32_t level = clampToInt32(buf);
    g_level.store(level);
    g_enabled.store(true);
    writeZQLog(level, 0, "Log Enable '%s'", ini.c_str());
  } else {
    g_level.store(0);
  }
  return rc;
}

int setZQLog(const char* fileName, int level) {
  if (level == 0) {
    g_level.store(0);
    g_enabled.store(false);
  } else if (fileName != nullptr) {
    {
      WriterState& s = state();
      std::lock_guard<std::mutex> guard(s.lock);
      s.fileName = fileName;
      s.nameSet = true;
    }
    g_level.store(level);
    g_enabled.store(true);
  }
  openLogMutex();
  return 0;
}

int writeZQLog(int level, int reserved, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int rc = writeZQLogV(level, reserved, format, args);
  va_end(args);
  return rc;
}

int writeZQLogV(int level, int /*reserved*/, const char* format, va_list args) {
  if (!g_enabled.load() || level > g_level.load()) return -2;

  std::string text;
  if (format != nullptr) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      text.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, args);
      text.resize(static_cast<std::size_t>(n));
    }
  }

  std::string configured;
  std::int32_t maxSize;
  std::shared_ptr<NamedMutex> mutex;
  {
    WriterState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.nameSet) {
      s.fileName = defaultLogFile();
      s.nameSet = true;
    }
    configured = s.fileName;
    maxSize = s.maxSize;
    mutex = s.mutex;
  }

  std::lock_guard<std::mutex> writeGuard(g_writeLock);
  // Other processes: without the named mutex (its folder unusable) lines are
  // still written, serialised within this process only.
  const bool locked = mutex != nullptr && mutex->acquire(NamedMutex::kInfinite) == NamedMutex::Acquire::Owned;

  auto* clock = g_clock.load();
  const std::int64_t nowMs = clock != nullptr ? clock() : systemNowMs();
  const time_t secs = static_cast<time_t>(nowMs / 1000);
  struct tm tmv{};
  if (::gmtime_r(&secs, &tmv) != nullptr) {
    const int year = tmv.tm_year + 1900;
    const int month = tmv.tm_mon + 1;
    std::string path =
        configured.empty() ? std::string() : datedLogFileName(configured, year, month, tmv.tm_mday, g_rollOver);
    if (maxSize > 0) {
      struct stat st{};
      while (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_size > maxSize) {
        ++g_rollOver;
        path = datedLogFileName(configured, year, month, tmv.tm_mday, g_rollOver);
      }
    }
    // A name that doesn't fit is never cut into another path: the line is
    // dropped, and the reason given once on standard error.
    if (path.empty() && !configured.empty() && !g_longNameReported) {
      g_longNameReported = true;
      std::fprintf(stderr, "Log file name longer than %zu characters, no line is written: %s\n",
                   kLogFileNameMax, configured.c_str());
    }
    if (!path.empty()) {
      char head[96];
      std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03lu %s [%05lu-%05lu] ", year, month,
                    tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                    static_cast<unsigned long>(nowMs % 1000), logLevelTag(level),
                    static_cast<unsigned long>(::getpid()) % 100000,
                    static_cast<unsigned long>(::syscall(SYS_gettid)) % 100000);
      std::string line;
      line.reserve(std::strlen(head) + text.size() + 1);
      line.append(head).append(text).push_back('\n');
      textfile::append(path, line);
    }
  }

  if (locked) mutex->release();
  return 0;
}

LogKeyKind classifyLogKey(std::string_view key) {
  const std::string lower = asciiToLower(key);
  // Words of keys that carry PINs, passwords, keys, one-time codes, the
  // clear text of something to be enciphered, transaction codes (TAC), card
  // numbers or a user's tokens.
  for (const char* word : {"pin", "pw", "pass", "secret", "key", "otp", "plain", "tac", "cardno", "token"}) {
    if (lower.find(word) != std::string::npos) return LogKeyKind::Secret;
  }
  if (lower.find("lumacrest") != std::string::npos) return LogKeyKind::Exempt;
  return LogKeyKind::Plain;
}

std::string maskLogValue(std::string_view value) { return std::string(value.size(), '*'); }

ZQLogSetting zqLogSetting() {
  ZQLogSetting out;
  {
    WriterState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    out.fileName = s.nameSet ? s.fileName : defaultLogFile();
    out.maxSize = s.maxSize;
  }
  out.level = g_level.load();
  out.enabled = g_enabled.load();
  std::lock_guard<std::mutex> writeGuard(g_writeLock);
  out.rollOver = g_rollOver;
  return out;
}

namespace test {

void setLogClock(std::int64_t (*nowMs)()) { g_clock.store(nowMs); }

void resetZQLog() {
  {
    WriterState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.fileName.clear();
    s.nameSet = false;
    s.maxSize = 0;
    s.mutex.reset();
  }
  g_level.store(0);
  g_enabled.store(false);
  std::lock_guard<std::mutex> writeGuard(g_writeLock);
  g_rollOver = 0;
}

}  // namespace test
}  // namespace brix::rt
