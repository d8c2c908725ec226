#include "platform/psl/RegistrableDomain.h"

#include <libpsl.h>

namespace brix::psl {
namespace {

// psl_latest() picks the newer of the packaged list and the built-in one;
// the built-in list alone when the packaged file is missing or unreadable.
// The list is only read after loading, so one context serves every thread.
const psl_ctx_t* list() {
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

}  // namespace

std::optional<std::string> registrableDomain(std::string_view host) {
  const psl_ctx_t* ctx = list();
  if (ctx == nullptr || host.empty()) return std::nullopt;
  const std::string name(host);
  // A pointer into `name` (its tail), or NULL for a public suffix.
  const char* domain = psl_registrable_domain(ctx, name.c_str());
  if (domain == nullptr) return std::nullopt;
  return std::string(domain);
}

}  // namespace brix::psl
