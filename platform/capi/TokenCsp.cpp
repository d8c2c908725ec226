// The token provider over a PKCS#11 module (see TokenCsp.h).
#include "platform/capi/TokenCsp.h"

#include <atomic>

#include <p11-kit/pkcs11.h>

#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/core/Folders.h"
#include "platform/core/IniFile.h"
#include "platform/p11/ElfExports.h"
#include "platform/p11/ModulePath.h"
#include "platform/p11/ModuleRegistry.h"

namespace brix::capi::detail {

namespace {

struct TokenSettings {
  std::string modulePath;  // real path, checked
  std::string provider;
  std::string tokenLabel;
};

std::optional<TokenSettings> readSettings() {
  const std::string ini = folders::windowsDir() + "/" + kTokenSettingsFile;
  std::string module;
  if (ini::readValue(ini, "TokenCSP", "Module", 1024, module) != ini::kOk || module.empty())
    return std::nullopt;
  std::vector<std::string> allowed{folders::moduleDir()};
  for (auto d : p11::kSystemModuleDirs) allowed.emplace_back(d);
  std::string why;
  auto real = p11::resolveModulePath(module, allowed, &why);
  if (!real) {
    logLine("token provider: module \"%s\" refused: %s", module.c_str(), why.c_str());
    return std::nullopt;
  }
  if (p11::checkElfExports(*real, {"C_GetFunctionList"}) != p11::ElfCheck::Ok) {
    logLine("token provider: \"%s\" is no PKCS#11 module", real->c_str());
    return std::nullopt;
  }
  TokenSettings s;
  s.modulePath = *real;
  if (ini::readValue(ini, "TokenCSP", "Provider", 256, s.provider) != ini::kOk || s.provider.empty())
    s.provider = kDefaultTokenProvider;
  ini::readValue(ini, "TokenCSP", "TokenLabel", 33, s.tokenLabel);
  return s;
}

// One use of the token: the module held, a session on the chosen slot, and
// a login when a PIN is given. Everything is released when it goes.
class TokenSession {
 public:
  explicit TokenSession(const TokenSettings& s) {
    p11::LoadResult r = p11::ModuleRegistry::instance().acquire(s.modulePath);
    if (r.stage != p11::LoadStage::Ok) {
      logLine("token provider: loading \"%s\" failed", s.modulePath.c_str());
      return;
    }
    lease_ = r.lease;
    std::lock_guard lock(lease_->module().mutex());
    const CK_FUNCTION_LIST& f = fn();
    CK_ULONG count = 0;
    if (f.C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return;
    std::vector<CK_SLOT_ID> slots(count);
    if (f.C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return;
    for (CK_ULONG i = 0; i < count && session_ == CK_INVALID_HANDLE; ++i) {
      CK_TOKEN_INFO info{};
      if (f.C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
      if (!s.tokenLabel.empty()) {
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        while (!label.empty() && label.back() == ' ') label.pop_back();
        if (label != s.tokenLabel) continue;
      }
      f.C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session_);
    }
  }
  ~TokenSession() {
    if (lease_ == nullptr) return;
    std::lock_guard lock(lease_->module().mutex());
    if (loggedIn_) fn().C_Logout(session_);
    if (session_ != CK_INVALID_HANDLE) fn().C_CloseSession(session_);
  }
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  bool ok() const { return session_ != CK_INVALID_HANDLE; }
  const CK_FUNCTION_LIST& fn() const { return lease_->module().functions(); }
  std::recursive_mutex& mutex() { return lease_->module().mutex(); }

  // 0, SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED or SCARD_E_SHARING_VIOLATION.
  // A token that answers "already logged in" holds a login of another
  // session of this process (the login is the application's, PKCS#11 v2.40
  // section 5.6), which checked no PIN of this call: the token is busy, and
  // neither the PIN nor the key is taken as this call's.
  DWORD login(const SecretBuffer& pin) {
    std::lock_guard lock(mutex());
    const CK_RV rv = fn().C_Login(session_, CKU_USER,
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<unsigned char*>(pin.data())),
                                  pin.size());
    if (rv == CKR_OK) {
      loggedIn_ = true;
      return 0;
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN) return SCARD_E_SHARING_VIOLATION;
    if (rv == CKR_PIN_LOCKED) return SCARD_W_CHV_BLOCKED;
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) return SCARD_W_WRONG_CHV;
    return NTE_FAIL;
  }

