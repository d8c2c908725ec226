#pragma once
// The CryptoAPI library of the components (ZQXCAPI): plain functions over
// the CryptoAPI stand-in, typed handles with per-type method tables,
// length-and-bytes blobs and integer status codes (0 success).
//
// Blob rule: data null on entry -> the library allocates (ZQXCAPI_Malloc)
// and the caller frees with ZQXCAPI_FreeBlob; data set -> it is the caller's
// buffer of `length` bytes, and a result that does not fit gives 5003
// without writing into it (each function says whether the needed length is
// written back).
#include <cstddef>
#include <cstdint>

#include "platform/capi/CapiTypes.h"
#include "platform/capi/Cng.h"
#include "platform/capi/Store.h"

struct ZQXCAPIHandle;

struct ZQXCAPIBlob {
  std::uint32_t length;
  unsigned char* data;
};

// A small name/value tree (certificate extensions and names): each entry
// has a name and either a blob or, when nested is 1, a list of its own.
// The list owns its entries; zqxCAPIFreeNameList frees them all.
struct ZQXCAPINameEntry;
struct ZQXCAPINameList {
  std::uint32_t count;
  ZQXCAPINameEntry* entries;
};
struct ZQXCAPINameEntry {
  std::int32_t nested;
  char* name;
  union {
    ZQXCAPIBlob blob;
    ZQXCAPINameList list;
  } value;
};

// Per-type object methods, in the same order as the crypto library's table,
// so a handle of either library is released through its own free slot.
struct ZQXCAPIObjectMethod {
  int (*encode)(ZQXCAPIHandle* handle, ZQXCAPIBlob* out, std::uint32_t flags, int* armour);
  int (*decode)(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags,
                void* ignored);
  int (*sign)(ZQXCAPIHandle* handle, ZQXCAPIHandle* key, int flags);
  int (*verify)(ZQXCAPIHandle* handle, ZQXCAPIHandle* key);
  void (*free)(ZQXCAPIHandle* handle);
};

struct ZQXCAPIKeyMethod {
  int (*encrypt)(ZQXCAPIHandle* key, const unsigned char* data, int length, void* ignored,
                 ZQXCAPIBlob* out);
  int (*decrypt)(ZQXCAPIHandle* key, const unsigned char* data, int length, void* ignored,
                 ZQXCAPIBlob* out);
  int (*sign)(ZQXCAPIHandle* key, const unsigned char* data, int length, const char* pin,
              std::uint32_t flags, ZQXCAPIBlob* out);
  int (*verify)(ZQXCAPIHandle* key, const unsigned char* signature, int signatureLength,
                const unsigned char* data, int dataLength, std::uint32_t flags);
  int (*size)(ZQXCAPIHandle* key);
  int (*keyType)(ZQXCAPIHandle* key);
  void* spare[3];
};

struct ZQXCAPIHandle {
  std::uint32_t type;
  void* object;
  const ZQXCAPIObjectMethod* objectMethods;
  // Key handles: the key method table; PKCS#7 handles: an owned blob with
  // the message's DER; otherwise null.
  union {
    const ZQXCAPIKeyMethod* keyMethods;
    ZQXCAPIBlob* encoding;
    void* fourth;
  };
};

enum : std::uint32_t {
  ZQXCAPI_TYPE_CERT = 1,
  ZQXCAPI_TYPE_PKCS7 = 4,
  ZQXCAPI_TYPE_SIGNER_INFO = 5,
  ZQXCAPI_TYPE_PRIVATE_KEY = 6,
  ZQXCAPI_TYPE_PUBLIC_KEY = 7,
  ZQXCAPI_TYPE_STORE_SET = 8,
  ZQXCAPI_TYPE_HASH = 9,
  ZQXCAPI_TYPE_SYMMETRIC_KEY = 10,
  ZQXCAPI_TYPE_HMAC = 14,
};

