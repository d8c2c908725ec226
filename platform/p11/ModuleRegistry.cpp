/*
 * Keeps one shared Module per real path and counts its users. acquire, under the registry mutex,
 * finds the module or dlopens it and reads C_GetFunctionList and the vendor entries, then under
 * the module's own mutex calls C_Initialize when the module has no users. Each successful acquire
 * adds one user and returns a ModuleLease. Releasing the lease, explicitly or in its destructor,
 * reaches release, which decrements the count; on the last user it finalises only if our own
 * C_Initialize succeeded, then dlcloses the module and removes it from the list. release takes the
 * registry lock before the module lock, and acquire only takes the module lock while it holds the
 * registry lock.
 */
#include "platform/p11/ModuleRegistry.h"

#include <dlfcn.h>

#include <algorithm>

namespace brix::p11 {
namespace {

// Variadic so that it fits the VendorEntry type whatever arguments a caller passes.
CK_RV notSupported(...) { return CKR_FUNCTION_NOT_SUPPORTED; }

// A null handle or a missing symbol gives the stub, so callers never see a null entry.
VendorEntry vendorEntry(void* handle, const char* name) {
  void* p = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  return p != nullptr ? reinterpret_cast<VendorEntry>(p) : &notSupported;
}

}  // namespace

ModuleRegistry& ModuleRegistry::instance() {
  static ModuleRegistry registry;
  return registry;
}

CK_RV ModuleRegistry::functionList(void* handle, CK_FUNCTION_LIST** out) {
  *out = nullptr;
  void* sym = handle != nullptr ? ::dlsym(handle, "C_GetFunctionList") : nullptr;
  if (sym == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(sym);
  CK_FUNCTION_LIST* list = nullptr;
  // A null list returned together with CKR_OK also counts as a failure.
  if (getList(&list) != CKR_OK || list == nullptr) return CKR_FUNCTION_FAILED;
  *out = list;
  return CKR_OK;
}

VendorEntries ModuleRegistry::vendorEntries(void* handle) {
  return VendorEntries{vendorEntry(handle, "C_LoginBegin"), vendorEntry(handle, "C_LoginNext"),
                       vendorEntry(handle, "C_LoginEnd"), vendorEntry(handle, "C_Ext_SetUserInfo")};
}

std::shared_ptr<Module> ModuleRegistry::find(const std::string& path) {
  for (const auto& m : modules_) {
    if (m->path_ == path) return m;
  }
  return nullptr;
}

LoadResult ModuleRegistry::acquire(const std::string& realPath) {
  LoadResult result;
  std::lock_guard registryLock(mutex_);
  std::shared_ptr<Module> m = find(realPath);
  bool fresh = false;
  if (!m) {
    // RTLD_NOW resolves every symbol at load time, so missing dependencies fail here rather than
    // at a first call; RTLD_LOCAL keeps the module's symbols from serving later loads.
    void* handle = ::dlopen(realPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = ::dlerror();
      result.stage = LoadStage::LoadFailed;
      result.error = e != nullptr ? e : "dlopen failed";
      return result;
    }
    CK_FUNCTION_LIST* list = nullptr;
    const CK_RV rv = functionList(handle, &list);
    if (rv != CKR_OK) {
      ::dlclose(handle);
      result.stage = LoadStage::FunctionList;
      result.rv = rv;
      return result;
    }
    // Not added to modules_ until initialisation succeeds, so a failed load leaves no entry
    // behind.
    m = std::make_shared<Module>(realPath, handle, list, vendorEntries(handle));
    fresh = true;
  }

  std::lock_guard moduleLock(m->mutex_);
  if (m->users_ == 0) {
    // A module without C_Initialize is treated as not supported and fails the acquire.
    const CK_RV rv = m->functions_->C_Initialize != nullptr ? m->functions_->C_Initialize(nullptr)
                                                            : CKR_FUNCTION_NOT_SUPPORTED;
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      if (fresh) ::dlclose(m->handle_);
      // A module kept in the list has users, so users_ == 0 means fresh.
      result.stage = LoadStage::Initialize;
      result.rv = rv;
      return result;
    }
    // Initialised by someone else in this process: theirs to finalise.
    m->initialisedByUs_ = (rv == CKR_OK);
    // On success result.rv tells the caller whether the module was already initialised elsewhere.
    result.rv = rv;
  }
  ++m->users_;
  // A fresh module enters the list only after its first user is counted.
  if (fresh) modules_.push_back(m);
  result.stage = LoadStage::Ok;
  // The lease constructor is private and reachable only through friendship, so make_shared cannot
  // be used.
  result.lease = std::shared_ptr<ModuleLease>(new ModuleLease(m));
  return result;
}

CK_RV ModuleRegistry::release(const std::shared_ptr<Module>& m) {
  std::lock_guard registryLock(mutex_);
  std::lock_guard moduleLock(m->mutex_);
  // When other users remain, this only decrements the count and answers CKR_OK.
  if (--m->users_ > 0) return CKR_OK;
  CK_RV rv = CKR_OK;
  if (m->initialisedByUs_ && m->functions_->C_Finalize != nullptr) rv = m->functions_->C_Finalize(nullptr);
  m->initialisedByUs_ = false;
  ::dlclose(m->handle_);
  m->handle_ = nullptr;
  // Removed so that the next acquire dlopens the file again. The Module object lives on with a
  // null handle while leases still hold it.
  modules_.erase(std::remove(modules_.begin(), modules_.end(), m), modules_.end());
  return rv;
}

bool ModuleRegistry::isLast(const std::shared_ptr<Module>& m) {
  std::lock_guard registryLock(mutex_);
  // Reads users_ under the registry lock only, which is also held by every change to the count.
  return m->users_ == 1;
}

int ModuleRegistry::users(const std::string& realPath) {
  std::lock_guard registryLock(mutex_);
  const auto m = find(realPath);
  return m ? m->users_ : 0;
}

CK_RV ModuleLease::release() {
  // A second call, or the destructor's call after an explicit release, answers CKR_OK without
  // touching the registry.
  if (released_ || !module_) return CKR_OK;
  released_ = true;
  return ModuleRegistry::instance().release(module_);
}

bool ModuleLease::isLastUser() const {
  return !released_ && module_ && ModuleRegistry::instance().isLast(module_);
}

}  // namespace brix::p11
