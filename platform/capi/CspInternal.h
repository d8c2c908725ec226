#pragma once
// Objects behind the stand-in's handles (not part of the interface). One
// recursive mutex (stateMutex) covers every call.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capi/CapiTypes.h"
#include "platform/core/SecretBuffer.h"

namespace brix::capi::detail {

using Bytes = std::vector<unsigned char>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::recursive_mutex& stateMutex();

// A failed call: sets the last error and returns 0.
inline BOOL fail(DWORD code) {
  SetLastError(code);
  return 0;
}
// Copies a result under the size-query rule: null data gives the size, a
// short buffer ERROR_MORE_DATA with the size.
BOOL copyOut(const unsigned char* src, std::size_t size, unsigned char* data, DWORD* length);

// One key container of a provider.
class Container {
 public:
  virtual ~Container() = default;
  const std::string& name() const { return name_; }
  // The key of a spec: private for software containers, public for token
  // ones (their private half never leaves the token). Null when absent.
  virtual PkeyPtr key(DWORD spec) = 0;
  virtual Bytes certificate(DWORD spec) = 0;
  virtual DWORD storeKey(DWORD spec, EVP_PKEY* key) = 0;
  virtual DWORD storeCertificate(DWORD spec, const Bytes& der) = 0;
  // PKCS #1 v1.5 signature (big-endian) of `input` (a DigestInfo or a bare
  // digest) with the private key of `spec`, or an error value. `pin` is the
  // PIN the context accepted (empty when none was given).
  virtual DWORD signRaw(DWORD spec, const Bytes& input, const SecretBuffer& pin, Bytes& signature);
  // PKCS #1 v1.5 decryption of a big-endian ciphertext.
  virtual DWORD decryptRaw(DWORD spec, const Bytes& cipher, const SecretBuffer& pin,
                           SecretBuffer& plain);

