#pragma once
// The WebATM component's dual interface IBrixWebATMATL (27 methods, slots
// 7-33) and its class, generated from WebATMMethods.def.
#include "adapters/ComponentMethods.h"
#include "platform/ole/Bstr.h"
#include "platform/ole/Interfaces.h"
#include "platform/ole/ServerRegistration.h"
#include "platform/ole/Variant.h"

namespace brix::component {

// Coclass BrixWebATMATL of the library BrixWebATMLMQ.
inline constexpr ole::CLSID CLSID_BrixWebATMATL =
    ole::guid("{E487CFB3-5A90-8723-0514-D439A25BBECD}");
inline constexpr ole::IID IID_IBrixWebATMATL =
    ole::guid("{6E44192A-7B51-07FF-0B98-EDA9690F4994}");

// How an in-process server of this class registers itself.
inline constexpr ole::ClassRegistration kWebAtmRegistration = {
    CLSID_BrixWebATMATL, "BrixWebATMATL Class", "BrixWebATM.BrixWebATMATL.1", "BrixWebATM.BrixWebATMATL",
    "Apartment", "{E487CFB3-5A90-8723-0514-D439A25BBECD}", "BrixWebATM", "BrixWebATM.DLL", nullptr, "1.0", true,
    "131473", 102};

#define BRIX_GEN_ROWS "adapters/WebATMMethods.def"
#define BRIX_GEN_INTERFACE IBrixWebATMATL
#define BRIX_GEN_PARAMS webatm_params
#define BRIX_GEN_TABLE kWebAtmMethods
#include "adapters/GenerateComponentInterface.h"
#undef BRIX_GEN_ROWS
#undef BRIX_GEN_INTERFACE
#undef BRIX_GEN_PARAMS
#undef BRIX_GEN_TABLE

inline constexpr std::size_t kWebAtmMethodCount = sizeof(kWebAtmMethods) / sizeof(Method);
static_assert(kWebAtmMethodCount == 27);

}  // namespace brix::component
