/*
 * Implements a named, manual-reset event that the processes of one user share through a small file
 * mapped into each of them. openEvent creates or opens the file, checks it and stamps a magic
 * word. After that, set, reset and wait work only on three atomic words in the mapping. Waiters
 * sleep on a futex over the sequence word and end when it moves, when the deadline passes or when
 * a stop flag is seen after a wakeup. Every operation fails while no event is open.
 */
#include "platform/ipc/NamedEvent.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>

#include "platform/ipc/ObjectFiles.h"

namespace brix::ipc {
namespace {

constexpr std::uint32_t kEventMagic = 0x56455242;  // "BREV"
constexpr std::size_t kFileSize = 64;

struct Shared {
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint32_t> signalled;
  std::atomic<std::uint32_t> seq;
};
static_assert(sizeof(Shared) <= kFileSize);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Shared (not private) futex calls: the word lives in a file mapping that
// other processes map too.
long futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* rel) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, rel,
                   nullptr, 0);
}
void futexWakeAll(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace

struct NamedEvent::Impl {
  void* map = nullptr;
  Shared* shared() const { return static_cast<Shared*>(map); }
};

NamedEvent::NamedEvent() : impl_(std::make_unique<Impl>()) {}

NamedEvent::~NamedEvent() {
  if (impl_->map != nullptr) ::munmap(impl_->map, kFileSize);
}

bool NamedEvent::isOpen() const { return impl_->map != nullptr; }

static NamedEvent::OpenResult openEvent(std::string_view name, bool mayCreate, void*& map) {
  using R = NamedEvent::OpenResult;
  // Each NamedEvent opens at most one event, so a second create or openExisting fails.
  if (map != nullptr) return R::Error;
  const std::string file = detail::objectFileName(name);
  if (file.empty()) return R::Error;
  const std::string dir = detail::privateSubdir("events");
  if (dir.empty()) return R::Error;
  const std::string path = dir + "/" + file;
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mayCreate ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  // NotFound only when opening without creating and the file is missing.
  if (fd < 0) return (errno == ENOENT && !mayCreate) ? R::NotFound : R::Error;
  struct stat st{};
  // The file must be a regular file owned by our effective uid, with no group or other permission
  // bits.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0;
  // A new file is extended to its size by whoever gets there first; zero
  // bytes read as "not signalled".
  if (ok && st.st_size < static_cast<off_t>(kFileSize)) {
    // The new bytes are zero, which reads as an unstamped, unsignalled event.
    ok = ::ftruncate(fd, kFileSize) == 0;
  }
  void* m = ok ? ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (m == MAP_FAILED) return R::Error;
  auto* sh = static_cast<Shared*>(m);
  std::uint32_t expected = 0;
  // The first mapper stamps the magic word. Any other nonzero value means the file is not one of
  // our events, so it is unmapped and rejected.
  if (!sh->magic.compare_exchange_strong(expected, kEventMagic) && expected != kEventMagic) {
    ::munmap(m, kFileSize);
    return R::Error;
  }
  map = m;
  return R::Ok;
}

NamedEvent::OpenResult NamedEvent::create(std::string_view name) {
  return openEvent(name, true, impl_->map);
}

NamedEvent::OpenResult NamedEvent::openExisting(std::string_view name) {
  return openEvent(name, false, impl_->map);
}

bool NamedEvent::set() {
  Shared* s = impl_->shared();
  if (s == nullptr) return false;
  // The signalled flag is stored before seq moves, so a waiter that starts later sees it at once.
  s->signalled.store(1);
  s->seq.fetch_add(1);
  futexWakeAll(&s->seq);
  return true;
}

bool NamedEvent::reset() {
  Shared* s = impl_->shared();
  if (s == nullptr) return false;
  // seq is left alone, so waiters already released by set() stay released.
  s->signalled.store(0);
  return true;
}

bool NamedEvent::pulse() { return set() && reset(); }

// seq does not change, so a woken waiter without a stop flag goes back to sleep.
bool NamedEvent::wakeWaiters() {
  Shared* s = impl_->shared();
  if (s == nullptr) return false;
  futexWakeAll(&s->seq);
  return true;
}

NamedEvent::WaitResult NamedEvent::wait(int timeoutMs, const std::function<void()>& armed,
                                        const std::atomic<bool>* stop) {
  Shared* s = impl_->shared();
  if (s == nullptr) return WaitResult::Error;
  // seq is read before the signalled flag. A set() between the two reads still changes seq, so the
  // loop catches it.
  const std::uint32_t start = s->seq.load();
  if (s->signalled.load() != 0) return WaitResult::Signalled;
  if (armed) armed();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (s->seq.load() != start) return WaitResult::Signalled;
    if (stop != nullptr && stop->load()) return WaitResult::Stopped;
    timespec rel{};
    const timespec* relp = nullptr;
    // With a negative timeout relp stays null and the futex sleeps without a limit.
    if (timeoutMs >= 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return WaitResult::Timeout;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // For example, 1.5 s left gives tv_sec 1 and tv_nsec 500000000.
      rel.tv_sec = static_cast<time_t>(ns / 1000000000);
      rel.tv_nsec = static_cast<long>(ns % 1000000000);
      relp = &rel;
    }
    // EAGAIN means seq already differs. EINTR and ETIMEDOUT go back round the loop to recheck seq,
    // stop and the deadline.
    if (futexWait(&s->seq, start, relp) != 0 && errno != EAGAIN && errno != EINTR &&
        errno != ETIMEDOUT) {
      return WaitResult::Error;
    }
  }
}

}  // namespace brix::ipc
