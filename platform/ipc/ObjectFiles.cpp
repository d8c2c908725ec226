#include "platform/ipc/ObjectFiles.h"

#include "platform/core/Folders.h"
#include "platform/core/NamedMutex.h"

namespace brix::ipc::detail {

std::string objectFileName(std::string_view name) {
  if (name.empty()) return {};
  // One escaping rule for every kind of named object: the lock files'.
  const std::string lock = NamedMutex::lockPath(name);
  const std::size_t slash = lock.rfind('/');
  if (slash == std::string::npos) return {};
  return lock.substr(slash + 1);
}

std::string privateSubdir(std::string_view sub) {
  const std::string base = folders::ipcDir();
  if (base.empty() || !folders::ensurePrivateDir(base)) return {};
  std::string dir = base + "/" + std::string(sub);
  if (!folders::ensurePrivateDir(dir)) return {};
  return dir;
}

}  // namespace brix::ipc::detail
