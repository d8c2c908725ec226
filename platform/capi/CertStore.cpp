// Certificate contexts, their properties and the stores that hold them.
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/capi/Store.h"
#include "platform/core/AsciiCase.h"
#include "platform/core/Folders.h"
#include "platform/core/Utf16.h"

namespace brix::capi {

using namespace detail;

namespace {

struct StoreObj;

// Each certificate context. Callers get &pub as the PCCERT_CONTEXT and come back to the object
// through contexts(). refs counts the store's hold plus each context handed out; the last release
// deletes it, and the X509 with it.
struct CertObj {
  CERT_CONTEXT pub{};  // first: a PCCERT_CONTEXT is a CertObj*
  Bytes der;
  X509* x509 = nullptr;
  std::map<DWORD, Bytes> props;
  std::weak_ptr<StoreObj> store;  // the store holding it, while open
  int refs = 1;
  ~CertObj() { X509_free(x509); }
};

// A store's state. Its handle is the object's address, kept in stores(). The StoreObj lives only
// as long as that map entry and any shared_ptr taken from it during a call.
struct StoreObj {
  StoreProvider kind = StoreProvider::Memory;
  std::string folder;  // system stores: where the files are written
  bool readOnly = false;
  // The order here is the order CertEnumCertificatesInStore walks. A removed entry drops the
  // store's reference with it.
  std::vector<CertObj*> certs;  // each holds one reference
  ~StoreObj();
};

// Open stores by handle. Erasing an entry (CertCloseStore) destroys the StoreObj once no call
// still holds it, which releases its certificates and expires their weak store links.
std::map<std::uintptr_t, std::shared_ptr<StoreObj>>& stores() {
  static std::map<std::uintptr_t, std::shared_ptr<StoreObj>> s;
  return s;
}
// Every live certificate by the address of its pub member. Pointers not listed here are turned
// away by certOf.
std::map<const CERT_CONTEXT*, CertObj*>& contexts() {
  static std::map<const CERT_CONTEXT*, CertObj*> c;
  return c;
}

// Maps a caller's context back to its object. It gives null for anything not live, so a freed or
// foreign pointer never reaches a CertObj.
CertObj* certOf(PCCERT_CONTEXT c) {
  auto it = contexts().find(c);
  return it == contexts().end() ? nullptr : it->second;
}

// Drops one reference and deletes the object at zero, after removing it from contexts() so later
// lookups of that address fail.
void release(CertObj* c) {
  if (--c->refs > 0) return;
  contexts().erase(&c->pub);
  delete c;
}

// Releases only the store's own hold. A context a caller still holds keeps the certificate alive
// after the store closes.
StoreObj::~StoreObj() {
  for (CertObj* c : certs) release(c);
}

// The SHA-1 of the DER encoding, 20 bytes. It names the files of a system store and answers
// CERT_SHA1_HASH_PROP_ID; it is never stored.
Bytes sha1Of(const Bytes& der) {
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(der.data(), der.size(), d.data());
  return d;
}

std::string hexOf(const Bytes& b) { return hexText(b.data(), b.size()); }

// Reads the text two hex digits at a time; "4100" gives the bytes 0x41, 0x00.
Bytes fromHex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Parses the DER and keeps only the bytes d2i_X509 consumed, so trailing data after the
// certificate is dropped. The new object carries one reference for its creator. hCertStore stays 0
// until registerStore or an add sets it. Returns null, registering nothing, when the bytes do not
// parse.
CertObj* newCert(const Bytes& der, const std::shared_ptr<StoreObj>& store) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  auto* c = new CertObj;
  c->der.assign(der.begin(), der.begin() + (p - der.data()));
  c->x509 = x;
  c->store = store;
  c->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->pub.pbCertEncoded = c->der.data();
  c->pub.cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->pub.hCertStore = 0;
  contexts()[&c->pub] = c;
  return c;
}

// The properties file shares its base name with the certificate's .cer file: the folder, a slash
// and the hex SHA-1.
std::string propsPath(const std::string& folder, const CertObj& c) {
  return folder + "/" + hexOf(sha1Of(c.der)) + ".props";
}

// Only a writable system store has files, so every other store returns 0 (success) without
// writing. Each property becomes a line of decimal id, a space and the hex value; id 11 with bytes
// 41 00 gives "11 4100".
DWORD saveProps(const StoreObj& s, const CertObj& c) {
  if (s.kind != StoreProvider::System || s.readOnly) return 0;
  std::string text;
  for (const auto& [id, bytes] : c.props) text += std::to_string(id) + " " + hexOf(bytes) + "\n";
  return writeFileAtomic(propsPath(s.folder, c), Bytes(text.begin(), text.end()));
}

// A missing or unreadable file leaves the certificate with no properties. Reading stops at the
// first line that is not an id and a hex text.
void loadProps(const std::string& folder, CertObj& c) {
  auto bytes = readFile(propsPath(folder, c));
  if (!bytes) return;
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  DWORD id = 0;
  std::string hex;
  while (in >> id >> hex) c.props[id] = fromHex(hex);
}

// Loads every .cer file of the folder in name order, which fixes the enumeration order. Files that
// cannot be read or parsed are skipped. A missing folder gives an empty listing, because errors go
// to ec.
void loadFolder(const std::shared_ptr<StoreObj>& s, const std::string& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".cer") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto der = readFile(f.string());
    if (!der) continue;
    CertObj* c = newCert(*der, s);
    if (c == nullptr) continue;
    loadProps(folder, *c);
    s->certs.push_back(c);
  }
}

