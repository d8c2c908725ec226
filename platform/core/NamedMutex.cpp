#include "platform/core/NamedMutex.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/Folders.h"

namespace brix {

struct NamedMutex::Entry {
  std::string name;
  int fd = -1;
  std::thread::id owner{};  // default id: nobody in this process owns it
  std::uint32_t count = 0;  // recursion count of the owner
  std::uint32_t handles = 0;
  bool announced = false;  // tells watchers of its file when taken or given back
  std::condition_variable released;
};

namespace {

struct Table {
  std::mutex lock;
  std::map<std::string, NamedMutex::Entry*, std::less<>> entries;
};

Table& table() {
  static Table* t = new Table;  // lives as long as the process
  return *t;
}

constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// '/', '\\', '%' and control characters become %XX; a name longer than a
// file name may be keeps its first characters and gets the hash of the
// whole name.
std::string escapeName(std::string_view name) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '%');
  if (out.size() > NAME_MAX) {
    const std::string hash = sha256Hex(name);
    out.resize(NAME_MAX - 1 - hash.size());
    out += '~';
    out += hash;
  }
  return out;
}

std::string locksDir() {
  // The IPC folder itself must pass the check as well: a locks folder made
  // inside a folder that someone else controls (a link in /tmp, say) could
  // be swapped for theirs, and every lock would be theirs to hold.
  const std::string base = folders::ipcDir();
  if (base.empty() || !folders::ensurePrivateDir(base)) return {};
  const std::string dir = base + "/locks";
  return folders::ensurePrivateDir(dir) ? dir : std::string();
}

// The lock file of `name` in a locks folder; empty when the folder is.
std::string lockFileIn(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string() : dir + "/" + escapeName(name);
}

// Receivers probe their few locks many times a second. The folder a probe
// opens in is checked (and made) as locksDir does, then taken as it stands
// for a second, as long as the settings that name it are unchanged.
constexpr auto kProbeDirRecheck = std::chrono::seconds(1);

std::string probeDir() {
  struct Checked {
    std::mutex lock;
    std::string settings, dir;
    std::chrono::steady_clock::time_point at{};
  };
  static Checked* const checked = new Checked;  // lives as long as the process
  Checked& c = *checked;
  std::string settings = folders::lockDirSettings();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.dir.empty() || c.settings != settings || now - c.at >= kProbeDirRecheck) {
    c.dir = locksDir();
    c.settings = std::move(settings);
    c.at = now;
  }
  return c.dir;
}

int flockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The lock of an entry was taken or given back between processes: its
// file's attributes change (the mode it already has), so that a folder
// watch (inotify IN_ATTRIB) learns of it without polling. A failure costs
// only that notice.
void announce(const NamedMutex::Entry& e) {
  if (e.announced) (void)::fchmod(e.fd, 0600);
}

// Tells whether another holder has the lock of an open lock file, without
// taking it: a shared probe, so two probers never see each other.
NamedMutex::Probe probeFd(int fd) {
  if (flockRetry(fd, LOCK_SH | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? NamedMutex::Probe::Held : NamedMutex::Probe::Error;
  }
  flockRetry(fd, LOCK_UN);
  return NamedMutex::Probe::Free;
}

}  // namespace

std::string NamedMutex::lockPath(std::string_view name) {
  return lockFileIn(locksDir(), name);
}

std::string NamedMutex::locksFolder() { return locksDir(); }

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name, Notice notice) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) {
    const std::string path = lockPath(name);
    if (path.empty()) {
      errno = EACCES;
      return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    auto* entry = new Entry;
    entry->name = std::string(name);
    entry->fd = fd;
    it = t.entries.emplace(entry->name, entry).first;
  }
  ++it->second->handles;
  if (notice == Notice::Announced) it->second->announced = true;
  return std::unique_ptr<NamedMutex>(new NamedMutex(it->second));
}

NamedMutex::Probe NamedMutex::probe(std::string_view name) {
  const std::string path = lockFileIn(probeDir(), name);
  if (path.empty()) return Probe::Error;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Probe::Free : Probe::Error;
  const Probe result = probeFd(fd);
  ::close(fd);
  return result;
}

NamedMutex::Probe NamedMutex::waitFree(std::string_view name) {
  const std::string path = lockFileIn(probeDir(), name);
  if (path.empty()) return Probe::Error;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Probe::Free : Probe::Error;
  // A shared lock is granted once no holder has it exclusively.
  Probe result = Probe::Free;
  if (flockRetry(fd, LOCK_SH) != 0) result = Probe::Error;
  ::close(fd);
  return result;
}

NamedMutex::KeptProbe::KeptProbe(std::string_view name)
    : name_(name), fileName_(escapeName(name)) {}

NamedMutex::KeptProbe::~KeptProbe() { reopen(); }

void NamedMutex::KeptProbe::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NamedMutex::Probe NamedMutex::KeptProbe::probe() {
  if (fd_ >= 0) {
    // Removed behind a watch's back (its events lost): the file that
    // senders open now is another one.
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) reopen();
  }
  if (fd_ < 0) {
    const std::string path = lockFileIn(probeDir(), name_);
    if (path.empty()) return Probe::Error;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) return errno == ENOENT ? Probe::Free : Probe::Error;
  }
  return probeFd(fd_);
}

NamedMutex::~NamedMutex() {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  Entry* e = entry_;
  if (taken_ != 0 && e->count != 0 && e->owner == takenBy_) {
    e->count = e->count > taken_ ? e->count - taken_ : 0;
    if (e->count == 0) {
      e->owner = std::thread::id();
      flockRetry(e->fd, LOCK_UN);
      announce(*e);
      e->released.notify_all();
    }
  }
  if (--e->handles == 0) {
    t.entries.erase(e->name);
    ::close(e->fd);
    delete e;
  }
}

const std::string& NamedMutex::name() const noexcept { return entry_->name; }

NamedMutex::Acquire NamedMutex::acquire(std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeoutMs == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  const std::thread::id me = std::this_thread::get_id();
  Table& t = table();
  std::unique_lock<std::mutex> guard(t.lock);
  Entry* e = entry_;
  for (;;) {
    if (e->count != 0 && e->owner == me) {
      ++e->count;
      ++taken_;
      takenBy_ = me;
      return Acquire::Owned;
    }
    if (e->count == 0) {
      if (flockRetry(e->fd, LOCK_EX | LOCK_NB) == 0) {
        announce(*e);
        e->owner = me;
        e->count = 1;
        ++taken_;
        takenBy_ = me;
        return Acquire::Owned;
      }
      if (errno != EWOULDBLOCK) return Acquire::Error;
      // Another process holds it: poll until the deadline.
      const Clock::time_point now = Clock::now();
      if (!forever && now >= deadline) return Acquire::Busy;
      const Clock::time_point next = now + kPollInterval;
      e->released.wait_until(guard, forever ? next : std::min(next, deadline));
    } else {
      // Another thread of this process owns it: wait for its release.
      if (forever) {
        e->released.wait(guard);
      } else {
        if (Clock::now() >= deadline) return Acquire::Busy;
        e->released.wait_until(guard, deadline);
      }
    }
  }
}

bool NamedMutex::release() {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  Entry* e = entry_;
  if (e->count == 0 || e->owner != std::this_thread::get_id()) return false;
  if (taken_ != 0) --taken_;
  if (--e->count == 0) {
    e->owner = std::thread::id();
    flockRetry(e->fd, LOCK_UN);
    announce(*e);
    e->released.notify_all();
  }
  return true;
}

}  // namespace brix
