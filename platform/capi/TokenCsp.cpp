#include "platform/capi/CspInternal.h"

namespace brix::capi::detail {
Provider* findTokenProvider(const char*) { return nullptr; }
}  // namespace brix::capi::detail
