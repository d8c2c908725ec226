// BrixWebATMLMQ.so: the in-process server of the WebATM component.
#include <iterator>

#include "platform/ole/ServerExports.h"
#include "platform/ui/ModuleVersion.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"
#include "token/ZQDetect.h"
#include "webatm_component/ReplugPrompt.h"
#include "webatm_component/WebAtmObject.h"
#include "webatm_component/WebAtmResources.h"

namespace {

using namespace brix::ole;

constexpr const char* kFileVersion = "1.0.20.120";

ServerModule gModule;

const ServerClass kClasses[] = {
    {brix::component::CLSID_BrixWebATMATL, makeClassFactory<brix::webatm::WebAtmObject>},
};

const ClassRegistration kRegistrations[] = {brix::component::kWebAtmRegistration};

const void* moduleHandle() {
  return brix::ui::moduleContaining(reinterpret_cast<const void*>(&moduleHandle));
}

// What attaching the library does: its version text, its dialog resources
// and its logger settings.
__attribute__((constructor)) void attach() {
  brix::ui::setModuleVersion(moduleHandle(), kFileVersion);
  ZQCrypto_SetInstance(&brix::webatm::webAtmResources());
  brix::webatm::installReplugPrompt();
  ZQLogInit("BrixWebATM", "BrixWebATM.ini");
}
__attribute__((destructor)) void detach() { brix::ui::setModuleVersion(moduleHandle(), ""); }

}  // namespace

BRIX_SERVER_EXPORTS(gModule, kClasses, kRegistrations)