// Key-provider information as kept in a property: the two names (UTF-8,
// each with a zero) and type, flags and key spec.
Bytes packKeyProv(const std::string& container, const std::string& provider, DWORD type,
                  DWORD flags, DWORD spec) {
  // The three words follow the second zero, least significant byte first; type 1 becomes 01 00 00
  // 00.
  Bytes b(container.begin(), container.end());
  b.push_back(0);
  b.insert(b.end(), provider.begin(), provider.end());
  b.push_back(0);
  for (DWORD v : {type, flags, spec})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

// Accepts only the packed form: two zero-ended names, then exactly twelve bytes. The second zero
// plus those bytes gives the 13 checked. For container "a" and provider "b", the bytes are a,0,b,0
// plus 12, z2 sits at index 3 and end minus z2 is 13.
bool unpackKeyProv(const Bytes& b, std::string& container, std::string& provider, DWORD& type,
                   DWORD& flags, DWORD& spec) {
  auto z1 = std::find(b.begin(), b.end(), 0);
  if (z1 == b.end()) return false;
  auto z2 = std::find(z1 + 1, b.end(), 0);
  if (z2 == b.end() || b.end() - z2 != 13) return false;
  container.assign(b.begin(), z1);
  provider.assign(z1 + 1, z2);
  auto word = [&](int k) {
    DWORD v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(z2[1 + 4 * k + i]) << (8 * i);
    return v;
  };
  type = word(0);
  flags = word(1);
  spec = word(2);
  return true;
}

// The token's certificates join the user's personal store in memory.
void addTokenCertificates(const std::shared_ptr<StoreObj>& s) {
  // These certificates get no files and no hCertStore until registerStore. Their key link is set
  // here with flags 0, so acquiring their key later asks for no machine keyset.
  for (const auto& t : tokenCertificates()) {
    CertObj* c = newCert(t.der, s);
    if (c == nullptr) continue;
    c->props[CERT_KEY_PROV_INFO_PROP_ID] = packKeyProv(t.container, t.provider, t.provType, 0, t.keySpec);
    s->certs.push_back(c);
  }
}

// The bytes of a store file: PEM certificates, one DER certificate, or a
// PKCS #7 certificate bag (DER or PEM).
bool loadStoreFile(const std::shared_ptr<StoreObj>& s, const Bytes& bytes) {
  // Tries a single DER certificate first, then a PKCS #7 bag as DER, then as PEM, and last a run
  // of PEM certificates. A bag that parses counts as loaded even if it is unsigned or holds no
  // certificates. Only the PEM path reports false when nothing was found.
  const unsigned char* p = bytes.data();
  if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size())); x != nullptr) {
    X509_free(x);
    if (CertObj* c = newCert(bytes, s)) s->certs.push_back(c);
    return true;
  }
  auto addAll = [&](STACK_OF(X509)* certs) {
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(sk_X509_value(certs, i), &der);
      if (n <= 0) continue;
      if (CertObj* c = newCert(Bytes(der, der + n), s)) s->certs.push_back(c);
      OPENSSL_free(der);
    }
  };
  p = bytes.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()));
  if (p7 == nullptr) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    p7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (p7 != nullptr) {
    if (PKCS7_type_is_signed(p7) && p7->d.sign != nullptr) addAll(p7->d.sign->cert);
    PKCS7_free(p7);
    return true;
  }
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  bool any = false;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    if (n > 0) {
      if (CertObj* c = newCert(Bytes(der, der + n), s)) s->certs.push_back(c);
      any = true;
    }
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  return any;
}

