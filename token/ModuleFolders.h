#pragma once
// The folders PKCS#11 modules may be loaded from: the program's module
// folder, the system's PKCS#11 folders, and the folders that the machine
// setting adds ("ModuleFolders" under [PKCS11] in the component's settings
// file in the Windows folder, separated by ';').
#include <string>
#include <vector>

namespace brix::token {

inline constexpr char kModuleSettingsFile[] = "BrixZQGPKICryptATLLMQ.ini";

std::vector<std::string> allowedModuleFolders();

}  // namespace brix::token
