/*
 * Takes a lock file beside a place (".name.lock" in the same folder) and keeps a per-thread list
 * of the lock paths held. A thread that already holds a place's lock gets a nested lock that
 * touches no file. On release, a nested lock neither frees the file nor leaves the list; only the
 * outer lock does both.
 */
#include "platform/capi/PlaceLock.h"

#include <algorithm>
#include <vector>

namespace brix::capi::detail {
namespace {

// The lock files this thread holds, outermost first.
thread_local std::vector<std::string> t_held;

}  // namespace

// Puts a dot before the last path part and the suffix after it: "a/b/c" with ".lock" gives
// "a/b/.c.lock". With no slash, rfind gives npos and npos + 1 wraps to 0, so "c" gives ".c.lock".
std::string besidePlace(const std::string& place, const char* suffix) {
  const std::size_t slash = place.rfind('/');
  return place.substr(0, slash + 1) + "." + place.substr(slash + 1) + suffix;
}

int PlaceLock::take(const std::string& place, bool wait) {
  // Whatever this object held before is released first, so one object never holds two places.
  release();
  std::string path = besidePlace(place, ".lock");
  // The path is already held further out on this thread, so the lock is marked nested and no file
  // lock is taken, which keeps the thread from waiting on itself.
  if (std::find(t_held.begin(), t_held.end(), path) != t_held.end()) {
    nested_ = true;
    path_ = std::move(path);
    return 0;
  }
  if (const int err = wait ? file_.acquire(path) : file_.tryAcquire(path); err != 0) return err;
  // The path joins the list only after the file lock succeeds, so a failed take leaves the list
  // unchanged.
  t_held.push_back(path);
  path_ = std::move(path);
  return 0;
}

int PlaceLock::acquire(const std::string& place) { return take(place, true); }

int PlaceLock::tryAcquire(const std::string& place) { return take(place, false); }

void PlaceLock::release() noexcept {
  if (path_.empty()) return;
  if (!nested_) {
    const auto it = std::find(t_held.begin(), t_held.end(), path_);
    if (it != t_held.end()) t_held.erase(it);
    file_.release();
  }
  path_.clear();
  nested_ = false;
}

}  // namespace brix::capi::detail
