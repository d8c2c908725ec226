#pragma once
// Core of the certificate crypto library: memory functions, handle creation
// and release, the blob output rule, initialisation and clean-up, the OpenSSL
// error queue, argument checks and the library's own object identifiers.
#include <cstddef>
#include <cstdint>

#include "crypto/ZQXCryptTypes.h"

extern "C" {

// ---- Memory ---------------------------------------------------------------
using ZQXCryptMallocFn = void* (*)(std::size_t size);
using ZQXCryptReallocFn = void* (*)(void* pointer, std::size_t size);
using ZQXCryptFreeFn = void (*)(void* pointer);

// Installs caller allocation functions; a null one falls back to the C library.
void ZQXCrypt_SetMemoryFunctions(ZQXCryptMallocFn allocate, ZQXCryptReallocFn reallocate,
                                 ZQXCryptFreeFn release);
// Zero-filled block of size bytes, or null.
void* ZQXCrypt_Malloc(std::size_t size);
void* ZQXCrypt_Realloc(void* pointer, std::size_t size);
void ZQXCrypt_Free(void* pointer);

// Blocks that carry their own allocate/reallocate/free functions in a header
// in front of the address handed out. Reallocating null allocates.
void* zqxCryptHeaderAlloc(std::size_t size);
void* zqxCryptHeaderRealloc(void* pointer, std::size_t size);
void zqxCryptHeaderFree(void* pointer);

// ---- Handles and blobs ----------------------------------------------------
// 0 or 5002 (then the object still belongs to the caller).
int zqxCryptCreateHandle(ZQXCryptHandle** out, std::uint32_t type, void* object,
                         const ZQXCryptObjectMethod* objectMethods,
                         const ZQXCryptKeyMethod* keyMethods);
// Null is ignored. With an object table its free slot releases object and
// handle; otherwise by type (8 X509_STORE, 9 EVP_MD_CTX, 10 cipher-context
// record, released wiped by zqxCryptFreeCipherContext).
void ZQXCrypt_FreeHandle(ZQXCryptHandle* handle);
// Wipes length bytes, releases them and leaves the blob empty; null and
// empty blobs are left.
void ZQXCrypt_FreeBlob(ZQXCryptBlob* blob);

// The output rule for one result of length bytes:
// - blob->bytes null: a new ZQXCrypt_Malloc buffer of length bytes (plus one
//   uncounted zero byte when text is set); 5002 when none can be had;
// - blob->bytes set: 5003 with blob->length := length when the capacity is
//   smaller (nothing written), else the data is copied and length set.
int zqxCryptBlobPut(ZQXCryptBlob* blob, const void* data, int length, bool text);

// ---- Initialisation -------------------------------------------------------
// Reference-counted: each ZQXCrypt_Init takes one reference, each
// ZQXCrypt_Cleanup drops one; the set-up runs once and is undone only when
// the last reference goes. A Cleanup without a reference does nothing.
void ZQXCrypt_Init(void);
void ZQXCrypt_Cleanup(void);
// What the library's own entry points call before using OpenSSL's tables
// (in place of ZQXCrypt_Init): runs the set-up when it has not run, without
// taking a reference, so entry points never keep the library alive.
void zqxCryptEnsureInit(void);
// Registers a digest and its historical alias names.
void zqxCryptAddDigest(const void* evpMd);

// ---- OpenSSL error queue --------------------------------------------------
// Takes the most recent entry off the calling thread's queue; 0 when empty.
unsigned long zqxCryptPopLastError(void);
// The most recent entry, removed when removeEntry is set. file ("NA" when
// none), data ("" when none) point to storage valid until the calling
// thread's next call.
unsigned long zqxCryptGetErrorEntry(int removeEntry, const char** file, int* line,
                                    const char** data, int* dataFlags);

// ---- Extra object identifiers ---------------------------------------------
// The numeric identifiers of the library's registered objects (0 before
// initialisation). Where OpenSSL 3 already knows an identifier it cannot be
// registered again, so its existing NID is used and the library's names are
// kept in an alias table.
enum ZQXCryptObject {
  ZQX_OBJ_MS_SMARTCARD_LOGIN = 0,
  ZQX_OBJ_SUBJECT_DIRECTORY_ATTRIBUTES,
  ZQX_OBJ_GPKI_51,
  ZQX_OBJ_GPKI_1,
  ZQX_OBJ_GPKI_101,
  ZQX_OBJ_GPKI_2,
  ZQX_OBJ_GPKI_102,
  ZQX_OBJ_EMAIL,
  ZQX_OBJ_GPKI_202,
  ZQX_OBJ_MS_CMC_DATA,
  ZQX_OBJ_APPLE_MERCHANT_ID,
  ZQX_OBJ_COUNT
};
int zqxCryptObjectNid(ZQXCryptObject which);
// Short and long names as the library prints them: the alias table first,
// then OpenSSL's names. Null for an unknown NID.
const char* zqxCryptObjShortName(int nid);
const char* zqxCryptObjLongName(int nid);
// Name text (short name, long name, or dotted identifier) to NID, with the
// library's names taking precedence; NID_undef (0) when unknown.
int zqxCryptObjTextToNid(const char* text);

}  // extern "C"
