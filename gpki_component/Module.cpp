// BrixZQGPKICryptATLLMQ.so: the in-process server of the GPKI component.
#include <iterator>

#include "gpki_component/GpkiObject.h"
#include "platform/ole/ServerExports.h"
#include "platform/ui/ModuleVersion.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "token/ZQDetect.h"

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

BRIX_SERVER_EXPORTS(gModule, kClasses, kRegistrations)
