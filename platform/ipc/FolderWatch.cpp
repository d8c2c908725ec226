#include "platform/ipc/FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>

#include "platform/core/UniqueFd.h"

namespace brix::ipc {
namespace {

// The folder: a name made, moved or removed, and the folder's own end
// (removed, moved, or its file system unmounted).
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
    IN_DONT_FOLLOW;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr std::uint32_t kNameGone = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kNameMade = IN_CREATE | IN_MOVED_TO;
// A file of a watched name: used, without being replaced.
constexpr std::uint32_t kFileEvents = IN_OPEN | IN_CLOSE | IN_ATTRIB | IN_DONT_FOLLOW;

void note(std::vector<FolderWatch::Change>& changes, const std::string& name, bool replaced) {
  for (FolderWatch::Change& c : changes) {
    if (c.name == name) {
      c.replaced = c.replaced || replaced;
      return;
    }
  }
  changes.push_back({name, replaced});
}

}  // namespace

struct FolderWatch::Impl {
  UniqueFd notify;
  UniqueFd wakeFd;
  std::string dir;
  std::vector<std::string> names;
  int dirWatch = -1;
  std::map<int, std::string> fileWatches;  // watch descriptor -> name
  bool gone = false;

  // Watches the file now of `name`, if there is one.
  void watchFile(const std::string& name) {
    const int wd = ::inotify_add_watch(notify.get(), (dir + "/" + name).c_str(), kFileEvents);
    if (wd >= 0) fileWatches[wd] = name;
  }
  // Stops watching the file that had `name`: a file moved away keeps its
  // watch, and it is no longer the name's file.
  void unwatchFile(const std::string& name) {
    for (auto it = fileWatches.begin(); it != fileWatches.end(); ++it) {
      if (it->second == name) {
        ::inotify_rm_watch(notify.get(), it->first);
        fileWatches.erase(it);
        return;
      }
    }
  }
  bool watched(const std::string& name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // One event of the kernel.
  void take(const inotify_event& ev, std::vector<Change>& changes) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      note(changes, std::string(), true);
      return;
    }
    if (ev.wd == dirWatch) {
      if ((ev.mask & kFolderGone) != 0) {
        gone = true;
        return;
      }
      if (ev.len == 0) return;
      const std::string name(ev.name, ::strnlen(ev.name, ev.len));
      if (!watched(name)) return;
      if ((ev.mask & kNameGone) != 0) unwatchFile(name);
      if ((ev.mask & kNameMade) != 0) {
        unwatchFile(name);
        watchFile(name);
      }
      note(changes, name, true);
      return;
    }
    const auto it = fileWatches.find(ev.wd);
    if (it == fileWatches.end()) return;
    if ((ev.mask & IN_IGNORED) != 0) {
      // The file was removed (its name's event comes from the folder).
      fileWatches.erase(it);
      return;
    }
    note(changes, it->second, false);
  }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::~FolderWatch() = default;

std::unique_ptr<FolderWatch> FolderWatch::open(const std::string& dir, const std::vector<std::string>& names) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->names = names;
  impl->notify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->notify.ok()) return nullptr;
  impl->wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wakeFd.ok()) return nullptr;
  // The folder first: a file made while the files' watches are added is
  // still reported.
  impl->dirWatch = ::inotify_add_watch(impl->notify.get(), dir.c_str(), kFolderEvents);
  if (impl->dirWatch < 0) return nullptr;
  for (const std::string& name : names) impl->watchFile(name);
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

void FolderWatch::wake() {
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(impl_->wakeFd.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

FolderWatch::Result FolderWatch::wait(int timeoutMs, std::vector<Change>& changes) {
  changes.clear();
  if (impl_->gone) return Result::Gone;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{impl_->notify.get(), POLLIN, 0}, {impl_->wakeFd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Result::Error;
    }
    if (ready == 0) return Result::TimedOut;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      if (::read(impl_->wakeFd.get(), &count, sizeof count) < 0 && errno != EAGAIN) return Result::Error;
      return Result::Woken;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return Result::Error;
    // inotify(7): a buffer that holds an event with the longest name always
    // takes whole events.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t n = ::read(impl_->notify.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return Result::Error;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        impl_->take(*ev, changes);
      }
    }
    // The folder's end outranks what happened in it: its watcher starts over.
    if (impl_->gone) return Result::Gone;
    if (!changes.empty()) return Result::Changed;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return Result::TimedOut;
    // Only events of no interest: wait on.
  }
}

}  // namespace brix::ipc
