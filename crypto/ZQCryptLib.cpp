#include "crypto/ZQCryptLib.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptSymmetric.h"
#include "platform/ossl/ExData.h"
#include "platform/ossl/Providers.h"

namespace {

constexpr const char* kZqxSource = "ZQCryptLib.cpp";

// ---- Memory ---------------------------------------------------------------

ZQXCryptMallocFn g_malloc = nullptr;
ZQXCryptReallocFn g_realloc = nullptr;
ZQXCryptFreeFn g_free = nullptr;

// Header in front of each zqxCryptHeaderAlloc block. Kept at 16-byte
// alignment so the address handed out is aligned like malloc's.
struct alignas(16) AllocHeader {
  void* (*allocate)(std::size_t);
  void* (*reallocate)(void*, std::size_t);
  void (*release)(void*);
};

// ---- Initialisation -------------------------------------------------------

std::mutex g_initMutex;
bool g_initialised = false;  // the set-up has run and not been undone
int g_references = 0;        // ZQXCrypt_Init calls not yet matched by Cleanup

struct ObjectSpec {
  const char* oid;
  const char* shortName;
  const char* longName;
};

// Order follows ZQXCryptObject.
constexpr std::array<ObjectSpec, ZQX_OBJ_COUNT> kObjects = {{
    {"1.3.6.1.4.1.311.20.2.2", "msSmartcardLogin", "Microsoft Smartcardlogin"},
    {"2.5.29.9", "subjectDirectoryAttributes", "X509v3 Subject Directory Attributes"},
    {"2.16.886.1.100.2.51", "2.16.886.1.100.2.51", "2.16.886.1.100.2.51"},
    {"2.16.886.1.100.2.1", "2.16.886.1.100.2.1", "2.16.886.1.100.2.1"},
    {"2.16.886.1.100.2.101", "2.16.886.1.100.2.101", "2.16.886.1.100.2.101"},
    {"2.16.886.1.100.2.2", "2.16.886.1.100.2.2", "2.16.886.1.100.2.2"},
    {"2.16.886.1.100.2.102", "2.16.886.1.100.2.102", "2.16.886.1.100.2.102"},
    {"1.2.840.113549.1.9.1", "Email", "emailAddress"},
    {"2.16.886.1.100.2.202", "2.16.886.1.100.2.202", "2.16.886.1.100.2.202"},
    {"1.3.6.1.5.5.7.12.2", "msCMCData", "Microsoft CMC data"},
    {"1.2.840.113635.100.6.32", "appleMerchantID", "Apple Pay Merchant Identifier"},
}};

// NIDs of the registered objects. Written once, under g_initMutex, by the
// first set-up and never again (OpenSSL keeps added objects for the life of
// the process), so readers need no lock once initialisation has been seen.
bool g_objectsRegistered = false;
std::array<int, ZQX_OBJ_COUNT> g_objectNids{};
// Set for objects whose OpenSSL names differ from the library's: their names
// are served from kObjects instead of OpenSSL's table.
std::array<bool, ZQX_OBJ_COUNT> g_aliased{};

int nidOfOid(const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (obj == nullptr) return NID_undef;
  int nid = OBJ_obj2nid(obj);
  ASN1_OBJECT_free(obj);
  return nid;
}

// Registers one object; idempotent. OpenSSL 3 refuses to register an
// identifier or a name it already knows, so an existing entry is reused.
void registerObject(std::size_t i) {
  const ObjectSpec& spec = kObjects[i];
  int nid = nidOfOid(spec.oid);
  if (nid == NID_undef) {
    nid = OBJ_create(spec.oid, spec.shortName, spec.longName);
    if (nid == NID_undef) {
      ERR_clear_error();
      ZQX_LOG("OBJ_create %s failed", spec.oid);
      return;
    }
  }
  g_objectNids[i] = nid;
  const char* sn = OBJ_nid2sn(nid);
  const char* ln = OBJ_nid2ln(nid);
  g_aliased[i] = sn == nullptr || ln == nullptr || std::strcmp(sn, spec.shortName) != 0 ||
                 std::strcmp(ln, spec.longName) != 0;
}

void runSetUp() {
  brix::ossl::init();
  brix::ossl::exDataIndexes();
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
  if (!g_objectsRegistered) {
    for (std::size_t i = 0; i < kObjects.size(); ++i) registerObject(i);
    g_objectsRegistered = true;
  }
  // Every string type except BMPString.
  ASN1_STRING_set_default_mask(~0x800UL);
  // OpenSSL 3 locks its own tables and seeds its generator from the
  // operating system, so no locking callback or seeding is installed here.
  g_initialised = true;
}

// The library's own names of nid where they differ from OpenSSL's, else null.
const ObjectSpec* aliasOf(int nid) {
  zqxCryptEnsureInit();
  for (std::size_t i = 0; i < kObjects.size(); ++i) {
    if (g_aliased[i] && g_objectNids[i] == nid) return &kObjects[i];
  }
  return nullptr;
}

// ---- Error queue ----------------------------------------------------------

struct ErrorEntry {
  unsigned long code = 0;
  std::string file;
  int line = 0;
  std::string function;
  std::string data;
  int flags = 0;
};

thread_local std::string t_errorFile;
thread_local std::string t_errorData;

void pushBack(const ErrorEntry& e) {
  ERR_new();
  ERR_set_debug(e.file.empty() ? nullptr : e.file.c_str(), e.line,
                e.function.empty() ? nullptr : e.function.c_str());
  if (e.data.empty()) {
    ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), nullptr);
  } else {
    ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), "%s", e.data.c_str());
  }
}

}  // namespace

