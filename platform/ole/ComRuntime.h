#pragma once
// The client side of the component object layer: per-thread initialisation,
// creation of registered in-process classes and OleRun.
//
// A class is found in the machine hive only: the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names the library by
// absolute path. The library is loaded
// with dlopen(RTLD_NOW | RTLD_LOCAL) once per path and stays loaded for the
// life of the process, so no object can outlive its code.
#include "platform/core/Export.h"
#include "platform/ole/Interfaces.h"
#include "platform/ole/OleTypes.h"

namespace brix::ole {

// The four exports of an in-process server library.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();

// A per-thread count: S_OK the first time on a thread, S_FALSE after that.
// No threading model is enforced; objects may be called from any thread.
BRIX_API HRESULT CoInitialize(void* reserved);
BRIX_API void CoUninitialize();

// REGDB_E_CLASSNOTREG: no registration in the machine hive, or one whose
//                      InprocServer32 is missing, empty or not absolute;
// CO_E_DLLNOTFOUND:    the library file does not exist;
// CO_E_ERRORINDLL:     not a loadable library, or no DllGetClassObject;
// otherwise what DllGetClassObject answers. Every class context is served
// in-process.
BRIX_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pServerInfo,
                                  REFIID riid, void** ppv);
// CoGetClassObject for IClassFactory, then CreateInstance. Aggregation is
// not supported (CLASS_E_NOAGGREGATION).
BRIX_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext,
                                  REFIID riid, void** ppv);
// Runs an object that speaks IRunnableObject; any other object is running.
BRIX_API HRESULT OleRun(IUnknown* pUnknown);

}  // namespace brix::ole
