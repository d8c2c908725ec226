// Memory, blobs, handles, the library's provider context, the CNG binding
// and key records.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "platform/ossl/Providers.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

// Process-wide, set once: the library's default provider context.
HCRYPTPROV g_defaultContext = 0;
// The CNG library's file name or path. setCngLibraryName changes it, and cngLibraryPath reads it
// on each load, so a change affects only tables loaded afterwards.
std::string g_cngLibrary = kNcryptLibrary;

// Forwards each platform CryptoAPI log line to the component logger at info level; zqxCAPIInitOnce
// installs it.
void capiLogSink(const char* line) { ZQLOG(ZQLOG_INFO, "%s", line); }

// A security descriptor with no DACL: what the machine key set request
// names. The stand-in ignores it (containers stay owner-only).
constexpr unsigned char kNullDaclDescriptor[20] = {1, 0, 0x04, 0x80};

// Windows error values the CNG binding logs.
constexpr unsigned kErrorModNotFound = 126;
constexpr unsigned kErrorProcNotFound = 127;

// Symbol names in the exact order of ZQCNG_FunctionTable's function-pointer slots after module.
// ZQCNG_LoadLibraryProcess fills slot i from name i, so reordering either side pairs the wrong
// pointers.
constexpr const char* kCngNames[] = {
    "BCryptOpenAlgorithmProvider", "BCryptCloseAlgorithmProvider", "BCryptGetProperty",
    "BCryptCreateHash",            "BCryptDestroyHash",            "BCryptHashData",
    "BCryptFinishHash",            "NCryptSetProperty",            "NCryptGetProperty",
    "NCryptSignHash",              "NCryptEncrypt",                "NCryptDecrypt",
    "NCryptFreeObject",            "NCryptCreatePersistedKey",     "NCryptOpenKey",
    "NCryptFinalizeKey",           "NCryptOpenStorageProvider",    "BCryptDestroyKey",
    "NCryptDeleteKey",             "NCryptEnumStorageProviders",   "NCryptFreeBuffer",
};
// Holds the table to one module pointer plus one pointer per name, which the slot arithmetic in
// ZQCNG_LoadLibraryProcess relies on.
static_assert(sizeof(ZQCNG_FunctionTable) == sizeof(void*) * (1 + std::size(kCngNames)));

// The CNG library is installed beside libbrix_platform.so (the program
// folder); it is loaded by its full path there, never searched for.
std::string cngLibraryPath() {
  // A name containing '/' is taken as a path and used unchanged.
  if (g_cngLibrary.find('/') != std::string::npos) return g_cngLibrary;
  Dl_info info{};
  // dladdr on a function of the platform library yields the file it was loaded from; for example
  // "/a/b/libx.so" gives "/a/b/" followed by the name.
  if (::dladdr(reinterpret_cast<void*>(&brix::secureZero), &info) != 0 && info.dli_fname != nullptr) {
    std::string dir = info.dli_fname;
    const std::size_t slash = dir.rfind('/');
    if (slash != std::string::npos) return dir.substr(0, slash + 1) + g_cngLibrary;
  }
  // When no directory can be found, the bare name goes to dlopen.
  return g_cngLibrary;
}

// The keyset errors after which zqxCAPIAcquireContext may retry with CRYPT_NEWKEYSET.
bool keysetMissing(DWORD e) {
  return e == NTE_BAD_KEYSET || e == NTE_KEYSET_NOT_DEF || e == NTE_BAD_KEYSET_PARAM;
}

}  // namespace

namespace brix::token {
// A null name restores kNcryptLibrary.
void setCngLibraryName(const char* name) { g_cngLibrary = name != nullptr ? name : kNcryptLibrary; }

// Runs at every context acquisition and store load; repeated calls install the same sink again.
void zqxCAPIInitOnce() {
  brix::ossl::init();  // once per process by itself
  setLogSink(capiLogSink);
}
}  // namespace brix::token