extern "C" {

void ZQXCrypt_SetMemoryFunctions(ZQXCryptMallocFn allocate, ZQXCryptReallocFn reallocate,
                                 ZQXCryptFreeFn release) {
  g_malloc = allocate;
  g_realloc = reallocate;
  g_free = release;
}

void* ZQXCrypt_Malloc(std::size_t size) {
  void* p = g_malloc != nullptr ? g_malloc(size) : std::malloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* ZQXCrypt_Realloc(void* pointer, std::size_t size) {
  return g_realloc != nullptr ? g_realloc(pointer, size) : std::realloc(pointer, size);
}

void ZQXCrypt_Free(void* pointer) {
  if (pointer == nullptr) return;
  if (g_free != nullptr) {
    g_free(pointer);
  } else {
    std::free(pointer);
  }
}

void* zqxCryptHeaderAlloc(std::size_t size) {
  auto* h = static_cast<AllocHeader*>(std::malloc(sizeof(AllocHeader) + size));
  if (h == nullptr) return nullptr;
  h->allocate = &std::malloc;
  h->reallocate = &std::realloc;
  h->release = &std::free;
  return h + 1;
}

void* zqxCryptHeaderRealloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) return zqxCryptHeaderAlloc(size);
  auto* h = static_cast<AllocHeader*>(pointer) - 1;
  auto* fresh = static_cast<AllocHeader*>(h->reallocate(h, sizeof(AllocHeader) + size));
  return fresh != nullptr ? fresh + 1 : nullptr;
}

void zqxCryptHeaderFree(void* pointer) {
  if (pointer == nullptr) return;
  auto* h = static_cast<AllocHeader*>(pointer) - 1;
  h->release(h);
}

int zqxCryptCreateHandle(ZQXCryptHandle** out, std::uint32_t type, void* object,
                         const ZQXCryptObjectMethod* objectMethods,
                         const ZQXCryptKeyMethod* keyMethods) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  auto* h = static_cast<ZQXCryptHandle*>(ZQXCrypt_Malloc(sizeof(ZQXCryptHandle)));
  if (h == nullptr) return ZQX_E_NO_MEMORY;
  h->type = type;
  h->object = object;
  h->objectMethods = objectMethods;
  h->keyMethods = keyMethods;
  *out = h;
  return ZQX_OK;
}

