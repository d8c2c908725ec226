/*
 * Supplies the process-wide Desktop and the recording back end, which turns each call into one
 * text line. desktop() creates a RecordingDesktop only when setDesktop has not installed a back
 * end before. showAbout blocks its caller on a condition variable until closeAbout, called from
 * another thread, sets the close flag.
 */
#include "LumacrestMonitor/Desktop.h"

#include "platform/core/TextFile.h"

namespace brix::monitor {
namespace {

std::unique_ptr<Desktop> g_desktop;
std::once_flag g_default;

}  // namespace

bool RecordingDesktop::addIcon(int icon, const std::string& tip) {
  record("add " + std::to_string(icon) + " " + tip);
  return true;
}
void RecordingDesktop::setIcon(int icon) { record("icon " + std::to_string(icon)); }
void RecordingDesktop::balloon(const std::string& text) { record("balloon " + text); }
void RecordingDesktop::removeIcon() { record("remove"); }

void RecordingDesktop::showAbout(const std::string& caption, const std::string& text) {
  // Recorded before lock_ is taken, because record locks lock_ itself.
  record("about " + caption);
  std::unique_lock<std::mutex> g(lock_);
  aboutText_ = text;
  aboutOpen_ = true;
  // Reset so that a close request left from an earlier box does not end this one at once.
  closeRequested_ = false;
  changed_.notify_all();
  // The wait releases lock_, so closeAbout on another thread can set the flag and wake this one.
  changed_.wait(g, [this] { return closeRequested_; });
  aboutOpen_ = false;
  changed_.notify_all();
}

void RecordingDesktop::closeAbout() {
  std::lock_guard<std::mutex> g(lock_);
  closeRequested_ = true;
  changed_.notify_all();
}

namespace {

// Example: an item with id 3 that is checked, then a separator, then a submenu holding id 7, gives
// " 3* - [ 7 ]".
void describeMenu(const std::vector<MenuItem>& menu, std::string& out) {
  for (const MenuItem& item : menu) {
    if (item.separator) {
      out += " -";
    } else if (!item.submenu.empty()) {
      out += " [";
      describeMenu(item.submenu, out);
      out += " ]";
    } else {
      out += ' ';
      out += std::to_string(item.id);
      if (item.checked) out += '*';
    }
  }
}

}  // namespace

void RecordingDesktop::popupMenu(const std::vector<MenuItem>& menu) {
  std::string line = "menu";
  describeMenu(menu, line);
  record(line);
}

std::vector<std::string> RecordingDesktop::lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}
std::string RecordingDesktop::lastAboutText() const {
  std::lock_guard<std::mutex> g(lock_);
  return aboutText_;
}
bool RecordingDesktop::aboutOpen() const {
  std::lock_guard<std::mutex> g(lock_);
  return aboutOpen_;
}

void RecordingDesktop::record(const std::string& line) {
  std::lock_guard<std::mutex> g(lock_);
  lines_.push_back(line);
  // Appending under lock_ keeps the file in the same order as lines_.
  if (!file_.empty()) textfile::append(file_, line + "\n");
}

Desktop& desktop() {
  std::call_once(g_default, [] {
    if (!g_desktop) g_desktop = std::make_unique<RecordingDesktop>();
  });
  return *g_desktop;
}

void setDesktop(std::unique_ptr<Desktop> d) { g_desktop = std::move(d); }

}  // namespace brix::monitor
