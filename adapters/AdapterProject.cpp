#include "adapters/AdapterProject.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "adapters/AdapterResult.h"
#include "platform/core/AsciiCase.h"
#include "platform/ole/ComRuntime.h"
#include "runtime/Tool.h"

namespace brix::adapter {

using namespace brix::ole;

namespace {

constexpr char kSource[] = "AdapterProject";

// Adapter-wide state; each loaded copy of the library has its own.
bool g_initialised = false;
IDispatch* g_component = nullptr;
AdapterMap* g_map = nullptr;
AdapterMapEntry* g_indexTable = nullptr;  // the component functions in registration order
int g_indexCount = 0;

void releaseComponent() {
  if (g_component != nullptr) {
    IDispatch* object = g_component;
    g_component = nullptr;
    object->Release();
  }
}

void freeTables() {
  freeAdapterMap(g_map);
  g_map = nullptr;
  std::free(g_indexTable);
  g_indexTable = nullptr;
}

// The library's clean-up when the host unloads it: the component is
// released and what is still held is freed. An unload function rather than
// a static object's destructor, which would register an exit handler that
// the process keeps after the copy is gone.
__attribute__((destructor)) void unloadCleanup() {
  releaseComponent();
  freeTables();
  freeAdapterResultText();
}

void logBuildTime() {
  rt::logNormal("Adatper compile date: ", __DATE__);
  rt::logNormal("Adatper compile time: ", __TIME__);
}

// ---- system functions -------------------------------------------------------

// The host is done with this copy of the library and unloads it next: the
// component object goes now, so that its work at its end (its token's
// logout) is done before the unload, never from the library's fini under
// the loader's lock, where it would wait for the token while a token step
// waits for that lock to load a module.
void Lumacrest_Release(const rt::JsonMap*) {
  releaseComponent();
  freeTables();
  freeAdapterResultText();
  rt::logNormal("LumacrestRelease", "");
}

void Lumacrest_Unlock(const rt::JsonMap*) { setAdapterResultText("0"); }

void Lumacrest_GetVersion(const rt::JsonMap*) {
  setAdapterResultText(adapterComponent().version);
}

// ---- initialisation -----------------------------------------------------------

bool createComponent(const AdapterComponent& c) {
  releaseComponent();
  IUnknown* unknown = nullptr;
  HRESULT hr = CoCreateInstance(c.clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown));
  if (SUCCEEDED(hr) && unknown != nullptr) {
    hr = OleRun(unknown);
    void* object = nullptr;
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(c.iid, &object);
    if (SUCCEEDED(hr)) g_component = static_cast<IDispatch*>(object);
    unknown->Release();
  }
  return g_component != nullptr;
}

bool initAdapter() {
  if (g_initialised) return true;
  const AdapterComponent& c = adapterComponent();
  rt::setLog(c.name);
  rt::logNormal("Init adapter: ", c.name);
  logBuildTime();
  CoInitialize(nullptr);
  if (!createComponent(c)) {
    rt::logError("Component init error!", "");
    setAdapterResultText(kComponentNotCreated);
    return false;
  }

  freeTables();  // left by an earlier, unfinished initialisation
  g_map = createAdapterMap();
  if (g_map == nullptr) {
    rt::logAllocationFailure(kSource, __LINE__);
    return true;
  }
  for (int i = 0; i < c.methodCount; ++i) addAdapterFunction(g_map, c.methods[i].name, c.handlers[i]);
  g_indexTable = static_cast<AdapterMapEntry*>(
      std::calloc(static_cast<std::size_t>(c.methodCount), sizeof(AdapterMapEntry)));
  if (g_indexTable == nullptr) {
    // Served by name only this time (sorted, so that the search finds them).
    rt::logAllocationFailure(kSource, __LINE__);
    sortAdapterMap(g_map);
    return true;
  }
  std::memcpy(g_indexTable, g_map->entries,
              static_cast<std::size_t>(c.methodCount) * sizeof(AdapterMapEntry));
  g_indexCount = c.methodCount;
  addAdapterFunction(g_map, "Lumacrest_GetVersion", Lumacrest_GetVersion);
  addAdapterFunction(g_map, "Lumacrest_Release", Lumacrest_Release);
  addAdapterFunction(g_map, "Lumacrest_Unlock", Lumacrest_Unlock);
  sortAdapterMap(g_map);

  rt::logNormal("Success enable:", "");
  rt::logNormalNumber("\tComponent api: ", g_indexCount);
  rt::logNormalNumber("\tSystem api: ", g_map->count - g_indexCount);
  g_initialised = true;
  return true;
}

// ---- dispatch -------------------------------------------------------------------

void callAdapterFunction(const rt::JsonMap* map, const char* functionName) {
  if (map == nullptr || functionName == nullptr) {
    rt::logNullParameter(map == nullptr ? "JsonMap" : "FunctionName", kSource, __LINE__);
    return;
  }
  const int index = rt::getJsonMapInt(map, "LumacrestFunctionIndex");
  rt::logNormalNumber("FunctionIndex: ", index);
  switch (index) {
    case kReleaseIndex:
      Lumacrest_Release(map);
      return;
    case kUnlockIndex:
      Lumacrest_Unlock(map);
      return;
    case kVersionIndex:
      Lumacrest_GetVersion(map);
      return;
    default:
      break;
  }
  if (index < kReleaseIndex || index >= g_indexCount) {
    rt::logWarning("FunctionIndex: ", "Out of range");
  } else if (g_indexTable != nullptr) {
    const AdapterMapEntry& entry = g_indexTable[index];
    if (asciiCaseEqual(entry.name, functionName)) {
      entry.handler(map);
      return;
    }
    rt::logWarning("LumacrestFunctionIndex is not match with adapter", "");
    rt::logWarning("FunctionName from web: ", functionName);
    rt::logWarning("FunctionName in adapter: ", entry.name);
  }
  rt::logWarning("FunctionIndex mode: ", "Fail");
  rt::logNormal("Function search name mode: ", functionName);
  // After a release the map is gone: every function is then unknown.
  const AdapterFunction handler = g_map != nullptr ? findAdapterFunction(g_map, functionName)
                                                   : nullptr;
  if (handler != nullptr) {
    handler(map);
  } else {
    rt::logWarning("Function name does not match: ", functionName);
    setAdapterResultText(kNoFunction);
  }
}

void startExport(const char* into) {
  rt::logNormal(into, adapterComponent().name);
  logBuildTime();
  freeAdapterResultText();
}

}  // namespace