  // Handles of the objects of a class (and CKA_ID, when given).
  std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls, const Bytes* id) {
    std::lock_guard lock(mutex());
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls}};
    if (id != nullptr) tmpl.push_back({CKA_ID, const_cast<unsigned char*>(id->data()), id->size()});
    std::vector<CK_OBJECT_HANDLE> out;
    if (fn().C_FindObjectsInit(session_, tmpl.data(), tmpl.size()) != CKR_OK) return out;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (fn().C_FindObjects(session_, batch, 32, &n) == CKR_OK && n > 0) out.insert(out.end(), batch, batch + n);
    fn().C_FindObjectsFinal(session_);
    return out;
  }

  Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    std::lock_guard lock(mutex());
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (fn().C_GetAttributeValue(session_, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (fn().C_GetAttributeValue(session_, object, &a, 1) != CKR_OK) return {};
    value.resize(a.ulValueLen);
    return value;
  }

  // C_SignInit/C_Sign or C_DecryptInit/C_Decrypt with CKM_RSA_PKCS on the
  // private key of `id`.
  DWORD rsa(const Bytes& id, bool sign, const Bytes& input, Bytes& out) {
    auto keys = find(CKO_PRIVATE_KEY, &id);
    if (keys.empty()) return NTE_NO_KEY;
    std::lock_guard lock(mutex());
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    auto* in = const_cast<unsigned char*>(input.data());
    CK_RV rv = sign ? fn().C_SignInit(session_, &mech, keys[0]) : fn().C_DecryptInit(session_, &mech, keys[0]);
    CK_ULONG n = 0;
    if (rv == CKR_OK) rv = sign ? fn().C_Sign(session_, in, input.size(), nullptr, &n)
                                : fn().C_Decrypt(session_, in, input.size(), nullptr, &n);
    if (rv == CKR_OK) {
      out.resize(n);
      rv = sign ? fn().C_Sign(session_, in, input.size(), out.data(), &n)
                : fn().C_Decrypt(session_, in, input.size(), out.data(), &n);
      out.resize(n);
    }
    if (rv != CKR_OK) logLine("token provider: %s %lX", sign ? "C_Sign" : "C_Decrypt", static_cast<unsigned long>(rv));
    if (rv == CKR_USER_NOT_LOGGED_IN) return SCARD_W_CANCELLED_BY_USER;
    return rv == CKR_OK ? 0 : (sign ? NTE_FAIL : NTE_BAD_DATA);
  }

 private:
  std::shared_ptr<p11::ModuleLease> lease_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  bool loggedIn_ = false;
};

std::string hexId(const Bytes& id) { return hexText(id.data(), id.size()); }

std::optional<Bytes> idFromHex(const std::string& name) {
  if (name.empty() || name.size() % 2 != 0) return std::nullopt;
  Bytes id;
  for (std::size_t i = 0; i < name.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(name.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    id.push_back(static_cast<unsigned char>(v));
  }
  return id;
}

// Certificates of the token: {CKA_ID, DER}.
std::vector<std::pair<Bytes, Bytes>> listCertificates(TokenSession& t) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (CK_OBJECT_HANDLE h : t.find(CKO_CERTIFICATE, nullptr)) {
    Bytes id = t.attribute(h, CKA_ID);
    Bytes der = t.attribute(h, CKA_VALUE);
    if (!id.empty() && !der.empty()) out.emplace_back(std::move(id), std::move(der));
  }
  return out;
}

// The PIN the token last accepted, kept for the process as a card's
// provider keeps it: later contexts use it without asking again (the
// components hand a PIN over once per process).
using PinCache = std::shared_ptr<SecretBuffer>;

class TokenContainer final : public Container {
 public:
  TokenContainer(std::string name, Bytes id, Bytes cert, TokenSettings settings, PinCache cache)
      : Container(std::move(name)),
        id_(std::move(id)),
        cert_(std::move(cert)),
        settings_(std::move(settings)),
        cache_(std::move(cache)) {}

  PkeyPtr key(DWORD spec) override {
    if (spec != AT_KEYEXCHANGE) return nullptr;
    const unsigned char* p = cert_.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_.size()));
    if (x == nullptr) return nullptr;
    PkeyPtr k(X509_get_pubkey(x));
    X509_free(x);
    return k;
  }
  Bytes certificate(DWORD spec) override { return spec == AT_KEYEXCHANGE ? cert_ : Bytes(); }
  DWORD storeKey(DWORD, EVP_PKEY*) override { return NTE_PERM; }
  DWORD storeCertificate(DWORD, const Bytes&) override { return NTE_PERM; }

  DWORD signRaw(DWORD spec, const Bytes& input, const SecretBuffer& pin, Bytes& signature) override {
    return run(spec, true, input, pin, signature);
  }
  DWORD decryptRaw(DWORD spec, const Bytes& cipher, const SecretBuffer& pin, SecretBuffer& plain) override {
    Bytes out;
    const DWORD rc = run(spec, false, cipher, pin, out);
    if (rc == 0) plain.assign(out.data(), out.size());
    OPENSSL_cleanse(out.data(), out.size());
    return rc;
  }

 private:
  DWORD run(DWORD spec, bool sign, const Bytes& input, const SecretBuffer& pin, Bytes& out) {
    if (spec != AT_KEYEXCHANGE) return NTE_NO_KEY;
    TokenSession t(settings_);
    if (!t.ok()) return NTE_FAIL;
    const bool cached = pin.empty();
    if (DWORD rc = t.login(cached ? *cache_ : pin); rc != 0) {
      if (cached) cache_->clear();  // changed since: ask again next time
      return rc;
    }
    return t.rsa(id_, sign, input, out);
  }

  Bytes id_;
  Bytes cert_;
  TokenSettings settings_;
  PinCache cache_;
};

