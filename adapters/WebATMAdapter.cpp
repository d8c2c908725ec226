// BrixZQWebATMLMQAdapter: the adapter core against the WebATM component.
#include "adapters/AdapterProject.h"
#include "adapters/WebATMInterface.h"

namespace brix::adapter {
namespace {

// Expanded inside the anonymous namespace, so this library's wrappers, kComponentHandlers and
// callRow stay local and cannot clash with the GPKI adapter's identical names.
#define BRIX_GEN_ROWS "adapters/WebATMMethods.def"
#define BRIX_GEN_INTERFACE IBrixWebATMATL
#define BRIX_GEN_TABLE kWebAtmMethods
#define BRIX_GEN_IID IID_IBrixWebATMATL
#include "adapters/GenerateAdapterFunctions.h"
#undef BRIX_GEN_ROWS
#undef BRIX_GEN_INTERFACE
#undef BRIX_GEN_TABLE
#undef BRIX_GEN_IID

const AdapterComponent kWebAtmAdapter{
    "BrixZQWebATMLMQAdapter",
    component::CLSID_BrixWebATMATL,
    component::IID_IBrixWebATMATL,
    "1,0,20,120",
    component::kWebAtmMethods,
    static_cast<int>(component::kWebAtmMethodCount),
    kComponentHandlers,
    callRow,
};

}  // namespace

// The core reads the name, ids, version, row table, handlers and row call only through this
// constant.
const AdapterComponent& adapterComponent() { return kWebAtmAdapter; }

}  // namespace brix::adapter
