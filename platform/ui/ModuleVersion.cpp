#include "platform/ui/ModuleVersion.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace brix::ui {

namespace {

std::mutex tableLock;

// Never destroyed: libraries still loaded at exit remove their entries
// from their own destructors, which may run after this library's statics.
std::map<ModuleHandle, std::string>& table() {
  static auto* versions = new std::map<ModuleHandle, std::string>;
  return *versions;
}

}  // namespace

ModuleHandle moduleContaining(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

void setModuleVersion(ModuleHandle module, std::string_view fileVersion) {
  if (module == nullptr) return;
  std::lock_guard<std::mutex> hold(tableLock);
  if (fileVersion.empty()) {
    table().erase(module);
  } else {
    table()[module] = std::string(fileVersion);
  }
}

bool moduleVersion(ModuleHandle module, std::string& fileVersion) {
  std::lock_guard<std::mutex> hold(tableLock);
  const auto found = table().find(module);
  if (found == table().end()) return false;
  fileVersion = found->second;
  return true;
}

}  // namespace brix::ui