IDispatch* componentObject() { return g_component; }

}  // namespace brix::adapter

using namespace brix;
using namespace brix::adapter;

static_assert(std::is_same_v<decltype(&callJsonMapMethod), CallJsonMapMethodFn>);
static_assert(std::is_same_v<decltype(&callMethod), CallMethodFn>);

extern "C" const char* callJsonMapMethod(const rt::JsonMap* map, const char* functionName) {
  try {
    startExport("Into json map adapter: ");
    if (map == nullptr || functionName == nullptr) {
      rt::logNullParameter(map == nullptr ? "JsonMap" : "FunctionName", "AdapterProject",
                           __LINE__);
    } else if (initAdapter()) {
      callAdapterFunction(map, functionName);
    }
  } catch (...) {
    answerCaughtException("callJsonMapMethod", __LINE__);
  }
  return finishAdapterResultText();
}

extern "C" const char* callMethod(const char* request) {
  try {
    startExport("Into adapter: ");
    if (request == nullptr) {
      rt::logNullParameter("JSONObj", "AdapterProject", __LINE__);
      return finishAdapterResultText();
    }
    const rt::JsonMapPtr map(rt::parseJsonMap(request));
    if (map == nullptr) {
      rt::logAllocationFailure("AdapterProject", __LINE__);
      return finishAdapterResultText();
    }
    rt::displayJsonMapParameter(map.get());
    const rt::Text functionName = rt::getJsonMapValue(map.get(), "FunctionName");
    if (functionName == nullptr) {
      rt::logWarning("Function name is null", "");
      setAdapterResultText(kNoFunction);
    } else if (initAdapter()) {
      callAdapterFunction(map.get(), functionName.get());
    }
  } catch (...) {
    answerCaughtException("callMethod", __LINE__);
  }
  return finishAdapterResultText();
}