class TokenProvider final : public Provider {
 public:
  explicit TokenProvider(TokenSettings s) : Provider(s.provider, PROV_RSA_FULL), settings_(std::move(s)) {}

  DWORD open(const std::string& container, bool, bool create, bool, std::shared_ptr<Container>& out) override {
    if (create) return NTE_PERM;
    auto id = idFromHex(container);
    if (!id) return NTE_BAD_KEYSET;
    TokenSession t(settings_);
    if (!t.ok()) return NTE_BAD_KEYSET;
    for (auto& [certId, der] : listCertificates(t)) {
      if (certId == *id) {
        out = std::make_shared<TokenContainer>(container, *id, der, settings_, pinCache_);
        return 0;
      }
    }
    return NTE_BAD_KEYSET;
  }
  DWORD remove(const std::string&, bool) override { return NTE_PERM; }
  std::vector<std::string> list(bool) override {
    std::vector<std::string> names;
    TokenSession t(settings_);
    if (!t.ok()) return names;
    for (const auto& c : listCertificates(t)) names.push_back(hexId(c.first));
    return names;
  }
  // The token checks the PIN itself, counting its own tries. A wrong one
  // is remembered in the process until a right one: a guarded PIN is not
  // tried meanwhile (the token's own count is not read here, so a guard
  // against its last try refuses as well).
  DWORD checkPin(std::string_view pin, DWORD guard) override {
    if (guard != 0 && wrongSeen_.load()) return SCARD_W_CARD_NOT_AUTHENTICATED;
    TokenSession t(settings_);
    if (!t.ok()) return NTE_FAIL;
    SecretBuffer given(pin);
    const DWORD rc = t.login(given);
    if (rc == 0) {
      *pinCache_ = std::move(given);
      wrongSeen_.store(false);
    } else {
      pinCache_->clear();
      if (rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED) wrongSeen_.store(true);
    }
    return rc;
  }
  DWORD pinState(const ProvCtx&, DWORD& bits) override {
    // Never held: the PIN kept after a check serves only the key operation
    // of the call that gave it; a later call (another page's too) shows its
    // own PIN or has the person type it.
    bits = PIN_STATE_NEEDED;
    if (wrongSeen_.load()) bits |= PIN_STATE_WRONG_SEEN | PIN_STATE_LAST_TRY;
    return 0;
  }
  // No prompt: a key operation goes on only with the accepted PIN.
  DWORD promptForPin() override { return pinCache_->empty() ? SCARD_W_CANCELLED_BY_USER : 0; }

  const TokenSettings& settings() const { return settings_; }

 private:
  TokenSettings settings_;
  PinCache pinCache_ = std::make_shared<SecretBuffer>();
  std::atomic<bool> wrongSeen_{false};
};

// The provider as the settings describe it now; re-read when they change.
TokenProvider* currentProvider() {
  static std::unique_ptr<TokenProvider> provider;
  static std::vector<std::unique_ptr<TokenProvider>> retired;  // contexts may still point at them
  auto s = readSettings();
  if (!s) return nullptr;
  if (provider == nullptr || provider->settings().modulePath != s->modulePath ||
      provider->name() != s->provider || provider->settings().tokenLabel != s->tokenLabel) {
    if (provider != nullptr) retired.push_back(std::move(provider));
    provider = std::make_unique<TokenProvider>(*s);
  }
  return provider.get();
}

}  // namespace

Provider* findTokenProvider(const char* name) {
  TokenProvider* p = currentProvider();
  return p != nullptr && name != nullptr && p->name() == name ? p : nullptr;
}

std::vector<TokenCertificate> tokenCertificates() {
  std::vector<TokenCertificate> out;
  TokenProvider* p = currentProvider();
  if (p == nullptr) return out;
  TokenSession t(p->settings());
  if (!t.ok()) return out;
  // Private keys are invisible before login, so every certificate with an
  // id is listed; signing tells whether the token holds its key.
  for (auto& [id, der] : listCertificates(t))
    out.push_back({std::move(der), hexId(id), p->name(), PROV_RSA_FULL, AT_KEYEXCHANGE});
  return out;
}

}  // namespace brix::capi::detail
