// Contexts: CryptAcquireContext and the provider parameters.
#include <cstring>

#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/core/Random.h"
#include "platform/core/Utf16.h"

namespace brix::capi {

using namespace detail;

namespace {
// Any flag bit outside this set is refused with NTE_BAD_FLAGS before the provider is looked up;
// CRYPT_NEWKEYSET and CRYPT_DELETEKEYSET together pass this check, and deletion then wins because
// it is tested first.
constexpr DWORD kKnownFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                              CRYPT_MACHINE_KEYSET | CRYPT_SILENT | CRYPT_BRIX_MEMORY_KEYSET;
// Longest container name kept; longer names are refused, not cut.
constexpr std::size_t kMaxContainerName = 260;
}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider,
                          DWORD provType, DWORD flags) {
  // Held for the whole call, so provider lookup, container opening and handle registration run as
  // one step against other threads.
  std::lock_guard lock(stateMutex());
  if (prov == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *prov = 0;
  // *prov is already 0 here, so every failure from this point leaves the caller a zero handle.
  if ((flags & ~kKnownFlags) != 0) return fail(NTE_BAD_FLAGS);
  Provider* p = findProvider(provider, provType);
  if (p == nullptr) return fail(NTE_KEYSET_NOT_DEF);
  // provType 0 accepts whatever type the found provider has; any other value must equal it.
  if (provType != 0 && p->type() != provType) return fail(NTE_PROV_TYPE_NO_MATCH);
  const bool machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
  // Compared with the whole mask, so every bit of CRYPT_VERIFYCONTEXT must be set.
  const bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;

  // A verify context gets no container: the keyset flags are ignored here, a non-empty name is
  // refused, and a later PP_CONTAINER or signing with it fails NTE_BAD_KEYSET.
  if (verify) {
    if (container != nullptr && *container != '\0') return fail(NTE_BAD_FLAGS);
    auto* ctx = new ProvCtx;
    ctx->provider = p;
    ctx->machine = machine;
    *prov = registerProv(ctx);
    return 1;
  }
  // No name: the default container, named after the user.
  std::string name = container != nullptr && *container != '\0' ? container : "default";
  // Measured in UTF-8 bytes, so through the W form a name of 200 two-byte characters counts 400
  // and is refused.
  if (name.size() > kMaxContainerName) return fail(NTE_BAD_KEYSET_PARAM);
  // Deletion makes no context: *prov stays 0 and the provider's status becomes the last error.
  if ((flags & CRYPT_DELETEKEYSET) != 0) {
    DWORD rc = p->remove(name, machine);
    return rc == 0 ? 1 : fail(rc);
  }
  std::shared_ptr<Container> c;
  DWORD rc = p->open(name, machine, (flags & CRYPT_NEWKEYSET) != 0,
                     (flags & CRYPT_BRIX_MEMORY_KEYSET) != 0, c);
  if (rc != 0) return fail(rc);
  auto* ctx = new ProvCtx;
  ctx->provider = p;
  ctx->container = std::move(c);
  ctx->machine = machine;
  *prov = registerProv(ctx);
  return 1;
}

BOOL CryptAcquireContextW(HCRYPTPROV* prov, const char16_t* container, const char16_t* provider,
                          DWORD provType, DWORD flags) {
  // Null stays null rather than becoming an empty string, so the A form still sees no provider or
  // no container; the lock is taken inside the A form.
  std::string c = container != nullptr ? utf16ToUtf8(container) : std::string();
  std::string p = provider != nullptr ? utf16ToUtf8(provider) : std::string();
  return CryptAcquireContextA(prov, container != nullptr ? c.c_str() : nullptr,
                              provider != nullptr ? p.c_str() : nullptr, provType, flags);
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  std::lock_guard lock(stateMutex());
  ProvCtx* ctx = provFromHandle(prov);
  if (ctx == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  // Drops one reference; the context is freed only when no hash created from it still holds one.
  releaseProvRef(ctx);
  return 1;
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, unsigned char* data, DWORD* length,
                       DWORD flags) {
  std::lock_guard lock(stateMutex());
  ProvCtx* ctx = provFromHandle(prov);
  if (ctx == nullptr) return fail(ERROR_INVALID_HANDLE);
  // Copies the terminating zero too, so "default" needs 8 bytes.
  auto text = [&](const std::string& s) {
    return copyOut(reinterpret_cast<const unsigned char*>(s.c_str()), s.size() + 1, data, length);
  };
  switch (param) {
    case PP_NAME:
      return text(ctx->provider->name());
    case PP_CONTAINER:
      if (!ctx->container) return fail(NTE_BAD_KEYSET);
      return text(ctx->container->name());
    case PP_PROVTYPE: {
      DWORD t = ctx->provider->type();
      return copyOut(reinterpret_cast<const unsigned char*>(&t), sizeof t, data, length);
    }
    case PP_BRIX_PIN_STATE: {
      DWORD bits = 0;
      if (const DWORD rc = ctx->provider->pinState(*ctx, bits); rc != 0) return fail(rc);
      return copyOut(reinterpret_cast<const unsigned char*>(&bits), sizeof bits, data, length);
    }
    case PP_ENUMCONTAINERS: {
      // The list is read on CRYPT_FIRST, or on a first call with nothing read yet; e.g. with
      // containers a and b, calls return a, b, then ERROR_NO_MORE_ITEMS until CRYPT_FIRST reads
      // the list again.
      if ((flags & CRYPT_FIRST) != 0 || ctx->enumList.empty()) {
        if ((flags & CRYPT_FIRST) != 0 || ctx->enumPos == 0) {
          ctx->enumList = ctx->provider->list(ctx->machine);
          ctx->enumPos = 0;
        }
      }
      if (ctx->enumPos >= ctx->enumList.size()) return fail(ERROR_NO_MORE_ITEMS);
      const std::string& name = ctx->enumList[ctx->enumPos];
      if (!text(name)) return 0;
      // A size query or a too-small buffer leaves the position, so the caller can fetch the same
      // name after sizing it.
      if (data != nullptr) ++ctx->enumPos;
      return 1;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const unsigned char* data, DWORD flags) {
  std::lock_guard lock(stateMutex());
  ProvCtx* ctx = provFromHandle(prov);
  if (ctx == nullptr) return fail(ERROR_INVALID_HANDLE);
  switch (param) {
    case PP_KEYSET_SEC_DESCR:
      // Containers are owner-only folders whatever is asked; a request to
      // open one to every account (a null DACL) is not honoured.
      logLine("CryptSetProvParam PP_KEYSET_SEC_DESCR ignored: containers stay owner-only");
      return 1;
    case PP_SIGNATURE_PIN:
    case PP_KEYEXCHANGE_PIN: {
      if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
      // Only the two Brix PIN flags reach the check; other bits are dropped.
      SecretBuffer pin(reinterpret_cast<const char*>(data));
      DWORD rc = ctx->provider->checkPin(pin.view(), flags & (CRYPT_BRIX_PIN_UNTRIED | CRYPT_BRIX_PIN_NOT_LAST));
      // A rejected PIN also drops an earlier accepted one, so the context must be given a correct
      // PIN again before it can sign.
      if (rc != 0) {
        ctx->pin.clear();
        ctx->pinAccepted = false;
        return fail(rc);
      }
      // Both PIN parameters fill the same slot, which CryptSignHashA passes to the container.
      ctx->pin = std::move(pin);
      ctx->pinAccepted = true;
      return 1;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, unsigned char* buffer) {
  {
    std::lock_guard lock(stateMutex());
    if (provFromHandle(prov) == nullptr) return fail(ERROR_INVALID_HANDLE);
  }
  if (buffer == nullptr && length != 0) return fail(ERROR_INVALID_PARAMETER);
  return randomBytes(buffer, length) ? 1 : fail(NTE_FAIL);
}

}  // namespace brix::capi
