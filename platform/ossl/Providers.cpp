#include "platform/ossl/Providers.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

namespace brix::ossl {
namespace {

OSSL_PROVIDER* gDefault = nullptr;
OSSL_PROVIDER* gLegacy = nullptr;

// Runs at exit before OPENSSL_cleanup (registered after it). The legacy
// provider's own library context, made when it starts, is freed only by its
// teardown, which the cleanup does not reach while our load holds it.
void unloadAtExit() {
  if (gLegacy != nullptr) OSSL_PROVIDER_unload(gLegacy);
  if (gDefault != nullptr) OSSL_PROVIDER_unload(gDefault);
  gLegacy = gDefault = nullptr;
}

}  // namespace

bool init() noexcept {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // Kept until exit: other users in this process may hold algorithms
    // from them.
    gDefault = OSSL_PROVIDER_load(nullptr, "default");
    gLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ok = gDefault != nullptr && gLegacy != nullptr;
    std::atexit(unloadAtExit);
  });
  return ok;
}

}  // namespace brix::ossl
