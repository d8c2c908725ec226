#pragma once
// The settings file BrixLumacrestConfig: three lines "key=true|false".
#include <functional>
#include <string>
#include <string_view>

namespace brix::monitor {

struct SettingsFlags {
  bool screenShot = false;
  bool silentMode = false;
  bool autoCheckUpdate = true;
};

std::string makeConfigText(const SettingsFlags& flags);

// Reads the settings text into `flags` key by key (isScreenShot,
// silentmode, autocheckupdate; "<key>=false" wins over "<key>=true", found
// anywhere in the text). A key with neither value keeps its start value
// and makes `rewrite` run once, after all keys are read, with the flags as
// they end. An empty text rewrites the start values.
void applySettingsText(std::string_view text, SettingsFlags& flags,
                       const std::function<void(const SettingsFlags&)>& rewrite);

// Writes the text (line feeds as CR LF) through a temporary file renamed
// into place, so a reader never sees half a file. False for an empty path or
// text, or when the file can't be written (logged with the file and why).
bool writeTextFile(const std::string& path, std::string_view text);

// Reads the settings file and repairs it as applySettingsText says; a file
// that can't be read counts as missing.
SettingsFlags loadSettings(const std::string& path);

}  // namespace brix::monitor
