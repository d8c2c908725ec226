// BrixZQGPKICryptATLLMQ.so: the in-process server of the GPKI component.
#include <iterator>

#include "gpki_component/GpkiObject.h"
#include "platform/ole/ServerRegistration.h"
#include "platform/ui/ModuleVersion.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "token/ZQDetect.h"

#define BRIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace brix::ole;

constexpr const char* kFileVersion = "1.0.19.1022";

ServerModule gModule;

const ServerClass kClasses[] = {
    {brix::component::CLSID_BrixZQGPKICryptLMQ, makeClassFactory<brix::gpki::GpkiObject>},
};

const ClassRegistration kRegistrations[] = {brix::component::kGpkiRegistration};

const void* moduleHandle() {
  return brix::ui::moduleContaining(reinterpret_cast<const void*>(&moduleHandle));
}

// What attaching the library does: its version text and its dialog
// resources become known.
__attribute__((constructor)) void attach() {
  brix::ui::setModuleVersion(moduleHandle(), kFileVersion);
  ZQCrypto_SetInstance(&brix::support::dialogResources());
}
__attribute__((destructor)) void detach() { brix::ui::setModuleVersion(moduleHandle(), ""); }

}  // namespace

BRIX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return getClassObject(gModule, kClasses, std::size(kClasses), rclsid, riid, ppv);
}

BRIX_EXPORT HRESULT DllCanUnloadNow() { return gModule.canUnloadNow(); }

BRIX_EXPORT HRESULT DllRegisterServer() {
  return registerServer(reinterpret_cast<const void*>(&DllRegisterServer), kRegistrations,
                        std::size(kRegistrations));
}

BRIX_EXPORT HRESULT DllUnregisterServer() {
  return unregisterServer(kRegistrations, std::size(kRegistrations));
}