void ZQXCrypt_FreeHandle(ZQXCryptHandle* handle) {
  if (handle == nullptr) return;
  if (handle->objectMethods != nullptr && handle->objectMethods->free != nullptr) {
    handle->objectMethods->free(handle);
    return;
  }
  if (handle->object != nullptr) {
    switch (handle->type) {
      case ZQX_TYPE_STORE:
        X509_STORE_free(static_cast<X509_STORE*>(handle->object));
        break;
      case ZQX_TYPE_DIGEST:
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(handle->object));
        break;
      case ZQX_TYPE_CIPHER:
        zqxCryptFreeCipherContext(handle->object);
        break;
      default:
        break;
    }
  }
  ZQXCrypt_Free(handle);
}

void ZQXCrypt_FreeBlob(ZQXCryptBlob* blob) {
  if (blob == nullptr || blob->bytes == nullptr) return;
  // Blobs carry decrypted data and key components too: wipe before release.
  if (blob->length > 0) OPENSSL_cleanse(blob->bytes, static_cast<std::size_t>(blob->length));
  ZQXCrypt_Free(blob->bytes);
  blob->bytes = nullptr;
  blob->length = 0;
}

int zqxCryptBlobPut(ZQXCryptBlob* blob, const void* data, int length, bool text) {
  if (blob == nullptr || length < 0) return ZQX_E_INVALID_ARG;
  if (blob->bytes == nullptr) {
    std::size_t size = static_cast<std::size_t>(length) + (text ? 1 : 0);
    auto* p = static_cast<unsigned char*>(ZQXCrypt_Malloc(size == 0 ? 1 : size));
    if (p == nullptr) return ZQX_E_NO_MEMORY;
    if (length > 0) std::memcpy(p, data, static_cast<std::size_t>(length));
    blob->bytes = p;
    blob->length = length;
    return ZQX_OK;
  }
  if (blob->length < length) {
    blob->length = length;
    return ZQX_E_BUFFER_TOO_SMALL;
  }
  if (length > 0) std::memcpy(blob->bytes, data, static_cast<std::size_t>(length));
  blob->length = length;
  return ZQX_OK;
}

void ZQXCrypt_Init(void) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (!g_initialised) runSetUp();
  ++g_references;
}

void ZQXCrypt_Cleanup(void) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (g_references == 0) return;
  if (--g_references > 0) return;
  // The last reference is gone. OpenSSL 3 keeps added objects, algorithm
  // tables and providers until the process ends (its clean-up functions are
  // no-ops, and unloading providers would pull algorithms from under other
  // users of this process), so only the calling thread's error state is
  // dropped; a later Init runs the idempotent set-up again.
  ERR_clear_error();
  g_initialised = false;
}

void zqxCryptEnsureInit(void) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (!g_initialised) runSetUp();
}

void zqxCryptAddDigest(const void* evpMd) {
  const auto* md = static_cast<const EVP_MD*>(evpMd);
  if (md == nullptr) return;
  EVP_add_digest(md);
  struct Alias {
    int nid;
    const char* alias;
    const char* name;
  };
  static constexpr Alias kAliases[] = {
      {NID_md5, "ssl2-md5", "MD5"},
      {NID_md5, "ssl3-md5", "MD5"},
      {NID_sha1, "ssl3-sha1", "SHA1"},
      {NID_sha1, "RSA-SHA1-2", "RSA-SHA1"},
      {NID_dsa, "DSA-SHA1-old", "DSA-SHA1"},
      {NID_dsa, "DSS1", "DSA-SHA1"},
      {NID_dsa, "dss1", "DSA-SHA1"},
      {NID_ripemd160, "ripemd", "RIPEMD160"},
      {NID_ripemd160, "rmd160", "RIPEMD160"},
  };
  const int nid = EVP_MD_get_type(md);
  const int pkeyType = EVP_MD_get_pkey_type(md);
  for (const Alias& a : kAliases) {
    // The SHA-1 digest for DSA keys is told apart by its key type.
    bool match = a.nid == NID_dsa ? (nid == NID_sha1 && pkeyType == NID_dsaWithSHA1) : nid == a.nid;
    if (match) OBJ_NAME_add(a.alias, OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS, a.name);
  }
}

