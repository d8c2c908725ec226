#pragma once
// The GPKI component's dual interface IBrixZQGPKICryptLMQ (72 methods,
// slots 7-78) and its class, generated from GPKIMethods.def.
#include "adapters/ComponentMethods.h"
#include "platform/ole/Bstr.h"
#include "platform/ole/Interfaces.h"
#include "platform/ole/ServerRegistration.h"
#include "platform/ole/Variant.h"

namespace brix::component {

// Coclass BrixZQGPKICryptLMQ of the library BrixZQGPKICryptATLLMQ.
inline constexpr ole::CLSID CLSID_BrixZQGPKICryptLMQ =
    ole::guid("{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}");
inline constexpr ole::IID IID_IBrixZQGPKICryptLMQ =
    ole::guid("{74EEE140-9766-B008-F423-47CB182F5E5F}");

// How an in-process server of this class registers itself.
inline constexpr ole::ClassRegistration kGpkiRegistration = {
    CLSID_BrixZQGPKICryptLMQ, "BrixZQGPKICryptLMQ Class", "BrixZQGPKICryptATLLMQ.BrixZQGPKICryptLM.1",
    "BrixZQGPKICryptATLLMQ.BrixZQGPKICryptLMQ", "Apartment", "{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}",
    "BrixZQGPKICryptATLLMQ", "BrixZQGPKICryptATLLMQ.DLL", "{96CE7BD6-457E-239E-3328-F6AE458C97B0}", "1.0", true,
    "131473", 102};

#define BRIX_GEN_ROWS "adapters/GPKIMethods.def"
#define BRIX_GEN_INTERFACE IBrixZQGPKICryptLMQ
#define BRIX_GEN_PARAMS gpki_params
#define BRIX_GEN_TABLE kGpkiMethods
#include "adapters/GenerateComponentInterface.h"
#undef BRIX_GEN_ROWS
#undef BRIX_GEN_INTERFACE
#undef BRIX_GEN_PARAMS
#undef BRIX_GEN_TABLE

inline constexpr std::size_t kGpkiMethodCount = sizeof(kGpkiMethods) / sizeof(Method);
static_assert(kGpkiMethodCount == 72);

}  // namespace brix::component
