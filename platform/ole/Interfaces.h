#pragma once
// The base interfaces of every object. They are pure virtual structs with no
// data, no destructor, single inheritance and no overloads, so that under the
// g++ ABI the n-th declared method is vtable slot n: IUnknown 0-2, IDispatch
// 3-6, an object's own methods from 7. A virtual destructor would add two
// slots and shift every method after it.
#include "platform/ole/OleTypes.h"

namespace brix::ole {

struct VARIANT;
struct EXCEPINFO;  // never filled: no object here raises dispatch exceptions
struct ITypeInfo;  // no type libraries: GetTypeInfo answers E_NOTIMPL

struct DISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, OLECHAR** rgszNames, UINT cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                         UINT* puArgErr) = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(INT fLock) = 0;
};

// Asked for by OleRun; objects without it count as running.
struct IRunnableObject : IUnknown {
  virtual HRESULT GetRunningClass(CLSID* lpClsid) = 0;
  virtual HRESULT Run(void* pbc) = 0;
  virtual INT IsRunning() = 0;
  virtual HRESULT LockRunning(INT fLock, INT fLastUnlockCloses) = 0;
  virtual HRESULT SetContainedObject(INT fContained) = 0;
};

}  // namespace brix::ole