unsigned long zqxCryptPopLastError(void) {
  return zqxCryptGetErrorEntry(1, nullptr, nullptr, nullptr, nullptr);
}

unsigned long zqxCryptGetErrorEntry(int removeEntry, const char** file, int* line,
                                    const char** data, int* dataFlags) {
  ErrorEntry last;
  if (removeEntry == 0) {
    const char* f = nullptr;
    const char* d = nullptr;
    int l = 0;
    int fl = 0;
    last.code = ERR_peek_last_error_all(&f, &l, nullptr, &d, &fl);
    last.file = f != nullptr ? f : "";
    last.line = l;
    last.data = (d != nullptr && (fl & ERR_TXT_STRING) != 0) ? d : "";
    last.flags = fl;
  } else {
    // OpenSSL hands out the earliest entry only: drain the queue, keep the
    // last entry, and put the earlier ones back in their order.
    std::vector<ErrorEntry> entries;
    for (;;) {
      const char* f = nullptr;
      const char* fn = nullptr;
      const char* d = nullptr;
      int l = 0;
      int fl = 0;
      unsigned long code = ERR_get_error_all(&f, &l, &fn, &d, &fl);
      if (code == 0) break;
      ErrorEntry e;
      e.code = code;
      e.file = f != nullptr ? f : "";
      e.line = l;
      e.function = fn != nullptr ? fn : "";
      e.data = (d != nullptr && (fl & ERR_TXT_STRING) != 0) ? d : "";
      e.flags = fl;
      entries.push_back(std::move(e));
    }
    if (!entries.empty()) {
      last = std::move(entries.back());
      entries.pop_back();
      for (const ErrorEntry& e : entries) pushBack(e);
    }
  }
  if (last.code == 0) {
    last.file.clear();
    last.data.clear();
  }
  t_errorFile = last.file.empty() ? "NA" : last.file;
  t_errorData = last.data;
  if (file != nullptr) *file = t_errorFile.c_str();
  if (line != nullptr) *line = last.line;
  if (data != nullptr) *data = t_errorData.c_str();
  if (dataFlags != nullptr) *dataFlags = last.flags;
  return last.code;
}

int zqxCryptObjectNid(ZQXCryptObject which) {
  if (which < 0 || which >= ZQX_OBJ_COUNT) return NID_undef;
  zqxCryptEnsureInit();
  return g_objectNids[which];
}

const char* zqxCryptObjShortName(int nid) {
  if (nid == NID_undef) return nullptr;
  const ObjectSpec* alias = aliasOf(nid);
  return alias != nullptr ? alias->shortName : OBJ_nid2sn(nid);
}

const char* zqxCryptObjLongName(int nid) {
  if (nid == NID_undef) return nullptr;
  const ObjectSpec* alias = aliasOf(nid);
  return alias != nullptr ? alias->longName : OBJ_nid2ln(nid);
}

int zqxCryptObjTextToNid(const char* text) {
  if (text == nullptr) return NID_undef;
  zqxCryptEnsureInit();
  for (std::size_t i = 0; i < kObjects.size(); ++i) {
    if (g_objectNids[i] != NID_undef && (std::strcmp(text, kObjects[i].shortName) == 0 ||
                                         std::strcmp(text, kObjects[i].longName) == 0)) {
      return g_objectNids[i];
    }
  }
  int nid = OBJ_txt2nid(text);
  if (nid == NID_undef) ERR_clear_error();
  return nid;
}

}  // extern "C"

int zqxCryptCheckHandle(const ZQXCryptHandle* handle, unsigned int expectedType,
                        const char* paramName, const char* source, int line, const char* function) {
  if (handle == nullptr || handle->object == nullptr) {
    ZQLogWrite(ZQX_LOG_LEVEL, "%s %d %s %s %X is NULL", source, line, function, paramName,
               expectedType);
    return ZQX_E_INVALID_ARG;
  }
  if (handle->type != expectedType) {
    ZQLogWrite(ZQX_LOG_LEVEL, "%s %d %s %s %X type mismatch", source, line, function, paramName,
               expectedType);
    return ZQX_E_WRONG_TYPE;
  }
  return ZQX_OK;
}
