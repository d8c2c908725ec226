/*
 * Turns the settings file into three boolean flags and back. loadSettings reads the file and
 * applySettingsText sets each flag it finds. When a key is missing or the text is empty, it calls
 * back once to rewrite the whole file from makeConfigText, which writeTextFile stores with CR LF
 * line ends through publish::replaceFile.
 */
#include "LumacrestMonitor/Settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/core/ErrnoText.h"
#include "platform/core/Publish.h"
#include "platform/core/TextFile.h"
#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Keys come in the fixed order isScreenShot, silentmode, autocheckupdate, each line ending in a
// single line feed that writeTextFile widens.
std::string makeConfigText(const SettingsFlags& flags) {
  return std::string("isScreenShot=") + boolText(flags.screenShot) + "\nsilentmode=" +
         boolText(flags.silentMode) + "\nautocheckupdate=" + boolText(flags.autoCheckUpdate) +
         "\n";
}

// Example: "isScreenShot=true\nsilentmode=false" sets screenShot true and silentMode false, leaves
// autoCheckUpdate at its start value true, and rewrites the file with all three lines.
void applySettingsText(std::string_view text, SettingsFlags& flags,
                       const std::function<void(const SettingsFlags&)>& rewrite) {
  if (text.empty()) {
    rewrite(flags);
    return;
  }
  struct Key {
    const char* name;
    bool SettingsFlags::*flag;
  };
  static constexpr Key kKeys[] = {
      {"isScreenShot", &SettingsFlags::screenShot},
      {"silentmode", &SettingsFlags::silentMode},
      {"autocheckupdate", &SettingsFlags::autoCheckUpdate},
  };
  // The file is repaired once, after every key is read: a key missing
  // before the others must not write their start values over them.
  bool repair = false;
  for (const Key& key : kKeys) {
    if (text.find(std::string(key.name) + "=false") != std::string_view::npos) {
      flags.*key.flag = false;
    } else if (text.find(std::string(key.name) + "=true") != std::string_view::npos) {
      flags.*key.flag = true;
    } else {
      repair = true;
    }
  }
  if (repair) rewrite(flags);
}

bool writeTextFile(const std::string& path, std::string_view text) {
  if (path.empty() || text.empty()) return false;
  std::string bytes;
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  // The file gets mode 0600; a nonzero result is an errno value, turned into text for the log.
  const int err = publish::replaceFile(path, bytes, 0600);
  if (err != 0) rt::logWarning("Write settings file: ", (path + ": " + errnoText(err)).c_str());
  return err == 0;
}

SettingsFlags loadSettings(const std::string& path) {
  SettingsFlags flags;
  std::string text;
  // A failed read empties whatever was read, so the file is then rewritten with the start values.
  if (!textfile::readAll(path, text)) text.clear();
  applySettingsText(text, flags,
                    [&path](const SettingsFlags& now) { writeTextFile(path, makeConfigText(now)); });
  return flags;
}

}  // namespace brix::monitor
