// BrixZQGPKICryptATLLMQAdapter: the adapter core against the GPKI component.
#include "adapters/AdapterProject.h"
#include "adapters/GPKIInterface.h"

namespace brix::adapter {
namespace {

// The generator is expanded inside the anonymous namespace, so this library's wrappers,
// kComponentHandlers and callRow stay local and cannot clash with the other adapter's identical
// names.
#define BRIX_GEN_ROWS "adapters/GPKIMethods.def"
#define BRIX_GEN_INTERFACE IBrixZQGPKICryptLMQ
#define BRIX_GEN_TABLE kGpkiMethods
#define BRIX_GEN_IID IID_IBrixZQGPKICryptLMQ
#include "adapters/GenerateAdapterFunctions.h"
#undef BRIX_GEN_ROWS
#undef BRIX_GEN_INTERFACE
#undef BRIX_GEN_TABLE
#undef BRIX_GEN_IID

const AdapterComponent kGpkiAdapter{
    "BrixZQGPKICryptATLLMQAdapter",
    component::CLSID_BrixZQGPKICryptLMQ,
    component::IID_IBrixZQGPKICryptLMQ,
    "1,0,19,1022",
    component::kGpkiMethods,
    static_cast<int>(component::kGpkiMethodCount),
    kComponentHandlers,
    callRow,
};

}  // namespace

// This is the library's only link to the core, which takes the name, ids, version, row table and
// handlers from this one constant.
const AdapterComponent& adapterComponent() { return kGpkiAdapter; }

}  // namespace brix::adapter
