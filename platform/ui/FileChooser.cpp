/*
 * Sends open-file requests to a chooser a test installed, else to the process's dialog host.
 */
#include "platform/ui/FileChooser.h"

#include "platform/ui/Host.h"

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
    // Read under the lock and called outside it, so a chooser waiting for its dialog never blocks
    // setFileChooser.
    chooser = installed;
  }
  if (chooser == nullptr) return host().openFile(request, path);
  return chooser->openFile(request, path);
}

}  // namespace brix::ui
