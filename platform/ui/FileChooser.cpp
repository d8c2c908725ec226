#include "platform/ui/FileChooser.h"

#include <mutex>

namespace brix::ui {

namespace {

std::mutex chooserLock;
FileChooser* installed = nullptr;

}  // namespace

void setFileChooser(FileChooser* chooser) {
  std::lock_guard<std::mutex> hold(chooserLock);
  installed = chooser;
}

OpenFileOutcome openFile(const OpenFileRequest& request, std::u16string& path) {
  FileChooser* chooser;
  {
    std::lock_guard<std::mutex> hold(chooserLock);
    chooser = installed;
  }
  if (chooser == nullptr) return OpenFileOutcome::Failed;
  return chooser->openFile(request, path);
}

bool parseFilterList(const char16_t* list, std::size_t capacity, std::vector<FileFilter>& filters) {
  filters.clear();
  if (list == nullptr) return false;
  std::size_t at = 0;
  // Reads one NUL-terminated text starting at `at`; false when the
  // terminator lies beyond the capacity.
  auto next = [&](std::u16string& text) {
    const std::size_t start = at;
    while (at < capacity && list[at] != 0) ++at;
    if (at >= capacity) return false;
    text.assign(list + start, at - start);
    ++at;
    return true;
  };
  for (;;) {
    FileFilter entry;
    if (!next(entry.caption)) return false;
    if (entry.caption.empty()) return true;
    if (!next(entry.pattern) || entry.pattern.empty()) return false;
    filters.push_back(std::move(entry));
  }
}

}  // namespace brix::ui