// The CNG entry points, bound by name from the stand-in's library.
struct ZQCNG_FunctionTable {
  void* module;
  BCryptOpenAlgorithmProviderFn BCryptOpenAlgorithmProvider;
  BCryptCloseAlgorithmProviderFn BCryptCloseAlgorithmProvider;
  BCryptGetPropertyFn BCryptGetProperty;
  BCryptCreateHashFn BCryptCreateHash;
  BCryptDestroyHashFn BCryptDestroyHash;
  BCryptHashDataFn BCryptHashData;
  BCryptFinishHashFn BCryptFinishHash;
  NCryptSetPropertyFn NCryptSetProperty;
  NCryptGetPropertyFn NCryptGetProperty;
  NCryptSignHashFn NCryptSignHash;
  NCryptEncryptFn NCryptEncrypt;
  NCryptDecryptFn NCryptDecrypt;
  NCryptFreeObjectFn NCryptFreeObject;
  NCryptCreatePersistedKeyFn NCryptCreatePersistedKey;
  NCryptOpenKeyFn NCryptOpenKey;
  NCryptFinalizeKeyFn NCryptFinalizeKey;
  NCryptOpenStorageProviderFn NCryptOpenStorageProvider;
  BCryptDestroyKeyFn BCryptDestroyKey;
  NCryptDeleteKeyFn NCryptDeleteKey;
  NCryptEnumStorageProvidersFn NCryptEnumStorageProviders;
  NCryptFreeBufferFn NCryptFreeBuffer;
};

// The object of key handles (types 6 and 7).
struct ZQXCAPIKey {
  char providerName[512];
  char containerName[512];
  std::uintptr_t provider;       // CSP context, or the CNG key of a CNG private key
  std::uintptr_t key;            // CryptoAPI key (0 for CNG keys)
  std::int32_t keySpec;          // 1 key exchange, 2 signature, -1 CNG
  std::uint32_t providerType;    // 0: CNG
  std::uint32_t keep;            // owned by the system's cache: never released here
  std::uintptr_t cngPublicKey;   // BCrypt key of a public key imported through CNG
  ZQCNG_FunctionTable* cng;      // owned; made on first need
};

// The object of store-set handles (type 8): the open stores in the order
// they were opened, and the selection bit that opened each.
struct ZQXCAPIStoreSet {
  std::uint32_t count;
  brix::capi::HCERTSTORE stores[9];
  std::uint32_t kinds[9];
};

// The default key container of the library's own provider context.
inline constexpr char kZQXCAPIDefaultContainer[] = "default.zqcapi.velkora.quillmora";

struct ZQXCAPIProviderRow {
  const char* name;
  std::uint32_t type;
};
inline constexpr ZQXCAPIProviderRow kZQXCAPIProviders[] = {
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", 24},
    {"Microsoft Enhanced Cryptographic Provider v1.0", 1},
};

