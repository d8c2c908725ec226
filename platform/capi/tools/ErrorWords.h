#pragma once
// The words for an error code of the CryptoAPI stand-in, as brix-capi says
// it: "not found (error 0x00000002)"; a code without words keeps only its
// number.
#include <string>

#include "platform/capi/CapiTypes.h"

namespace brix::capi {

std::string errorWords(DWORD error);

}  // namespace brix::capi