 protected:
  explicit Container(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

struct ProvCtx;

// A provider: a name, a type and a place for containers.
class Provider {
 public:
  virtual ~Provider() = default;
  const std::string& name() const { return name_; }
  DWORD type() const { return type_; }
  // Opens (create: creates; memory: in this process only) a container.
  // Errors: NTE_BAD_KEYSET (missing), NTE_EXISTS (create of an existing one).
  virtual DWORD open(const std::string& container, bool machine, bool create, bool memory,
                     std::shared_ptr<Container>& out) = 0;
  virtual DWORD remove(const std::string& container, bool machine) = 0;
  virtual std::vector<std::string> list(bool machine) = 0;
  // PIN check: 0, SCARD_W_WRONG_CHV or SCARD_W_CHV_BLOCKED; with `guard`
  // (CRYPT_BRIX_PIN_*) SCARD_W_CARD_NOT_AUTHENTICATED, nothing compared or
  // counted, when the provider's state says the PIN may not be tried.
  virtual DWORD checkPin(std::string_view pin, DWORD guard = 0);
  // The PIN_STATE_* bits of the provider for a context (0 when it has no PIN).
  virtual DWORD pinState(const ProvCtx& ctx, DWORD& bits);
  // A private-key operation of a context that holds no accepted PIN: 0 (the
  // provider has none) or why it is refused (SCARD_W_CANCELLED_BY_USER,
  // SCARD_W_CHV_BLOCKED). The stand-in never answers a prompt itself.
  virtual DWORD promptForPin();

 protected:
  Provider(std::string name, DWORD type) : name_(std::move(name)), type_(type) {}

 private:
  std::string name_;
  DWORD type_;
};

// Finds a provider by exact name, or the first one of the type for a null
// name. Null when none.
Provider* findProvider(const char* name, DWORD type);

struct ProvCtx {
  Provider* provider = nullptr;
  std::shared_ptr<Container> container;  // null for a verification context
  bool machine = false;
  SecretBuffer pin;                      // the accepted PIN, wiped on release
  bool pinAccepted = false;
  std::vector<std::string> enumList;     // PP_ENUMCONTAINERS state
  std::size_t enumPos = 0;
  int refs = 1;
};

struct KeyObj {
  ProvCtx* prov = nullptr;
  ALG_ID alg = 0;
  DWORD spec = 0;                   // AT_* for container keys, 0 otherwise
  PkeyPtr pkey;                     // RSA keys
  bool hasPrivate = false;
  bool exportable = false;
  SecretBuffer secret;              // symmetric keys
  DWORD mode = CRYPT_MODE_CBC;
  Bytes iv;                         // KP_IV as set
  EVP_CIPHER_CTX* cipher = nullptr; // running stream; null when idle
  bool encrypting = false;
  ~KeyObj() { EVP_CIPHER_CTX_free(cipher); }
};

struct HashObj {
  ProvCtx* prov = nullptr;
  ALG_ID alg = 0;
  EVP_MD_CTX* md = nullptr;
  Bytes value;                      // set once finished (or by HP_HASHVAL)
  bool finished = false;
  ~HashObj() { EVP_MD_CTX_free(md); }
};

// The handle table: handles are the objects' addresses, valid only while
// registered.
ProvCtx* provFromHandle(HCRYPTPROV h);
KeyObj* keyFromHandle(HCRYPTKEY h);
HashObj* hashFromHandle(HCRYPTHASH h);
HCRYPTPROV registerProv(ProvCtx* p);
HCRYPTKEY registerKey(KeyObj* k);
HCRYPTHASH registerHash(HashObj* h);
void unregister(std::uintptr_t h);
void releaseProvRef(ProvCtx* p);

// EVP digest of an ALG_ID, or null.
const EVP_MD* digestOf(ALG_ID alg);
// DigestInfo prefix (DER up to the digest) of an ALG_ID.
Bytes digestInfoPrefix(ALG_ID alg);

// Folder names for provider and container names: bytes outside a safe set
// (and a leading '.') become %XX, so no name reaches outside its folder.
std::string escapeName(std::string_view name);
// The file of a persisted CNG key of the software key storage provider.
std::string kspKeyPath(std::string_view name, bool machine);
// Lower-case hex text of bytes (thumbprints, key ids, salts).
std::string hexText(const unsigned char* bytes, std::size_t size);
std::string unescapeName(std::string_view name);

// Private-key files: PKCS#8 PEM, 0600, written to a fresh file and renamed.
DWORD writeKeyFile(const std::string& path, EVP_PKEY* key);
PkeyPtr readKeyFile(const std::string& path);
DWORD writeFileAtomic(const std::string& path, const Bytes& bytes);
// Which file a name holds: none, or its device and inode. A file written
// anew (a fresh file renamed over the name) is another file.
struct FileId {
  bool exists = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileId&) const = default;
};
FileId fileIdOf(const std::string& path);
// Another writer put a file at the name since it was `known`: one is there
// now and it is not that one. A file removed meanwhile (the clean-up of a
// killed import) takes nothing.
inline bool takenSince(const FileId& known, const FileId& now) { return now.exists && now != known; }

// The whole file; nullopt when it is missing or cannot be read whole.
std::optional<Bytes> readFile(const std::string& path);
// The same, with the errno of a failure: ENOENT for a missing file, or why
// it could not be opened or read (a read that fails is no end of the file).
int readWholeFile(const std::string& path, Bytes& out);

// The last file this thread could not write and why (errno), so messages
// name both; the answers themselves stay ERROR_ACCESS_DENIED or NTE_FAIL.
struct FileFailure {
  std::string path;
  int error = 0;
  std::string words;  // the cause, where no errno says it
};
const FileFailure& lastFileFailure();
// Records that `path` could not be written for `error`; the answer to give.
DWORD fileFailure(const std::string& path, int error);
// Records why folders::ensurePrivateDir(folder) just failed (a folder that
// is not private is said so); the answer to give.
DWORD folderFailure(const std::string& folder);
// "path: cause" of a failure.
std::string failureText(const FileFailure& failure);
// The writes of the calling thread since the last call whose file is in
// place but whose folder could not be synced ("path: ... cause"), taken.
std::vector<std::string> takeUnsyncedWrites();

// The folder of a software provider's container.
std::string containerFolder(const std::string& provider, const std::string& container, bool machine);

}  // namespace brix::capi::detail

namespace brix::capi::detail {
// A certificate of a token container, as the personal store shows it.
struct TokenCertificate {
  Bytes der;
  std::string container;
  std::string provider;
  DWORD provType = 0;
  DWORD keySpec = 0;
};
std::vector<TokenCertificate> tokenCertificates();
}  // namespace brix::capi::detail
