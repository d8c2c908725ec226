#pragma once
// The provider list file: per provider a PIN (kept as a salted PBKDF2 hash,
// never the PIN itself), the tries left, the tries allowed and whether the
// provider's own PIN prompt is "cancelled". Written by brix-capi, read and
// updated (tries) by the CSP. One line per provider in
//   <capi folder of the user>/csp/providers
// "<escaped name>\t<salt hex>:<hash hex>\t<tries>\t<max tries>\t<cancel 0|1>".
// Every change is a read-modify-write of the whole file under one lock
// between processes (the lock file "providers.lock" beside it), so
// concurrent writers keep each other's lines.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capi/CapiTypes.h"

namespace brix::capi {

struct ProviderSettings {
  std::string pinHash;  // empty: no PIN
  int tries = 0;
  int maxTries = 0;
  bool cancel = false;
};

std::string providerListPath();
// The provider's settings (nullopt: no line). 0, or why the list could not
// be read: only a missing list is one without providers.
DWORD readProviderSettings(std::string_view provider, std::optional<ProviderSettings>& settings);
DWORD writeProviderSettings(std::string_view provider, const ProviderSettings& settings);
// Reads the provider's settings afresh under the lock and lets `change` edit
// them (nullopt: no line yet); its answer says whether to store the result,
// which is done before the lock is given back. 0, or why it was not stored;
// a list that cannot be read is not written, and `change` is not asked.
DWORD updateProviderSettings(std::string_view provider,
                             const std::function<bool(std::optional<ProviderSettings>&)>& change);
// A salted hash of a PIN for the list file.
std::string hashPin(std::string_view pin);
bool pinMatches(const std::string& stored, std::string_view pin);

}  // namespace brix::capi
