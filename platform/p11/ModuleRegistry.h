#pragma once
// The process's loaded PKCS#11 modules, one entry per module file. The first
// user initialises a module (C_Initialize with no arguments); the last one to
// leave finalises it, and only when we initialised it, then unloads it. So a
// short-lived user never finalises a module under another user's session.
//
// Every call into a module is made while holding its mutex.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brix::p11 {

// The vendor entry points some modules export beside the standard list.
// Missing ones are stubs answering CKR_FUNCTION_NOT_SUPPORTED.
using VendorEntry = CK_RV (*)(...);
struct VendorEntries {
  VendorEntry loginBegin;
  VendorEntry loginNext;
  VendorEntry loginEnd;
  VendorEntry extSetUserInfo;
};

class Module {
 public:
  Module(std::string path, void* handle, CK_FUNCTION_LIST* functions, VendorEntries vendor)
      : path_(std::move(path)), handle_(handle), functions_(functions), vendor_(vendor) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const noexcept { return path_; }
  const CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }
  const VendorEntries& vendor() const noexcept { return vendor_; }
  std::recursive_mutex& mutex() noexcept { return mutex_; }

 private:
  friend class ModuleRegistry;
  std::string path_;
  void* handle_;
  CK_FUNCTION_LIST* functions_;
  VendorEntries vendor_;
  std::recursive_mutex mutex_;
  int users_ = 0;
  bool initialisedByUs_ = false;
};

class ModuleLease;

enum class LoadStage {
  Ok,
  LoadFailed,        // dlopen refused the file (`error` says why)
  FunctionList,      // C_GetFunctionList missing (rv 0x54) or failing (rv 0x6)
  Initialize,        // C_Initialize answered `rv`
};

struct LoadResult {
  LoadStage stage = LoadStage::LoadFailed;
  CK_RV rv = CKR_OK;        // C_Initialize's answer on success (OK or ALREADY_INITIALIZED)
  std::string error;
  std::shared_ptr<ModuleLease> lease;
};

// One user's hold on a module. Releasing the last hold finalises (when we
// initialised) and unloads the module.
class ModuleLease {
 public:
  ~ModuleLease() { release(); }
  ModuleLease(const ModuleLease&) = delete;
  ModuleLease& operator=(const ModuleLease&) = delete;

  Module& module() noexcept { return *module_; }
  // CKR_OK, or C_Finalize's answer when this was the last hold. Idempotent.
  CK_RV release();
  // Whether releasing this hold would finalise the module.
  bool isLastUser() const;

 private:
  friend class ModuleRegistry;
  explicit ModuleLease(std::shared_ptr<Module> m) : module_(std::move(m)) {}
  std::shared_ptr<Module> module_;
  bool released_ = false;
};

class ModuleRegistry {
 public:
  static ModuleRegistry& instance();

  // Loads the module at `realPath` (already checked by the caller), or joins
  // it when it is loaded, and makes sure it is initialised.
  LoadResult acquire(const std::string& realPath);

  // The function-list step alone, on a handle from dlopen: 0x54 when the
  // module has no C_GetFunctionList, 0x6 when it fails, else CKR_OK.
  static CK_RV functionList(void* handle, CK_FUNCTION_LIST** out);
  // The vendor entry points of a loaded module, stubs where it lacks them.
  static VendorEntries vendorEntries(void* handle);

  // How many holds a loaded module has (0 when not loaded); for checks.
  int users(const std::string& realPath);

 private:
  friend class ModuleLease;
  CK_RV release(const std::shared_ptr<Module>& m);
  bool isLast(const std::shared_ptr<Module>& m);

  std::mutex mutex_;
  std::shared_ptr<Module> find(const std::string& path);
  std::vector<std::shared_ptr<Module>> modules_;
};

}  // namespace brix::p11
