#include "platform/capi/CspInternal.h"

namespace brix::capi::detail {
Provider* findTokenProvider(const char*) { return nullptr; }
std::vector<TokenCertificate> tokenCertificates() { return {}; }
}  // namespace brix::capi::detail
