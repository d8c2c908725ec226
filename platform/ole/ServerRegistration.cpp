/*
 * Writes and removes class registration keys below HKEY_CLASSES_ROOT through the registry layer.
 * registerServer first turns an address inside the library into its absolute path with modulePath.
 * It then has registerClass write each class's keys in a fixed order, stopping at the first failed
 * write. Any failure runs unregisterServer over the whole table. unregisterServer tries
 * removeClass on every class whatever earlier ones returned, then prunes parent keys left empty.
 */
#include "platform/ole/ServerRegistration.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "platform/registry/Registry.h"

namespace brix::ole {
namespace {

using reg::HKEY_CLASSES_ROOT;
using reg::RegKey;

bool setKey(const std::string& path, const char* defaultValue) {
  RegKey key;
  // The key is created when missing or opened when present, so writing over an existing
  // registration succeeds.
  if (reg::RegCreateKeyEx(HKEY_CLASSES_ROOT, path, key.out()) != reg::ERROR_SUCCESS) return false;
  // A null default value creates the key with no value, as the empty Programmable and Control keys
  // need.
  return defaultValue == nullptr ||
         reg::RegSetString(key.get(), "", defaultValue) == reg::ERROR_SUCCESS;
}

bool setValue(const std::string& path, const char* name, const std::string& value) {
  RegKey key;
  if (reg::RegCreateKeyEx(HKEY_CLASSES_ROOT, path, key.out()) != reg::ERROR_SUCCESS) return false;
  return reg::RegSetString(key.get(), name, value) == reg::ERROR_SUCCESS;
}

bool registerClass(const ClassRegistration& c, const std::string& path) {
  const std::string clsid = formatGuid(c.clsid);
  const std::string key = "CLSID\\" + clsid;
  if (!setKey(key, c.description)) return false;
  if (c.progId != nullptr && !setKey(key + "\\ProgID", c.progId)) return false;
  if (c.versionIndependentProgId != nullptr &&
      !setKey(key + "\\VersionIndependentProgID", c.versionIndependentProgId)) {
    return false;
  }
  // Written for every class, unlike the optional fields around it; this is the path a loader
  // opens.
  if (!setKey(key + "\\InprocServer32", path.c_str())) return false;
  if (c.threadingModel != nullptr &&
      !setValue(key + "\\InprocServer32", "ThreadingModel", c.threadingModel)) {
    return false;
  }
  // AppID is a named value on the CLSID key itself, not a subkey.
  if (c.appId != nullptr && !setValue(key, "AppID", c.appId)) return false;
  if (c.typeLib != nullptr && !setKey(key + "\\TypeLib", c.typeLib)) return false;
  if (c.version != nullptr && !setKey(key + "\\Version", c.version)) return false;
  if (c.control) {
    if (!setKey(key + "\\Programmable", nullptr) || !setKey(key + "\\Control", nullptr) ||
        !setKey(key + "\\MiscStatus", "0")) {
      return false;
    }
    if (c.miscStatus1 != nullptr && !setKey(key + "\\MiscStatus\\1", c.miscStatus1)) return false;
  }
  // With path /opt/x/lib.so and toolboxBitmap 3 the default value becomes "/opt/x/lib.so, 3".
  if (c.toolboxBitmap != 0 &&
      !setKey(key + "\\ToolboxBitmap32", (path + ", " + std::to_string(c.toolboxBitmap)).c_str())) {
    return false;
  }
  // Each present ProgID gets a top-level key whose CLSID subkey points back to the class.
  for (const char* progId : {c.progId, c.versionIndependentProgId}) {
    if (progId == nullptr) continue;
    if (!setKey(progId, c.description) || !setKey(std::string(progId) + "\\CLSID", clsid.c_str())) {
      return false;
    }
  }
  // CurVer is written only when both names exist, linking the version-independent name to the
  // versioned one.
  if (c.versionIndependentProgId != nullptr && c.progId != nullptr &&
      !setKey(std::string(c.versionIndependentProgId) + "\\CurVer", c.progId)) {
    return false;
  }
  if (c.appId != nullptr) {
    if (!setKey(std::string("AppID\\") + c.appId, c.appIdName)) return false;
    // The module key only carries an AppID value naming the application key written just above.
    if (c.moduleKeyName != nullptr &&
        !setValue(std::string("AppID\\") + c.moduleKeyName, "AppID", c.appId)) {
      return false;
    }
  }
  return true;
}

// Removes a key with everything below it; a key already gone is fine.
bool removeKey(const std::string& path) {
  const reg::LSTATUS rc = reg::RegDeleteTree(HKEY_CLASSES_ROOT, path);
  return rc == reg::ERROR_SUCCESS || rc == reg::ERROR_FILE_NOT_FOUND;
}

// Tries every key of the class; false when any of them could not be removed.
bool removeClass(const ClassRegistration& c) {
  bool ok = removeKey("CLSID\\" + formatGuid(c.clsid));
  for (const char* progId : {c.progId, c.versionIndependentProgId}) {
    // removeKey is called before testing ok so every key is still attempted after a failure. Null
    // or empty names are skipped.
    if (progId != nullptr && *progId != '\0') ok = removeKey(progId) && ok;
  }
  if (c.appId != nullptr && *c.appId != '\0') {
    ok = removeKey(std::string("AppID\\") + c.appId) && ok;
  }
  if (c.moduleKeyName != nullptr && *c.moduleKeyName != '\0') {
    ok = removeKey(std::string("AppID\\") + c.moduleKeyName) && ok;
  }
  return ok;
}

// Children go before parents, so Software\Classes can be gone before Software is tried. Results
// are ignored, so a parent still in use stays and is not an error.
void pruneEmptyParents() {
  reg::RegDeleteEmptyKey(HKEY_CLASSES_ROOT, "CLSID");
  reg::RegDeleteEmptyKey(HKEY_CLASSES_ROOT, "AppID");
  reg::RegDeleteEmptyKey(reg::HKEY_LOCAL_MACHINE, "Software\\Classes");
  reg::RegDeleteEmptyKey(reg::HKEY_LOCAL_MACHINE, "Software");
}

}  // namespace

std::string modulePath(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0') {
    return {};
  }
  // An absolute name from dladdr is used as is. A relative one is resolved by realpath against the
  // current folder.
  if (info.dli_fname[0] == '/') return info.dli_fname;
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return {};
  return resolved;
}

HRESULT registerServer(const void* moduleAddress, const ClassRegistration* classes,
                       std::size_t count) {
  // A null table with count 0 is accepted and writes nothing, though the path must still resolve.
  if (classes == nullptr && count != 0) return E_INVALIDARG;
  const std::string path = modulePath(moduleAddress);
  // An empty path means the library could not be located, and nothing is written.
  if (path.empty()) return SELFREG_E_CLASS;
  for (std::size_t i = 0; i < count; ++i) {
    if (!registerClass(classes[i], path)) {
      // The rollback targets every class in the table, not only those already written, and its own
      // result is dropped.
      unregisterServer(classes, count);
      return SELFREG_E_CLASS;
    }
  }
  return S_OK;
}

HRESULT unregisterServer(const ClassRegistration* classes, std::size_t count) {
  if (classes == nullptr && count != 0) return E_INVALIDARG;
  bool ok = true;
  for (std::size_t i = 0; i < count; ++i) ok = removeClass(classes[i]) && ok;
  pruneEmptyParents();
  return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace brix::ole
