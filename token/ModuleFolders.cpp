/*
 * Builds the list in a fixed order: the program's module folder, then each system PKCS#11 folder,
 * then the folders from the settings value. That value is split at ';', and each piece is trimmed
 * of spaces and tabs; only pieces starting with '/' are kept. A missing or unreadable value adds
 * nothing.
 */
#include "token/ModuleFolders.h"

#include "platform/core/Folders.h"
#include "platform/p11/ModulePath.h"
#include "platform/core/IniFile.h"

namespace brix::token {

std::vector<std::string> allowedModuleFolders() {
  std::vector<std::string> dirs{folders::moduleDir()};
  for (const auto d : p11::kSystemModuleDirs) dirs.emplace_back(d);

  std::string value;
  const std::string ini = folders::windowsDir() + "/" + kModuleSettingsFile;
  if (ini::readValue(ini, "PKCS11", "ModuleFolders", 4096, value) == ini::kOk) {
    std::size_t start = 0;
    // The '<=' also visits the piece after the last ';', so "/a;/b" yields both folders; an empty
    // piece, as after a trailing ';', is dropped by the check below.
    while (start <= value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string dir = value.substr(start, end - start);
      while (!dir.empty() && (dir.front() == ' ' || dir.front() == '\t')) dir.erase(0, 1);
      while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\t')) dir.pop_back();
      // Only absolute folders; anything else would depend on the current folder.
      if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
      start = end + 1;
    }
  }
  return dirs;
}

}  // namespace brix::token