// The handle is the StoreObj's address. Certificates loaded before this point learn it here.
HCERTSTORE registerStore(std::shared_ptr<StoreObj> s) {
  auto h = reinterpret_cast<std::uintptr_t>(s.get());
  for (CertObj* c : s->certs) c->pub.hCertStore = h;
  stores()[h] = std::move(s);
  return h;
}

std::shared_ptr<StoreObj> storeOf(HCERTSTORE h) {
  auto it = stores().find(h);
  return it == stores().end() ? nullptr : it->second;
}

// Matches the name against the known system stores, ignoring ASCII case, and returns their
// spelling. That spelling names the folder and is what the later comparisons with "Root", "CA" and
// "My" see.
bool validStoreName(const std::string& name, std::string& canonical) {
  for (const char* s : kSystemStores) {
    if (asciiCaseCompare(name, s) == 0) {
      canonical = s;
      return true;
    }
  }
  return false;
}

}  // namespace

// Builds the store before it has a handle. Any failure returns 0 with the last error set, and the
// partly built StoreObj is freed without being registered. The encoding and provider arguments are
// not used.
HCERTSTORE CertOpenStore(StoreProvider provider, DWORD encoding, HCRYPTPROV prov, DWORD flags,
                         const char16_t* name) {
  std::lock_guard lock(stateMutex());
  (void)encoding;
  (void)prov;
  auto s = std::make_shared<StoreObj>();
  s->kind = provider;
  s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
  switch (provider) {
    case StoreProvider::Memory:
      break;
    case StoreProvider::File: {
      if (name == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
      auto bytes = readFile(utf16ToUtf8(name));
      // An unreadable file counts as access denied only when errno is EACCES. Every other failure
      // is reported as not found.
      if (!bytes) return fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND), 0;
      if (!loadStoreFile(s, *bytes)) return fail(CRYPT_E_ASN1_BADTAG), 0;
      break;
    }
    case StoreProvider::System: {
      std::string storeName;
      if (name == nullptr || !validStoreName(utf16ToUtf8(name), storeName))
        return fail(ERROR_FILE_NOT_FOUND), 0;
      // Without the local-machine flag the store is the current user's, whose folder sits under
      // capiDir(false).
      const bool machine = (flags & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0;
      s->folder = folders::capiDir(machine) + "/" + storeName;
      std::error_code ec;
      if (!std::filesystem::is_directory(s->folder, ec)) {
        // A missing machine store is not created when the caller asked for an existing or
        // read-only one. A read-only user store that is missing opens empty, and its folder is not
        // created.
        if ((flags & (CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG)) != 0 && machine)
          return fail(ERROR_FILE_NOT_FOUND), 0;
        if (!s->readOnly && !folders::ensurePrivateDir(s->folder)) return fail(detail::folderFailure(s->folder)), 0;
      }
      loadFolder(s, s->folder);
      // A user's Root and CA also list the machine store's certificates and their properties. The
      // certificates from both folders end up in this one store.
      if (!machine && (storeName == "Root" || storeName == "CA"))
        loadFolder(s, folders::capiDir(true) + "/" + storeName);
      if (!machine && storeName == "My") addTokenCertificates(s);
      break;
    }
  }
  return registerStore(std::move(s));
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV prov, const char16_t* name) {
  return CertOpenStore(StoreProvider::System, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, prov,
                       CERT_SYSTEM_STORE_CURRENT_USER, name);
}

// Only the store's own references go. Contexts obtained from it stay valid until freed, but their
// store link expires, so later property changes on them are no longer saved.
BOOL CertCloseStore(HCERTSTORE store, DWORD) {
  std::lock_guard lock(stateMutex());
  if (stores().erase(store) == 0) return fail(ERROR_INVALID_HANDLE);
  return 1;
}

// Like the Windows call, this frees the previous context it is given and adds a reference to the
// one it returns. A previous context that is not in this store ends the walk with
// CRYPT_E_NOT_FOUND. The end of the store is reported the same way.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
  std::lock_guard lock(stateMutex());
  auto s = storeOf(store);
  if (s == nullptr) return fail(ERROR_INVALID_HANDLE), nullptr;
  std::size_t next = 0;
  if (previous != nullptr) {
    CertObj* prev = certOf(previous);
    if (prev == nullptr) return fail(ERROR_INVALID_PARAMETER), nullptr;
    auto it = std::find(s->certs.begin(), s->certs.end(), prev);
    next = it == s->certs.end() ? s->certs.size() : static_cast<std::size_t>(it - s->certs.begin()) + 1;
    release(prev);
  }
  if (next >= s->certs.size()) return fail(CRYPT_E_NOT_FOUND), nullptr;
  CertObj* c = s->certs[next];
  ++c->refs;
  return &c->pub;
}

