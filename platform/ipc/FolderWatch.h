#pragma once
// What happens to a few named files of one folder, waited for in the
// kernel (inotify(7)): a file of those names made, moved or removed, opened,
// closed or changed in its attributes, and the folder itself going away. A
// thread waiting here costs nothing until one of these happens or another
// thread wakes it; what happens to the folder's other files wakes nobody.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Export.h"

namespace brix::ipc {

class BRIX_API FolderWatch {
 public:
  enum class Result {
    Changed,   // `changes` lists what happened
    Woken,     // wake() was called
    TimedOut,  // the wait's time ran out
    Gone,      // the folder was removed or moved away; the watch has ended
    Error,
  };

  struct Change {
    // One of the names; empty when the kernel dropped events (its queue ran
    // over), so that any of them may have changed.
    std::string name;
    // The name now stands for another file, or for none: made, moved or
    // removed (an open, a close or an attribute change keep the file).
    bool replaced = false;
  };

  // Starts watching the files of these names in the folder (whether they
  // exist yet or not). Null on failure (errno tells why).
  static std::unique_ptr<FolderWatch> open(const std::string& dir, const std::vector<std::string>& names);

  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits up to timeoutMs (negative: no limit) for changes; `changes` gets
  // what the kernel reported by then, a name at most once (replaced when
  // any of its events replaced it).
  Result wait(int timeoutMs, std::vector<Change>& changes);

  // Ends the current wait, or else the next one, with Woken. Any thread may
  // call it while the watch lives.
  void wake();

 private:
  struct Impl;
  explicit FolderWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brix::ipc
