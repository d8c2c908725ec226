// The software providers: containers in private folders, or in memory.
#include <dirent.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "platform/capi/CspInternal.h"
#include "platform/capi/Csp.h"
#include "platform/capi/PlaceLock.h"
#include "platform/capi/ProviderSettings.h"
#include "platform/core/Folders.h"

namespace brix::capi::detail {

DWORD Container::signRaw(DWORD spec, const Bytes& input, const SecretBuffer&, Bytes& signature) {
  PkeyPtr k = key(spec);
  if (!k) return NTE_NO_KEY;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.get(), nullptr);
  DWORD rc = NTE_FAIL;
  std::size_t n = 0;
  if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &n, input.data(), input.size()) == 1) {
    signature.resize(n);
    if (EVP_PKEY_sign(ctx, signature.data(), &n, input.data(), input.size()) == 1) {
      signature.resize(n);
      rc = 0;
    } else {
      rc = NTE_BAD_LEN;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return rc;
}

DWORD Container::decryptRaw(DWORD spec, const Bytes& cipher, const SecretBuffer&, SecretBuffer& plain) {
  PkeyPtr k = key(spec);
  if (!k) return NTE_NO_KEY;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.get(), nullptr);
  DWORD rc = NTE_BAD_DATA;
  std::size_t n = 0;
  if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &n, cipher.data(), cipher.size()) == 1) {
    SecretBuffer out(n);
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, cipher.data(), cipher.size()) == 1) {
      plain.assign(out.data(), n);
      rc = 0;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return rc;
}

namespace {

// A wrong PIN since the last right one: fewer tries left than allowed. A
// provider without a limit (maxTries 0) records one as tries -1.
bool wrongSeen(const ProviderSettings& s) { return s.tries < s.maxTries; }

// Whether a PIN given under `guard` may be compared now.
bool mayTry(const ProviderSettings& s, DWORD guard) {
  if ((guard & CRYPT_BRIX_PIN_UNTRIED) != 0 && wrongSeen(s)) return false;
  if ((guard & CRYPT_BRIX_PIN_NOT_LAST) != 0 && s.maxTries > 0 && s.tries <= 1) return false;
  return true;
}

}  // namespace

// A try is counted before the PIN is compared and stored under the list's
// lock: a PIN whose try cannot be stored is never compared, so failing
// writes give no extra guesses, and concurrent checks each count.
DWORD Provider::checkPin(std::string_view pin, DWORD guard) {
  DWORD answer = 0;
  bool counted = false;
  std::string hash;
  const DWORD stored = updateProviderSettings(name(), [&](std::optional<ProviderSettings>& s) {
    if (!s || s->pinHash.empty()) return false;
    if (!mayTry(*s, guard)) {
      answer = SCARD_W_CARD_NOT_AUTHENTICATED;
      return false;
    }
    if (s->maxTries <= 0) {
      // No limit: nothing is counted, but a wrong PIN is recorded until the
      // next right one, so that the guards above see it.
      const bool right = pinMatches(s->pinHash, pin);
      answer = right ? 0 : SCARD_W_WRONG_CHV;
      const int tries = right ? s->maxTries : s->maxTries - 1;
      if (s->tries == tries) return false;
      s->tries = tries;
      return true;
    }
    if (s->tries <= 0) {
      answer = SCARD_W_CHV_BLOCKED;
      return false;
    }
    --s->tries;
    counted = true;
    hash = s->pinHash;
    answer = s->tries <= 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
    return true;
  });
  if (stored != 0) return stored;  // not counted: not compared either
  if (!counted) return answer;
  if (!pinMatches(hash, pin)) return answer;
  // Right: the tries are whole again. A reset that is not stored leaves
  // fewer tries, never more.
  updateProviderSettings(name(), [](std::optional<ProviderSettings>& now) {
    if (!now) return false;
    now->tries = now->maxTries;
    return true;
  });
  return 0;
}

