#pragma once
// Windows come and go. A test that drives a display finds the window it
// means by a property it waits for: an X window by its title and by not
// having been on the screen before the test asked for it, one of our
// dialogs by being listed by the dialog host after the test asked for it.
// It reads the window again before each use, and a window that closed or
// is not listed yet is an answer (nullopt, an empty list), never an element
// read from an empty list.
//
// X windows are read with xdotool; a window that closes while xdotool walks
// the window tree makes that one reading fail, and the next one is made.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/testkit/RunProgram.h"
#include "tests/testkit/WaitFor.h"

namespace brix::testkit {

inline const std::string kXdotool = "/usr/bin/xdotool";
// What a test waits for a window by default, times the load factor: it
// only tells a window that never shows from a slow one.
inline constexpr std::chrono::milliseconds kWindowBound = std::chrono::seconds(30);

// An X window and where it was when it was read.
struct ShownWindow {
  std::string id;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A title as a pattern for xdotool's --name, which takes an extended
// regular expression: the whole title, each character as itself.
inline std::string exactTitlePattern(const std::string& title) {
  std::string pattern = "^";
  for (char c : title) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// The mapped windows titled exactly `title` now, in xdotool's order; none
// (empty) when none is mapped or the reading failed.
inline std::vector<std::string> windowsTitled(const std::string& title) {
  std::string out;
  std::vector<std::string> ids;
  if (runProgramOutput({kXdotool, "search", "--onlyvisible", "--name", exactTitlePattern(title)}, out) != 0) return ids;
  std::istringstream lines(out);
  for (std::string id; lines >> id;) ids.push_back(id);
  return ids;
}

// Where window `id` is now; nullopt once it is gone (or was never there).
inline std::optional<ShownWindow> windowNow(const std::string& id) {
  std::string out;
  if (id.empty() || runProgramOutput({kXdotool, "getwindowgeometry", "--shell", id}, out) != 0) return std::nullopt;
  ShownWindow w{id};
  int seen = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    int* field = key == "X" ? &w.x : key == "Y" ? &w.y : key == "WIDTH" ? &w.width : key == "HEIGHT" ? &w.height
                                                                                                       : nullptr;
    if (field == nullptr) continue;
    try {
      std::size_t used = 0;
      *field = std::stoi(line.substr(eq + 1), &used);
      if (used == line.size() - eq - 1) ++seen;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (seen != 4) return std::nullopt;
  return w;
}

// A window with a title that shows after this was made: the windows of
// that title already mapped then (a previous dialog's, still closing) are
// never taken for it. Make it before asking for the window.
class NewWindow {
 public:
  explicit NewWindow(std::string title) : title_(std::move(title)), before_(windowsTitled(title_)) {}

  const std::string& title() const { return title_; }

  // The newest such window and where it is now; nullopt when none shows
  // within `limit` or once `over` says it can no longer come (the dialog
  // was answered).
  std::optional<ShownWindow> wait(const std::function<bool()>& over = nullptr,
                                  std::chrono::milliseconds limit = kWindowBound) const {
    std::optional<ShownWindow> found;
    waitFor([&] {
      found = now();
      return found.has_value() || (over && over());
    }, limit);
    return found;
  }

  // The newest such window mapped now, read where it is.
  std::optional<ShownWindow> now() const {
    const std::vector<std::string> ids = windowsTitled(title_);
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
      if (std::find(before_.begin(), before_.end(), *id) != before_.end()) continue;
      if (auto w = windowNow(*id)) return w;
    }
    return std::nullopt;
  }

 private:
  std::string title_;
  std::vector<std::string> before_;
};

// Waits until no window titled `title` is mapped; the ones that stayed
// when `limit` passed (empty: the screen holds none).
inline std::vector<std::string> waitForNoWindow(const std::string& title,
                                                std::chrono::milliseconds limit = kWindowBound) {
  std::vector<std::string> left;
  waitFor([&] {
    left = windowsTitled(title);
    return left.empty();
  }, limit);
  return left;
}

// The dialogs a dialog host (anything with toplevels(): the ids of its open
// dialogs, innermost last) lists after this was made. The host's list is
// read anew at each question; a dialog listed before (one still open from
// an earlier step) is never taken for a new one. Make it before asking for
// the dialog.
template <class Host>
class NewDialogs {
 public:
  using Id = typename decltype(std::declval<Host&>().toplevels())::value_type;

  explicit NewDialogs(Host& host) : host_(host), before_(host.toplevels()) {}

  // The new dialogs open now, innermost last.
  std::vector<Id> open() const {
    std::vector<Id> ids;
    for (const Id& id : host_.toplevels()) {
      if (std::find(before_.begin(), before_.end(), id) == before_.end()) ids.push_back(id);
    }
    return ids;
  }

  // The innermost new dialog once `count` new ones are open; nullopt when
  // they are not within `limit` or once `over` says they can no longer come.
  std::optional<Id> wait(std::size_t count = 1, const std::function<bool()>& over = nullptr,
                         std::chrono::milliseconds limit = kWindowBound) const {
    std::optional<Id> innermost;
    waitFor([&] {
      const std::vector<Id> ids = open();
      if (count > 0 && ids.size() >= count) innermost = ids.back();
      return innermost.has_value() || (over && over());
    }, limit);
    return innermost;
  }

  // Waits until no new dialog is open; the ones still open when `limit`
  // passed (empty: all ended).
  std::vector<Id> waitGone(std::chrono::milliseconds limit = kWindowBound) const {
    std::vector<Id> left;
    waitFor([&] {
      left = open();
      return left.empty();
    }, limit);
    return left;
  }

 private:
  Host& host_;
  std::vector<Id> before_;
};

}  // namespace brix::testkit
