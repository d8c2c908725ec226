/*
 * Finds the library registered for a class, loads it once and asks its DllGetClassObject for the
 * class object; CoCreateInstance builds on that by asking for IClassFactory and creating one
 * instance. Loaded libraries sit in a path-keyed table shared by all threads under one lock, while
 * the initialisation count is per thread.
 */
#include "platform/ole/ComRuntime.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/registry/Registry.h"

namespace brix::ole {
namespace {

// Each thread has its own count, starting at zero.
thread_local int tInitCount = 0;

struct LoadedServer {
  void* handle = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  unsigned long uses = 0;
};

std::recursive_mutex gServerMutex;  // a library's load-time code may create classes itself
// Libraries are never closed: objects and class factories they handed out
// may live anywhere in the process.
std::map<std::string, LoadedServer> gServers;

// A missing key, an unreadable or empty default value, or a path not starting with '/' all count
// as an unregistered class, so relative paths are never handed to dlopen.
HRESULT classLibraryPath(REFCLSID clsid, std::string& path) {
  reg::RegKey key;
  const std::string sub = "CLSID\\" + formatGuid(clsid) + "\\InprocServer32";
  if (reg::RegOpenKeyEx(reg::HKEY_CLASSES_ROOT, sub, key.out()) != reg::ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  if (reg::RegGetString(key.get(), "", &path) != reg::ERROR_SUCCESS || path.empty() ||
      path.front() != '/') {
    return REGDB_E_CLASSNOTREG;
  }
  return S_OK;
}

// A path already in the table is answered from it; otherwise a missing file gives CO_E_DLLNOTFOUND
// and any other failure CO_E_ERRORINDLL. The lock is held across dlopen, and being recursive it
// lets the library's load-time code create classes on the same thread.
HRESULT loadServer(const std::string& path, DllGetClassObjectFn& fn) {
  std::lock_guard<std::recursive_mutex> lock(gServerMutex);
  if (auto it = gServers.find(path); it != gServers.end()) {
    ++it->second.uses;
    fn = it->second.getClassObject;
    return S_OK;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? CO_E_DLLNOTFOUND : CO_E_ERRORINDLL;
  }
  if (!S_ISREG(st.st_mode)) return CO_E_ERRORINDLL;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_ERRORINDLL;
  void* sym = ::dlsym(handle, "DllGetClassObject");
  if (sym == nullptr) {
    ::dlclose(handle);  // nothing of it was handed out
    return CO_E_ERRORINDLL;
  }
  fn = reinterpret_cast<DllGetClassObjectFn>(sym);
  gServers.emplace(path, LoadedServer{handle, fn, 1});
  return S_OK;
}

}  // namespace

// The call that takes the count from zero to one answers S_OK, each later one S_FALSE.
HRESULT CoInitialize(void* /*reserved*/) { return tInitCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (tInitCount > 0) --tInitCount;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD /*dwClsContext*/, void* /*pServerInfo*/,
                         REFIID riid, void** ppv) {
  // Clearing *ppv first leaves it null on every failure return below.
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  std::string path;
  HRESULT hr = classLibraryPath(rclsid, path);
  if (FAILED(hr)) return hr;
  DllGetClassObjectFn fn = nullptr;
  hr = loadServer(path, fn);
  if (FAILED(hr)) return hr;
  hr = fn(rclsid, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // A success with no factory is treated as an error rather than dereferenced.
  if (factory == nullptr) return E_UNEXPECTED;
  hr = factory->CreateInstance(nullptr, riid, ppv);
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT OleRun(IUnknown* pUnknown) {
  if (pUnknown == nullptr) return E_INVALIDARG;
  IRunnableObject* runnable = nullptr;
  // An object refusing IRunnableObject counts as already running, so the failure becomes S_OK.
  if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))) ||
      runnable == nullptr) {
    return S_OK;
  }
  const HRESULT hr = runnable->Run(nullptr);
  runnable->Release();
  return hr;
}

}  // namespace brix::ole