extern "C" {

// Memory, blobs and handles.
void* ZQXCAPI_Malloc(std::size_t size);
void ZQXCAPI_Free(void* pointer);
void* ZQXCAPI_Realloc(void* pointer, std::size_t size);
void ZQXCAPI_FreeBlob(ZQXCAPIBlob* blob);
int ZQXCAPI_FreeHandle(ZQXCAPIHandle* handle);
int zqxCAPICreateHandle(ZQXCAPIHandle** out, std::uint32_t type, void* object,
                        const ZQXCAPIObjectMethod* methods, void* fourth);
int zqxCAPIAssignBlob(ZQXCAPIBlob* blob, const unsigned char* bytes, std::uint32_t count);
int zqxCAPIAssignBlobW(ZQXCAPIBlob* blob, const char16_t* text, int count);
void zqxCAPIReverseBytes(ZQXCAPIBlob* blob);

// Text coder.
int zqbase64_encode(const unsigned char* data, int length, char** text, int* textLength);
int zqbase64_encode_ex(const unsigned char* data, int length, char** text, int* textLength);
int zqbase64_decode(const char* text, int length, unsigned char** bytes, int* byteLength);
int ZQXCAPI_Encode(const unsigned char* data, int length, ZQXCAPIBlob* out, const char* label);
int ZQXCAPI_Decode(const char* text, int length, ZQXCAPIBlob* out, const char* labels);
int ZQXCAPI_HexDecode(const char* text, int length, unsigned char** out, int* count);
int ZQXCAPI_HexEncode(const unsigned char* bytes, int count, char** out, int* textLength);

// Provider contexts and CNG.
brix::capi::HCRYPTPROV zqxCAPIAcquireContext(const char16_t* container, int create,
                                             char** providerName);
void zqxCAPIReleaseContext(brix::capi::HCRYPTPROV context);
int ZQCNG_Init(ZQCNG_FunctionTable** out);
int ZQCNG_LoadLibraryProcess(ZQCNG_FunctionTable* table);
void ZQCNG_Free(ZQCNG_FunctionTable** table);
void zqxCAPIFreeKey(ZQXCAPIKey* key);

// Hashing, HMAC, key derivation and symmetric ciphers.
int ZQXCAPI_HashInit(ZQXCAPIHandle** out, std::uint32_t flags);
int ZQXCAPI_HashUpdate(ZQXCAPIHandle* hash, const unsigned char* data, int length,
                       std::uint32_t flags);
int ZQXCAPI_HashFinal(ZQXCAPIHandle* hash, std::uint32_t flags, ZQXCAPIBlob* out);
int ZQCAPI_readFileAndHash(const char16_t* path, std::uint32_t flags, void* ignored,
                           unsigned char** out, int* outLength);
// The same on a file that is already open (a page file the caller opened
// under its own rules): regular files only, none over the page file size
// limit (5002); the descriptor stays the caller's.
int ZQCAPI_readFdAndHash(int fd, std::uint32_t flags, void* ignored, unsigned char** out, int* outLength);
int ZQXCAPI_HMACInit(ZQXCAPIHandle** out, const unsigned char* key, int keyLength,
                     std::uint32_t flags);
int ZQXCAPI_HMACUpdate(ZQXCAPIHandle* hmac, const unsigned char* data, int length, void* ignored);
int ZQXCAPI_HMACFinal(ZQXCAPIHandle* hmac, void* ignored, ZQXCAPIBlob* out);
int PKCS5_PBKDF1_gen_keyiv(brix::capi::HCRYPTPROV context, brix::capi::ALG_ID hashAlg,
                           const unsigned char* password, int passwordLength,
                           const unsigned char* salt, int saltLength, int iterations,
                           unsigned char* key, int keyLength, unsigned char* iv, int ivLength);
int PKCS5_PBKDF2_gen_keyiv(brix::capi::HCRYPTPROV context, const unsigned char* password,
                           int passwordLength, const unsigned char* salt, int saltLength,
                           int iterations, unsigned char* key, int keyLength, unsigned char* iv,
                           int ivLength);
int zqxCAPIDeriveKeyIV(const char* password, int passwordLength, const unsigned char* salt,
                       int saltLength, int iterations, std::uint32_t flags, unsigned char* key,
                       int keyLength, unsigned char* iv, int ivLength);
int ZQXCAPI_GenerateKey(int keyType, const char* password, const unsigned char* salt,
                        int saltLength, int iterations, std::uint32_t flags, ZQXCAPIHandle** out);
brix::capi::HCRYPTKEY zqxCAPIImportRawKey(brix::capi::HCRYPTPROV context, brix::capi::ALG_ID alg,
                                          const unsigned char* key, int keyLength);
int ZQXCAPI_SetIV(ZQXCAPIHandle* key, const unsigned char* iv, void* ignored);
int ZQXCAPI_EncryptUpdate(ZQXCAPIHandle* key, const unsigned char* data, int length,
                          unsigned char* out, int* outLength);
int ZQXCAPI_DecryptUpdate(ZQXCAPIHandle* key, const unsigned char* data, int length,
                          unsigned char* out, int* outLength);
int ZQXCAPI_EncryptFinal(ZQXCAPIHandle* key, unsigned char* out, int* outLength);
int ZQXCAPI_DecryptFinal(ZQXCAPIHandle* key, unsigned char* out, int* outLength);
int ZQXCAPI_PasswordEncrypt(const char* password, const unsigned char* data, int length,
                            const unsigned char* salt, int saltLength, int iterations,
                            const unsigned char* iv, int keyType, std::uint32_t flags,
                            unsigned char** out, int* outLength);
int ZQXCAPI_PasswordDecrypt(const char* password, const unsigned char* data, int length,
                            const unsigned char* salt, int saltLength, int iterations,
                            const unsigned char* iv, int keyType, std::uint32_t flags,
                            unsigned char** out, int* outLength);

// Keys of certificates, signing and PKCS #7.
int ZQXCAPI_GetPrivateKey(ZQXCAPIHandle* cert, ZQXCAPIHandle** out);
int ZQXCAPI_GetCertPublicKey(ZQXCAPIHandle* cert, ZQXCAPIHandle** out);
int ZQXCAPI_SetPrivateKeyPin(ZQXCAPIHandle* key, const char* pin, std::uint32_t flags);
int ZQXCAPI_PureSign(ZQXCAPIHandle* key, const unsigned char* data, int length, const char* pin,
                     std::uint32_t flags, ZQXCAPIBlob* out);
int ZQXCAPI_PureVerify(ZQXCAPIHandle* key, const unsigned char* signature, int signatureLength,
                       const unsigned char* data, int dataLength, std::uint32_t flags);
int ZQXCAPI_KeySize(ZQXCAPIHandle* key);
int ZQXCAPI_PublicEncrypt(ZQXCAPIHandle* key, const unsigned char* data, int length, void* ignored,
                          ZQXCAPIBlob* out);
int ZQXCAPI_PrivateDecrypt(ZQXCAPIHandle* key, const unsigned char* data, int length, void* ignored,
                           ZQXCAPIBlob* out);
int zqxCAPICreateSignerInfo(ZQXCAPIHandle* cert, const unsigned char* signature, int signatureLength,
                            std::uint32_t hashCode, ZQXCAPIHandle** out);
int ZQXCAPI_ComposeSignature(ZQXCAPIHandle* cert, ZQXCAPIHandle* signerInfo, const unsigned char* content,
                             int contentLength, std::uint32_t flags, ZQXCAPIHandle** out);
int zqxCAPIComposeSignedData(ZQXCAPIHandle* cert, int signatureLength, const unsigned char* signature,
                             const unsigned char* content, int contentLength, std::uint32_t flags,
                             std::uint32_t hashCode, ZQXCAPIHandle** out);
int zqxCAPISignWithCertificate(ZQXCAPIHandle* cert, const unsigned char* content, int length,
                               const char* pin, std::uint32_t flags, std::uint32_t hashCode,
                               ZQXCAPIHandle** out);
// Typed objects to DER or base64/PEM text (flag 0x1000; armoured when
// *armour is non-zero) and back (flag 0x2000: from text).
int ZQXCAPI_EncodeObject(ZQXCAPIHandle* handle, std::uint32_t expectedType, ZQXCAPIBlob* out,
                         std::uint32_t flags, int* armour);
int ZQXCAPI_DecodeObject(ZQXCAPIHandle** out, std::uint32_t type, const unsigned char* data,
                         int length, std::uint32_t flags, void* ignored);
int zqxCAPIDecodePKCS7(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags);
int zqxCAPIDecodeSignerInfo(ZQXCAPIHandle** out, const unsigned char* data, int length,
                            std::uint32_t flags);

// Certificate stores, lookup and choice.
void zqxCAPIFreeStoreSet(ZQXCAPIStoreSet* set);
int ZQXCAPI_LoadStore(ZQXCAPIHandle** out, std::uint32_t selection, std::uint32_t options);
int ZQXCAPI_LoadStoreFromStoreFile(ZQXCAPIHandle** out, void* ignored);
// The certificates of every key of the provider's containers, in memory;
// option 0x20 leaves out the signature keys.
int ZQXCAPI_LoadStoreFromCSP(ZQXCAPIHandle** out, const char* provider, std::uint32_t options);
int ZQXCAPI_FindCertificate(ZQXCAPIHandle* set, const char* subject, const char* issuer,
                            const char* altName, std::uint32_t flags, std::uint32_t keyUsage,
                            ZQXCAPIHandle** out);
int zqxCAPIFindCertInUserStore(const char* subject, const char* issuer, const char* altName,
                               std::uint32_t flags, std::uint32_t keyUsage, ZQXCAPIHandle** out);
int zqxCAPIGetCertificate(ZQXCAPIStoreSet* set, const char* subject, const char* issuer,
                          const char* altName, std::uint32_t flags, std::uint32_t keyUsage,
                          ZQXCAPIHandle** out);
int zqxCAPIValidateCertSubjectA(brix::capi::PCCERT_CONTEXT cert, const char* filter, std::uint32_t flags);
int zqxCAPIValidateCertIssuer(brix::capi::PCCERT_CONTEXT cert, const char* filter, std::uint32_t flags);
int zqxCAPIValidateCertIssuerList(brix::capi::PCCERT_CONTEXT cert, const char* filter, std::uint32_t flags);
int zqxCAPIValidateCertSerial(brix::capi::PCCERT_CONTEXT cert, const char* list);
int zqxCAPICheckTimeValidity(brix::capi::PCCERT_CONTEXT cert, long long when);
int zqxCAPICheckKeyUsage(brix::capi::PCCERT_CONTEXT cert, std::uint32_t* bits);
// The whole signing flow: find the certificate, sign, PKCS #7 as base64
// text (free with ZQXCAPI_Free).
int ZQXCAPI_Sign(const unsigned char* content, int length, const char* subject, const char* issuer,
                 const char* provider, const char* pin, std::uint32_t flags, std::uint32_t hashCode,
                 std::uint32_t keyUsage, char** out);

// Certificate fields (type 1 handles, or certificate text).
int ZQXCAPI_CertGetIssuer(ZQXCAPIHandle* cert, void* ignored, char16_t** out);
int ZQXCAPI_CertGetSubject(ZQXCAPIHandle* cert, void* ignored, char16_t** out);
int ZQXCAPI_CertGetNotBefore(ZQXCAPIHandle* cert, int local, char* out);
int ZQXCAPI_CertGetNotAfter(ZQXCAPIHandle* cert, int local, char* out);
int ZQXCAPI_CertGetVersion(ZQXCAPIHandle* cert, void* ignored, char* out);
int ZQXCAPI_CertGetSerialNumber(ZQXCAPIHandle* cert, void* ignored, ZQXCAPIBlob* out);
int ZQXCAPI_CertGetSubjectCNU(ZQXCAPIHandle* cert, std::uint32_t flags, char16_t** out);
int ZQXCAPI_CertTextGetIssuer(const char* text, void* ignored, char16_t** out);
int ZQXCAPI_CertTextGetSubject(const char* text, void* ignored, char16_t** out);
int ZQXCAPI_CertTextGetNotBefore(const char* text, int local, char* out);
int ZQXCAPI_CertTextGetNotAfter(const char* text, int local, char* out);
int ZQXCAPI_CertTextGetSubjectCNU(const char* text, std::uint32_t flags, char16_t** out);

// One extension by its name ("subjectAltName", "keyUsage", ...), decoded
// into a ZQXCAPINameList or a ZQXCAPIBlob (which one depends on the
// extension), with its critical flag. 5005 unknown name, 5050 the
// certificate has no such extension, 5001 it does not decode.
int ZQXCAPI_CertGetExtension(ZQXCAPIHandle* cert, const char* name, std::uint32_t flags, void* out,
                             int* critical);
void zqxCAPIFreeNameList(ZQXCAPINameList* list);

}  // extern "C"

namespace brix::token {
// Loads the CNG stand-in from this file name instead of the default one
// (tests: a missing library, a library without an entry point). Null
// restores the default.
void setCngLibraryName(const char* name);
// Clears the process-wide PIN latch (tests).
void zqxCAPIResetPinLatch();
}  // namespace brix::token
