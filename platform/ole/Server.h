#pragma once
// The server side of the component object layer, for in-process component
// libraries: counts for DllCanUnloadNow, an IUnknown/IDispatch base for a
// class with one dual interface, a class factory, DllGetClassObject over a
// table of classes, and self-registration (ServerRegistration.h).
//
// Every component library keeps its own ServerModule (these templates are
// compiled into it). Attach work that DllMain did runs as
// __attribute__((constructor)) code; it cannot fail a load, so failures
// surface at the first DllGetClassObject.
#include <atomic>
#include <cstddef>
#include <new>

#include "platform/ole/ComRuntime.h"
#include "platform/ole/Interfaces.h"
#include "platform/ole/OleTypes.h"

namespace brix::ole {

// Live objects (class factories included) and LockServer locks of one library.
class ServerModule {
 public:
  void objectCreated() noexcept { objects_.fetch_add(1, std::memory_order_relaxed); }
  void objectDestroyed() noexcept { objects_.fetch_sub(1, std::memory_order_acq_rel); }
  void lock(bool on) noexcept {
    if (on) {
      locks_.fetch_add(1, std::memory_order_relaxed);
    } else if (locks_.load(std::memory_order_acquire) > 0) {
      locks_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  LONG objects() const noexcept { return objects_.load(std::memory_order_acquire); }
  LONG locks() const noexcept { return locks_.load(std::memory_order_acquire); }
  // The DllCanUnloadNow answer.
  HRESULT canUnloadNow() const noexcept { return objects() == 0 && locks() == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<LONG> objects_{0};
  std::atomic<LONG> locks_{0};
};

// IUnknown and IDispatch for a class `Derived` (declared final) that
// implements one dual interface `Interface`. No type library: the object
// reports no type information and does not serve late-bound calls.
template <class Derived, class Interface>
class DispatchObject : public Interface {
 public:
  DispatchObject(ServerModule& module, const IID& iid) noexcept : module_(module), iid_(iid) {
    module_.objectCreated();
  }
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid_) {
      *ppv = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo != nullptr) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 protected:
  ~DispatchObject() { module_.objectDestroyed(); }
  ServerModule& module() noexcept { return module_; }

 private:
  ServerModule& module_;
  const IID iid_;
  std::atomic<ULONG> refs_{0};
};

// Creates objects of T, constructed as T(ServerModule&).
template <class T>
class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(ServerModule& module) noexcept : module_(module) {
    module_.objectCreated();
  }
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    T* object = new (std::nothrow) T(module_);
    if (object == nullptr) return E_OUTOFMEMORY;
    object->AddRef();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();  // deletes it when the interface was refused
    return hr;
  }
  HRESULT LockServer(INT fLock) override {
    module_.lock(fLock != 0);
    return S_OK;
  }

 private:
  ~ClassFactory() { module_.objectDestroyed(); }
  ServerModule& module_;
  std::atomic<ULONG> refs_{0};
};

// One creatable class of a library.
struct ServerClass {
  CLSID clsid;
  IClassFactory* (*makeFactory)(ServerModule& module);
};

template <class T>
IClassFactory* makeClassFactory(ServerModule& module) {
  return new (std::nothrow) ClassFactory<T>(module);
}

// The body of DllGetClassObject: a new class factory of the class asked for,
// or CLASS_E_CLASSNOTAVAILABLE.
inline HRESULT getClassObject(ServerModule& module, const ServerClass* classes, std::size_t count,
                              REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (classes[i].clsid != rclsid) continue;
    IClassFactory* factory = classes[i].makeFactory(module);
    if (factory == nullptr) return E_OUTOFMEMORY;
    factory->AddRef();
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace brix::ole