DWORD Provider::pinState(const ProvCtx& ctx, DWORD& bits) {
  bits = 0;
  std::optional<ProviderSettings> s;
  if (const DWORD rc = readProviderSettings(name(), s); rc != 0) return rc;
  if (!s || s->pinHash.empty()) return 0;
  bits = PIN_STATE_NEEDED;
  if (ctx.pinAccepted) bits |= PIN_STATE_HELD;
  if (wrongSeen(*s)) bits |= PIN_STATE_WRONG_SEEN;
  if (s->maxTries > 0 && s->tries == 1) bits |= PIN_STATE_LAST_TRY;
  if (s->maxTries > 0 && s->tries <= 0) bits |= PIN_STATE_BLOCKED;
  if (s->cancel) bits |= PIN_STATE_PROMPT_CANCELLED;
  return 0;
}

DWORD Provider::promptForPin() {
  std::optional<ProviderSettings> s;
  if (const DWORD rc = readProviderSettings(name(), s); rc != 0) return rc;
  if (!s || s->pinHash.empty()) return 0;
  if (s->maxTries > 0 && s->tries <= 0) return SCARD_W_CHV_BLOCKED;
  return SCARD_W_CANCELLED_BY_USER;
}

std::string containerFolder(const std::string& provider, const std::string& container, bool machine) {
  return folders::capiDir(machine) + "/csp/" + escapeName(provider) + "/" + escapeName(container);
}

namespace {

std::string specFile(DWORD spec, const char* ext) { return std::to_string(spec) + ext; }

// A container's keys are the ones its handle knows: each key file as it was
// when the handle opened the container, or as the handle last wrote it. A
// key or certificate written over a key that another writer put there
// meanwhile (an import that filled a container made for a request) is
// refused, so a certificate is never left over a key that is not its own.
class DiskContainer final : public Container {
 public:
  DiskContainer(std::string name, std::string dir) : Container(std::move(name)), dir_(std::move(dir)) {
    for (const DWORD spec : {DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}}) known_[spec] = fileIdOf(keyFile(spec));
  }
  PkeyPtr key(DWORD spec) override { return readKeyFile(keyFile(spec)); }
  Bytes certificate(DWORD spec) override {
    auto b = readFile(dir_ + "/" + specFile(spec, ".cer"));
    return b ? *b : Bytes();
  }
  DWORD storeKey(DWORD spec, EVP_PKEY* k) override {
    PlaceLock lock;
    if (const DWORD rc = lockPlace(lock, spec); rc != 0) return rc;
    const DWORD rc = writeKeyFile(keyFile(spec), k);
    if (rc == 0) known_[spec] = fileIdOf(keyFile(spec));
    return rc;
  }
  DWORD storeCertificate(DWORD spec, const Bytes& der) override {
    PlaceLock lock;
    if (const DWORD rc = lockPlace(lock, spec); rc != 0) return rc;
    return writeFileAtomic(dir_ + "/" + specFile(spec, ".cer"), der);
  }

 private:
  std::string keyFile(DWORD spec) const { return dir_ + "/" + specFile(spec, ".key"); }
  // The container's lock, for a write of one key pair's key file or certificate. The
  // clean-up of a killed import that made the folder takes it while it is
  // empty, also after this handle opened it: the folder is made again.
  DWORD lockPlace(PlaceLock& lock, DWORD spec) {
    if (const int err = lock.acquire(dir_); err != 0) return fileFailure(besidePlace(dir_, ".lock"), err);
    if (!folders::ensurePrivateDir(dir_)) return folderFailure(dir_);
    const auto known = known_.find(spec);
    const FileId now = fileIdOf(keyFile(spec));
    if (takenSince(known != known_.end() ? known->second : FileId{}, now)) return NTE_EXISTS;
    return 0;
  }

  std::string dir_;
  std::map<DWORD, FileId> known_;
};