extern "C" {

// The memory is zero-filled, and a zero size asks for one byte, so a successful call never yields
// a null pointer.
void* ZQXCAPI_Malloc(std::size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void ZQXCAPI_Free(void* pointer) { std::free(pointer); }
void* ZQXCAPI_Realloc(void* pointer, std::size_t size) { return std::realloc(pointer, size); }

// Leaves data null and length 0, so freeing the same blob again does nothing.
void ZQXCAPI_FreeBlob(ZQXCAPIBlob* blob) {
  if (blob == nullptr || blob->data == nullptr) return;
  ZQXCAPI_Free(blob->data);
  blob->data = nullptr;
  blob->length = 0;
}

// When the handle has an object free method, that method receives the whole handle and this
// function does not free it, so the method must free the handle too; freeSignerInfo and freePkcs7
// do. Otherwise the object is released by type here and the handle freed after; objects of other
// types are not released. Always returns 0.
int ZQXCAPI_FreeHandle(ZQXCAPIHandle* handle) {
  if (handle == nullptr) return 0;
  if (handle->objectMethods != nullptr && handle->objectMethods->free != nullptr) {
    handle->objectMethods->free(handle);
    return 0;
  }
  if (handle->object != nullptr) {
    switch (handle->type) {
      case ZQXCAPI_TYPE_HASH:
        zqxCAPIFreeHash(static_cast<ZQXCAPIHash*>(handle->object));
        break;
      case ZQXCAPI_TYPE_SYMMETRIC_KEY:
        zqxCAPIFreeSymmetricKey(static_cast<ZQXCAPISymmetricKey*>(handle->object));
        break;
      case ZQXCAPI_TYPE_HMAC:
        zqxCAPIFreeHMAC(static_cast<ZQXCAPIHMAC*>(handle->object));
        break;
      case ZQXCAPI_TYPE_STORE_SET:
        zqxCAPIFreeStoreSet(static_cast<ZQXCAPIStoreSet*>(handle->object));
        break;
      case ZQXCAPI_TYPE_CERT:
        CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(handle->object));
        break;
      default:
        break;
    }
  }
  ZQXCAPI_Free(handle);
  return 0;
}

// Wraps object without copying it; the handle then owns it as ZQXCAPI_FreeHandle describes. On
// allocation failure it returns 5002 and leaves *out unchanged.
int zqxCAPICreateHandle(ZQXCAPIHandle** out, std::uint32_t type, void* object,
                        const ZQXCAPIObjectMethod* methods, void* fourth) {
  auto* h = static_cast<ZQXCAPIHandle*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIHandle)));
  if (h == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    return 5002;
  }
  h->type = type;
  h->object = object;
  h->objectMethods = methods;
  h->fourth = fourth;
  *out = h;
  return 0;
}

// An empty blob gets a fresh buffer of count+1 zeroed bytes, so the data stays zero-terminated. An
// existing buffer is reused only when its current length holds count; otherwise 5003 is returned
// and the blob is untouched.
int zqxCAPIAssignBlob(ZQXCAPIBlob* blob, const unsigned char* bytes, std::uint32_t count) {
  if (blob->data == nullptr) {
    auto* p = static_cast<unsigned char*>(ZQXCAPI_Malloc(std::size_t{count} + 1));
    if (p == nullptr) {
      ZQXCAPI_LOG_MALLOC();
      return 5002;
    }
    if (count != 0) std::memcpy(p, bytes, count);
    blob->data = p;
  } else {
    if (blob->length < count) return 5003;
    if (count != 0) std::memcpy(blob->data, bytes, count);
  }
  blob->length = count;
  return 0;
}

// A negative count measures text up to its terminator. The text is converted to code page 0 before
// it is stored as bytes.
int zqxCAPIAssignBlobW(ZQXCAPIBlob* blob, const char16_t* text, int count) {
  if (text == nullptr) return 5005;
  std::size_t n = count < 0 ? brix::u16len(text) : static_cast<std::size_t>(count);
  auto converted = brix::codepage::fromUtf16(0, std::u16string_view(text, n));
  if (!converted || (converted->empty() && count >= 0)) {
    ZQXCAPI_LOG_CALL("WideCharToMultiByte", 0);
    return 5001;
  }
  // A count of -1 converts the terminating zero too.
  if (count < 0) converted->push_back('\0');
  return zqxCAPIAssignBlob(blob, reinterpret_cast<const unsigned char*>(converted->data()),
                           static_cast<std::uint32_t>(converted->size()));
}

