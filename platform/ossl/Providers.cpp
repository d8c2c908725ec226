#include "platform/ossl/Providers.h"

#include <dlfcn.h>
#include <link.h>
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

// Whether this copy of the code (each program and library links it
// statically) lives in the program itself. A library's exit handlers also
// run when it is unloaded, long before the process ends, and the program
// may still need the providers then: once any was loaded, the default one
// no longer loads by itself.
bool inProgram() {
  Dl_info info{};
  void* own = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&unloadAtExit), &info, &own, RTLD_DL_LINKMAP) == 0) return false;
  void* program = dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) return false;
  link_map* programMap = nullptr;
  const bool found = dlinfo(program, RTLD_DI_LINKMAP, &programMap) == 0;
  dlclose(program);
  return found && own == programMap;
}

}  // namespace

bool init() noexcept {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // Kept until the program exits: other users in this process may hold
    // algorithms from them. A library's load is never given back.
    gDefault = OSSL_PROVIDER_load(nullptr, "default");
    gLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ok = gDefault != nullptr && gLegacy != nullptr;
    if (inProgram()) std::atexit(unloadAtExit);
  });
  return ok;
}

}  // namespace brix::ossl