class MemoryContainer final : public Container {
 public:
  explicit MemoryContainer(std::string name) : Container(std::move(name)) {}
  PkeyPtr key(DWORD spec) override {
    auto it = keys_.find(spec);
    if (it == keys_.end()) return nullptr;
    EVP_PKEY_up_ref(it->second.get());
    return PkeyPtr(it->second.get());
  }
  Bytes certificate(DWORD spec) override {
    auto it = certs_.find(spec);
    return it == certs_.end() ? Bytes() : it->second;
  }
  DWORD storeKey(DWORD spec, EVP_PKEY* k) override {
    EVP_PKEY_up_ref(k);
    keys_[spec] = PkeyPtr(k);
    return 0;
  }
  DWORD storeCertificate(DWORD spec, const Bytes& der) override {
    certs_[spec] = der;
    return 0;
  }

 private:
  std::map<DWORD, PkeyPtr> keys_;
  std::map<DWORD, Bytes> certs_;
};

class SoftwareProvider final : public Provider {
 public:
  SoftwareProvider(std::string name, DWORD type) : Provider(std::move(name), type) {}

  DWORD open(const std::string& container, bool machine, bool create, bool memory,
             std::shared_ptr<Container>& out) override {
    auto key = std::make_tuple(machine, container);
    auto mem = memory_.find(key);
    const std::string dir = folderOf(container, machine);
    std::error_code ec;
    const bool onDisk = std::filesystem::is_directory(dir, ec);
    if (create) {
      if (mem != memory_.end() || (memory && onDisk)) return NTE_EXISTS;
      if (memory) {
        auto c = std::make_shared<MemoryContainer>(container);
        memory_[key] = c;
        out = c;
        return 0;
      }
      // Made under the container's lock, as its key is written.
      if (!folders::ensurePrivateDir(providerDir(machine))) return detail::folderFailure(providerDir(machine));
      PlaceLock lock;
      if (const int err = lock.acquire(dir); err != 0) return fileFailure(besidePlace(dir, ".lock"), err);
      if (std::filesystem::is_directory(dir, ec)) return NTE_EXISTS;
      if (!folders::ensurePrivateDir(dir)) return detail::folderFailure(dir);
      out = std::make_shared<DiskContainer>(container, dir);
      return 0;
    }
    if (mem != memory_.end()) {
      out = mem->second;
      return 0;
    }
    if (!onDisk) return NTE_BAD_KEYSET;
    if (!isPrivateDir(dir)) return NTE_BAD_KEYSET_PARAM;
    out = std::make_shared<DiskContainer>(container, dir);
    return 0;
  }

  DWORD remove(const std::string& container, bool machine) override {
    if (memory_.erase(std::make_tuple(machine, container)) != 0) return 0;
    const std::string dir = folderOf(container, machine);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return NTE_BAD_KEYSET;
    std::filesystem::remove_all(dir, ec);
    return ec ? NTE_FAIL : 0;
  }

  std::vector<std::string> list(bool machine) override {
    std::vector<std::string> names;
    for (const auto& [k, c] : memory_)
      if (std::get<0>(k) == machine) names.push_back(std::get<1>(k));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(providerDir(machine), ec)) {
      if (e.is_directory(ec)) names.push_back(unescapeName(e.path().filename().string()));
    }
    return names;
  }

 private:
  std::string providerDir(bool machine) const {
    return folders::capiDir(machine) + "/csp/" + escapeName(name());
  }
  std::string folderOf(const std::string& container, bool machine) const {
    return containerFolder(name(), container, machine);
  }
  // A container folder that others can reach is not used: its keys may
  // have been read or replaced.
  static bool isPrivateDir(const std::string& dir) {
    struct stat st{};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
  }

  std::map<std::tuple<bool, std::string>, std::shared_ptr<MemoryContainer>> memory_;
};

}  // namespace

Provider* findTokenProvider(const char* name);

Provider* findProvider(const char* name, DWORD type) {
  static std::vector<std::unique_ptr<SoftwareProvider>> providers = [] {
    std::vector<std::unique_ptr<SoftwareProvider>> v;
    for (const auto& p : kSoftwareProviders) v.push_back(std::make_unique<SoftwareProvider>(p.name, p.type));
    return v;
  }();
  for (auto& p : providers) {
    if (name == nullptr ? p->type() == type : p->name() == name) return p.get();
  }
  return name != nullptr ? findTokenProvider(name) : nullptr;
}

}  // namespace brix::capi::detail