// Reverses in place by swapping from both ends. Length 4 swaps bytes 0 and 3, then 1 and 2, then
// stops when i+1 equals j; lengths 0 and 1 do nothing.
void zqxCAPIReverseBytes(ZQXCAPIBlob* blob) {
  if (blob == nullptr || blob->data == nullptr) return;
  for (std::uint32_t i = 0, j = blob->length; i + 1 < j; ++i, --j) {
    std::swap(blob->data[i], blob->data[j - 1]);
  }
}

// Walks kZQXCAPIProviders in order, or only the provider named by *providerName, trying the plain
// key set and then the machine key set. A null container means the library's default context: a
// verify-only context is tried first, then the default container, and the result is cached in
// g_defaultContext for later calls. Returns 0 when no provider succeeds.
HCRYPTPROV zqxCAPIAcquireContext(const char16_t* container, int create, char** providerName) {
  brix::token::zqxCAPIInitOnce();
  const bool isDefault = container == nullptr;
  if (isDefault && g_defaultContext != 0) return g_defaultContext;
  std::string name =
      isDefault ? std::string(kZQXCAPIDefaultContainer) : brix::utf16ToUtf8(container);
  const char* wanted = providerName != nullptr ? *providerName : nullptr;
  HCRYPTPROV ctx = 0;
  const ZQXCAPIProviderRow* chosen = nullptr;
  for (const auto& p : kZQXCAPIProviders) {
    if (wanted != nullptr && std::strcmp(wanted, p.name) != 0) continue;
    for (DWORD keyset : {DWORD{0}, CRYPT_MACHINE_KEYSET}) {
      // The verify-only attempt needs no container, so the default path can succeed without any
      // key set existing.
      if (isDefault && CryptAcquireContextA(&ctx, nullptr, p.name, p.type, CRYPT_VERIFYCONTEXT)) {
        chosen = &p;
        break;
      }
      if (CryptAcquireContextA(&ctx, name.c_str(), p.name, p.type, keyset)) {
        chosen = &p;
        break;
      }
      const DWORD e = GetLastError();
      ZQXCAPI_LOG_CALL("CryptAcquireContext", e);
      // Creating a key set is tried only when create is set and the failure says the key set is
      // absent; any other error moves on to the next attempt.
      if (!keysetMissing(e) || !create) continue;
      if (CryptAcquireContextA(&ctx, name.c_str(), p.name, p.type, keyset | CRYPT_NEWKEYSET)) {
        if (keyset == CRYPT_MACHINE_KEYSET &&
            !CryptSetProvParam(ctx, PP_KEYSET_SEC_DESCR, kNullDaclDescriptor, 4)) {
          ZQXCAPI_LOG_LASTERROR("CryptSetProvParam");
        }
        chosen = &p;
        break;
      }
      ZQXCAPI_LOG_LASTERROR("CryptAcquireContext");
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) return 0;
  // The chosen provider's name is returned in a ZQXCAPI_Malloc copy only when the caller passed a
  // pointer to null; a failed copy leaves it null.
  if (providerName != nullptr && *providerName == nullptr) {
    const std::size_t n = std::strlen(chosen->name);
    auto* copy = static_cast<char*>(ZQXCAPI_Malloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, chosen->name, n + 1);
    *providerName = copy;
  }
  if (isDefault) g_defaultContext = ctx;
  return ctx;
}

void zqxCAPIReleaseContext(HCRYPTPROV context) {
  // The cached default context is shared by the whole process and is never released here.
  if (context == 0 || context == g_defaultContext) return;
  if (!CryptReleaseContext(context, 0)) ZQXCAPI_LOG_LASTERROR("CryptReleaseContext");
}

// On success, table->module holds the dlopen handle and each slot holds its symbol. A missing
// symbol returns 5004 with the module still recorded, so ZQCNG_Free can close it.
int ZQCNG_LoadLibraryProcess(ZQCNG_FunctionTable* table) {
  if (table == nullptr) return 5005;
  void* module = ::dlopen(cngLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ZQLogWrite(ZQLOG_DEBUG, "%s %d %s LoadLibrary '%s' %X", __FILE_NAME__, __LINE__, __func__,
               "CNG_LIB", kErrorModNotFound);
    return 5004;
  }
  table->module = module;
  // The function pointers start right after module, as the static_assert on the table's size
  // requires.
  void** slots = reinterpret_cast<void**>(&table->module) + 1;
  for (std::size_t i = 0; i < std::size(kCngNames); ++i) {
    slots[i] = ::dlsym(module, kCngNames[i]);
    if (slots[i] == nullptr) {
      ZQLogWrite(ZQLOG_DEBUG, "%s %d %s GetProcAddress '%s' %X", "ZQCNG_f", __LINE__, __func__,
                 kCngNames[i], kErrorProcNotFound);
      return 5004;
    }
  }
  return 0;
}

// On any failure *out is null, and the partial table has already been closed and freed.
int ZQCNG_Init(ZQCNG_FunctionTable** out) {
  if (out == nullptr) return 5005;
  auto* table = static_cast<ZQCNG_FunctionTable*>(ZQXCAPI_Malloc(sizeof(ZQCNG_FunctionTable)));
  if (table == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    return 5002;
  }
  const int rc = ZQCNG_LoadLibraryProcess(table);
  if (rc != 0) {
    ZQCNG_Free(&table);
    *out = nullptr;
    return rc;
  }
  *out = table;
  return 0;
}

void ZQCNG_Free(ZQCNG_FunctionTable** table) {
  if (table == nullptr || *table == nullptr) return;
  if ((*table)->module != nullptr) ::dlclose((*table)->module);
  // Zeroes the table before freeing it so no function pointer outlives the closed module; *table
  // becomes null, so a second call returns at once.
  std::memset(*table, 0, sizeof(ZQCNG_FunctionTable));
  ZQXCAPI_Free(*table);
  *table = nullptr;
}

// With keep nonzero, only the record and its CNG table are freed and the key handles stay open.
// keySpec -1 marks a CNG key: the CNG table is loaded on demand to destroy the public key and to
// free the provider through NCryptFreeObject. Otherwise the CryptoAPI key is destroyed, its
// context released (the default context is left alone), and any CNG public key destroyed the same
// way.
void zqxCAPIFreeKey(ZQXCAPIKey* key) {
  if (key == nullptr) return;
  if (key->keep == 0) {
    if (key->keySpec == -1) {
      if (key->cng == nullptr && ZQCNG_Init(&key->cng) != 0) key->cng = nullptr;
      if (key->cng != nullptr) {
        if (key->cngPublicKey != 0)
          key->cng->BCryptDestroyKey(reinterpret_cast<BCRYPT_KEY_HANDLE>(key->cngPublicKey));
        if (key->provider != 0) key->cng->NCryptFreeObject(key->provider);
      }
    } else {
      if (key->key != 0 && !CryptDestroyKey(key->key)) ZQXCAPI_LOG_LASTERROR("CryptDestroyKey");
      zqxCAPIReleaseContext(key->provider);
      if (key->cngPublicKey != 0) {
        if (key->cng == nullptr && ZQCNG_Init(&key->cng) != 0) key->cng = nullptr;
        if (key->cng != nullptr)
          key->cng->BCryptDestroyKey(reinterpret_cast<BCRYPT_KEY_HANDLE>(key->cngPublicKey));
      }
    }
  }
  ZQCNG_Free(&key->cng);
  ZQXCAPI_Free(key);
}

}  // extern "C"
