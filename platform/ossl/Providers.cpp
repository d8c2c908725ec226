#include "platform/ossl/Providers.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

namespace brix::ossl {

bool init() noexcept {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // The library keeps loaded providers until process exit; we never unload
    // them, since other users in this process may hold algorithms from them.
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ok = def != nullptr && legacy != nullptr;
  });
  return ok;
}

}  // namespace brix::ossl