// The context belongs to no store. Its single reference is the caller's, to be dropped with
// CertFreeCertificateContext.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const unsigned char* der, DWORD length) {
  std::lock_guard lock(stateMutex());
  (void)encoding;
  if (der == nullptr) return fail(ERROR_INVALID_PARAMETER), nullptr;
  CertObj* c = newCert(Bytes(der, der + length), nullptr);
  if (c == nullptr) return fail(CRYPT_E_ASN1_BADTAG), nullptr;
  return &c->pub;
}

// Returns null for an unknown context without setting the last error.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  std::lock_guard lock(stateMutex());
  CertObj* c = certOf(context);
  if (c == nullptr) return nullptr;
  ++c->refs;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  std::lock_guard lock(stateMutex());
  if (context == nullptr) return 1;
  CertObj* c = certOf(context);
  if (c == nullptr) return fail(ERROR_INVALID_PARAMETER);
  release(c);
  return 1;
}

// The temporary context is always freed. If the add succeeded, the store and any context returned
// through added hold their own references.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const unsigned char* der,
                                      DWORD length, DWORD disposition, PCCERT_CONTEXT* added) {
  std::lock_guard lock(stateMutex());
  PCCERT_CONTEXT tmp = CertCreateCertificateContext(encoding, der, length);
  if (tmp == nullptr) return 0;
  const BOOL ok = CertAddCertificateContextToStore(store, tmp, disposition, added);
  CertFreeCertificateContext(tmp);
  return ok;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added) {
  std::lock_guard lock(stateMutex());
  auto s = storeOf(store);
  CertObj* src = certOf(context);
  if (s == nullptr || src == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (s->readOnly) return fail(ERROR_ACCESS_DENIED);
  // Only the exact same DER counts as a duplicate. CERT_STORE_ADD_ALWAYS skips the check and can
  // list one certificate twice. ADD_NEW fails on a duplicate, USE_EXISTING returns the entry
  // already there, and any other disposition copies the new properties over it and saves them.
  if (added != nullptr) *added = nullptr;
  auto same = std::find_if(s->certs.begin(), s->certs.end(),
                           [&](CertObj* c) { return c->der == src->der; });
  CertObj* result = nullptr;
  if (same != s->certs.end() && disposition != CERT_STORE_ADD_ALWAYS) {
    if (disposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS);
    if (disposition == CERT_STORE_ADD_USE_EXISTING) {
      result = *same;
    } else {
      (*same)->props = src->props;
      result = *same;
      if (DWORD rc = saveProps(*s, *result); rc != 0) return fail(rc);
    }
  } else {
    // A fresh object for this store, with a copy of the caller's properties. Its creation
    // reference becomes the store's once it is pushed.
    result = newCert(src->der, s);
    result->props = src->props;
    result->pub.hCertStore = store;
    if (s->kind == StoreProvider::System) {
      const std::string base = s->folder + "/" + hexOf(sha1Of(result->der));
      // A certificate is never listed without its properties (the key link
      // among them), whenever the writer stops. New ones go first, and only
      // what this call made is taken back; properties that an earlier
      // writer left for the same certificate stay in force until the
      // certificate is in place, so a failure keeps them as they were.
      struct stat st{};
      // Tells whether a properties file already exists, which decides the order of the two writes
      // below.
      const bool hadProps = ::lstat((base + ".props").c_str(), &st) == 0;
      DWORD rc = 0;
      if (hadProps) {
        rc = writeFileAtomic(base + ".cer", result->der);
        if (rc == 0) rc = saveProps(*s, *result);
      } else {
        rc = saveProps(*s, *result);
        if (rc == 0) {
          rc = writeFileAtomic(base + ".cer", result->der);
          if (rc != 0) ::unlink((base + ".props").c_str());
        }
      }
      if (rc != 0) {
        // Drops the only reference, deleting the unlisted object.
        release(result);
        return fail(rc);
      }
    }
    s->certs.push_back(result);
  }
  // The caller's context carries a reference of its own, separate from the store's.
  if (added != nullptr) {
    ++result->refs;
    *added = &result->pub;
  }
  return 1;
}

// The caller's reference is always consumed, even on a read-only store. A context whose store has
// closed, or that was never in one, is only released. For a system store, both files go before the
// entry leaves the list.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
  std::lock_guard lock(stateMutex());
  CertObj* c = certOf(context);
  if (c == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<StoreObj> s = c->store.lock();
  if (s != nullptr) {
    if (s->readOnly) {
      release(c);
      return fail(ERROR_ACCESS_DENIED);
    }
    auto it = std::find(s->certs.begin(), s->certs.end(), c);
    if (it != s->certs.end()) {
      if (s->kind == StoreProvider::System) {
        const std::string base = s->folder + "/" + hexOf(sha1Of(c->der));
        std::error_code ec;
        std::filesystem::remove(base + ".cer", ec);
        std::filesystem::remove(base + ".props", ec);
      }
      s->certs.erase(it);
      release(c);  // the store's reference
    }
  }
  release(c);  // the caller's, which delete always consumes
  return 1;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop, void* data,
                                       DWORD* length) {
  std::lock_guard lock(stateMutex());
  CertObj* c = certOf(context);
  if (c == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // The hash is computed from the DER on every call; no property holds it.
  if (prop == CERT_SHA1_HASH_PROP_ID) {
    const Bytes d = sha1Of(c->der);
    return copyOut(d.data(), d.size(), static_cast<unsigned char*>(data), length);
  }
  auto it = c->props.find(prop);
  if (it == c->props.end()) return fail(CRYPT_E_NOT_FOUND);
  // Every property except the key link is returned as its stored bytes.
  if (prop != CERT_KEY_PROV_INFO_PROP_ID)
    return copyOut(it->second.data(), it->second.size(), static_cast<unsigned char*>(data), length);
  std::string container, provider;
  DWORD type = 0, flags = 0, spec = 0;
  if (!unpackKeyProv(it->second, container, provider, type, flags, spec)) return fail(CRYPT_E_NOT_FOUND);
  const std::u16string wc = utf8ToUtf16(container);
  const std::u16string wp = utf8ToUtf16(provider);
  // The answer is a CRYPT_KEY_PROV_INFO followed by both names in UTF-16, each zero-ended. For
  // container "ab" and provider "p", the size is the struct plus (2+1+1+1)×2 = 10 bytes. A null
  // buffer gets the size with success; a short one gets the size with ERROR_MORE_DATA.
  const std::size_t head = sizeof(CRYPT_KEY_PROV_INFO);
  const std::size_t size = head + (wc.size() + 1 + wp.size() + 1) * sizeof(char16_t);
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (data == nullptr || *length < size) {
    *length = static_cast<DWORD>(size);
    return data == nullptr ? 1 : fail(ERROR_MORE_DATA);
  }
  auto* out = static_cast<unsigned char*>(data);
  std::memset(out, 0, size);
  // The name pointers point into the caller's own buffer, just after the struct. They stay valid
  // only as long as that buffer.
  auto* texts = reinterpret_cast<char16_t*>(out + head);
  std::memcpy(texts, wc.c_str(), (wc.size() + 1) * sizeof(char16_t));
  char16_t* prov = texts + wc.size() + 1;
  std::memcpy(prov, wp.c_str(), (wp.size() + 1) * sizeof(char16_t));
  auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
  info->pwszContainerName = texts;
  info->pwszProvName = prov;
  info->dwProvType = type;
  info->dwFlags = flags;
  info->dwKeySpec = spec;
  *length = static_cast<DWORD>(size);
  return 1;
}

// Null data removes any property except the hash. Only the key link and the friendly name can be
// set; everything else is refused. The change reaches disk only through saveProps, so only for a
// certificate in an open, writable system store.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop, DWORD flags,
                                       const void* data) {
  std::lock_guard lock(stateMutex());
  (void)flags;
  CertObj* c = certOf(context);
  if (c == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (prop == CERT_SHA1_HASH_PROP_ID) return fail(ERROR_INVALID_PARAMETER);
  if (data == nullptr) {
    c->props.erase(prop);
  } else if (prop == CERT_KEY_PROV_INFO_PROP_ID) {
    const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
    if (info->pwszContainerName == nullptr || info->pwszProvName == nullptr)
      return fail(ERROR_INVALID_PARAMETER);
    c->props[prop] = packKeyProv(utf16ToUtf8(info->pwszContainerName), utf16ToUtf8(info->pwszProvName),
                                 info->dwProvType, info->dwFlags, info->dwKeySpec);
  } else if (prop == CERT_FRIENDLY_NAME_PROP_ID) {
    // The friendly name is kept as raw UTF-16 bytes including its zero, so reading it back returns
    // the same terminated text.
    const auto* text = static_cast<const char16_t*>(data);
    const std::size_t n = (u16len(text) + 1) * sizeof(char16_t);
    const auto* p = static_cast<const unsigned char*>(data);
    c->props[prop] = Bytes(p, p + n);
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (auto s = c->store.lock()) {
    if (DWORD rc = saveProps(*s, *c); rc != 0) return fail(rc);
  }
  return 1;
}

// The lock is held only while the key link is read; the acquisition below runs after it is
// released. Of the stored flags, only CRYPT_MACHINE_KEYSET is passed on. On success the caller is
// always told to free the provider.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* reserved,
                                       HCRYPTPROV* prov, DWORD* keySpec, BOOL* callerFree) {
  std::string container, provider;
  DWORD type = 0, provFlags = 0, spec = 0;
  {
    std::lock_guard lock(stateMutex());
    (void)reserved;
    (void)flags;
    CertObj* c = certOf(context);
    if (c == nullptr || prov == nullptr) return fail(ERROR_INVALID_PARAMETER);
    auto it = c->props.find(CERT_KEY_PROV_INFO_PROP_ID);
    if (it == c->props.end() || !unpackKeyProv(it->second, container, provider, type, provFlags, spec))
      return fail(CRYPT_E_NO_KEY_PROPERTY);
  }
  if (!CryptAcquireContextA(prov, container.c_str(), provider.c_str(), type,
                            provFlags & CRYPT_MACHINE_KEYSET)) {
    return 0;
  }
  if (keySpec != nullptr) *keySpec = spec;
  if (callerFree != nullptr) *callerFree = 1;
  return 1;
}

// The X509 belongs to the certificate object. It stays valid only while some reference to that
// context remains.
const X509* certificateX509(PCCERT_CONTEXT context) {
  std::lock_guard lock(stateMutex());
  CertObj* c = certOf(context);
  return c != nullptr ? c->x509 : nullptr;
}

}  // namespace brix::capi
