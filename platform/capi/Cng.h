/*
 * Declares what callers share with a separately loaded key-storage and primitive library: handle
 * and status types, the padding and provider-name records, status codes, flags, property names,
 * and the C-linkage function-pointer shapes that each bound entry point is cast to. Two families
 * of entry points coexist. The BCrypt ones return NTSTATUS and take pointer handles. The NCrypt
 * ones return SECURITY_STATUS and take integer handles, so a result is compared only with the
 * codes of its own family. Nothing here holds state or runs code, and these shapes must match the
 * library's exports exactly.
 */
#pragma once
// The CNG stand-in's entry points, exported with these names from
// libzqncrypt.so. The library is never linked: callers load it by name and
// bind each entry point (so a missing library or entry point is a case they
// handle). Handles are opaque integers; status 0 is success.
#include <cstdint>

namespace brix::capi {

using NTSTATUS = std::int32_t;
using SECURITY_STATUS = std::int32_t;
using NCRYPT_HANDLE = std::uintptr_t;
using NCRYPT_PROV_HANDLE = std::uintptr_t;
using NCRYPT_KEY_HANDLE = std::uintptr_t;
using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;

// One entry of the array handed back by the storage-provider enumeration shape, which returns a
// count and a pointer to the first entry; both strings are zero-terminated UTF-16.
struct NCryptProviderName {
  char16_t* pszName;
  char16_t* pszComment;
};

// Passed through the void* padding argument of the sign shape together with BCRYPT_PAD_PKCS1 in
// its flags; pszAlgId names the digest in UTF-16.
struct BCRYPT_PKCS1_PADDING_INFO {
  const char16_t* pszAlgId;
};

// Failure codes of the BCrypt shapes. Each literal exceeds INT32_MAX, so the static_cast wraps it
// into a negative int32; every code here is below zero while success is 0.
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
// Failure codes of the NCrypt shapes, negative after the same wrap. They differ numerically from
// the NTSTATUS set even where the meaning matches (invalid handle, invalid parameter, buffer too
// small), so a test against the wrong family never matches.
inline constexpr SECURITY_STATUS NTE_NOT_SUPPORTED_STATUS = static_cast<SECURITY_STATUS>(0x80090029);
inline constexpr SECURITY_STATUS NTE_BAD_KEYSET_STATUS = static_cast<SECURITY_STATUS>(0x80090016);
inline constexpr SECURITY_STATUS NTE_INVALID_HANDLE_STATUS = static_cast<SECURITY_STATUS>(0x80090026);
inline constexpr SECURITY_STATUS NTE_INVALID_PARAMETER_STATUS = static_cast<SECURITY_STATUS>(0x80090027);
inline constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL_STATUS = static_cast<SECURITY_STATUS>(0x80090028);

// NTE_NO_MEMORY_STATUS and STATUS_NO_MEMORY are distinct values, so an out-of-memory result has to
// be recognised per family.
inline constexpr SECURITY_STATUS NTE_EXISTS_STATUS = static_cast<SECURITY_STATUS>(0x8009000F);
inline constexpr SECURITY_STATUS NTE_BAD_DATA_STATUS = static_cast<SECURITY_STATUS>(0x80090005);
inline constexpr SECURITY_STATUS NTE_NO_MEMORY_STATUS = static_cast<SECURITY_STATUS>(0x8009000E);

// Flags and property names the callers use.
inline constexpr std::uint32_t NCRYPT_MACHINE_KEY_FLAG = 0x20;
// Goes in the flags argument of the create-persisted-key shape; under CNG's rule it lets creation
// replace a key already stored under the same name.
inline constexpr std::uint32_t NCRYPT_OVERWRITE_KEY_FLAG = 0x80;
// Flag for the sign, encrypt and decrypt shapes selecting PKCS #1 v1.5; for signing it is paired
// with a BCRYPT_PKCS1_PADDING_INFO.
inline constexpr std::uint32_t BCRYPT_PAD_PKCS1 = 0x2;
// Property names for the get- and set-property shapes, zero-terminated UTF-16; sizeof counts bytes
// with the terminator, e.g. u"Length" is 7 code units, 14 bytes.
inline constexpr char16_t NCRYPT_ALGORITHM_PROPERTY[] = u"Algorithm Name";
// Read through the get-property shape; CNG answers with a 32-bit key size in bits, e.g. 2048 for
// an RSA-2048 key.
inline constexpr char16_t NCRYPT_LENGTH_PROPERTY[] = u"Length";
inline constexpr char16_t NCRYPT_PIN_PROPERTY[] = u"SmartCardPin";

// The storage provider this stand-in offers. Its keys are PKCS#8 files
// (0600) in <capi folder>/ksp/<escaped key name>.key (0700 folders), the
// capi folder being the user's or, with NCRYPT_MACHINE_KEY_FLAG, the
// machine's. Algorithms: "RSA", "ECDSA_P256", "ECDSA_P384", "ECDSA_P521".
inline constexpr char16_t kSoftwareKsp[] = u"Brix Software Key Storage Provider";

// The file name callers load; tests point it elsewhere to see the
// "not available" path.
inline constexpr const char* kNcryptLibrary = "libzqncrypt.so";

}  // namespace brix::capi

// Entry-point shapes, in the order callers bind them.
extern "C" {
using BCryptOpenAlgorithmProviderFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_ALG_HANDLE*,
                                                               const char16_t*, const char16_t*,
                                                               std::uint32_t);
using BCryptCloseAlgorithmProviderFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_ALG_HANDLE,
                                                                std::uint32_t);
using BCryptGetPropertyFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_HANDLE, const char16_t*,
                                                     unsigned char*, std::uint32_t,
                                                     std::uint32_t*, std::uint32_t);
using BCryptCreateHashFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_ALG_HANDLE,
                                                    brix::capi::BCRYPT_HASH_HANDLE*,
                                                    unsigned char*, std::uint32_t, unsigned char*,
                                                    std::uint32_t, std::uint32_t);
using BCryptDestroyHashFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_HASH_HANDLE);
using BCryptHashDataFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_HASH_HANDLE, unsigned char*,
                                                  std::uint32_t, std::uint32_t);
using BCryptFinishHashFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_HASH_HANDLE,
                                                    unsigned char*, std::uint32_t, std::uint32_t);
using NCryptSetPropertyFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_HANDLE,
                                                            const char16_t*, unsigned char*,
                                                            std::uint32_t, std::uint32_t);
using NCryptGetPropertyFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_HANDLE,
                                                            const char16_t*, unsigned char*,
                                                            std::uint32_t, std::uint32_t*,
                                                            std::uint32_t);
using NCryptSignHashFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_KEY_HANDLE, void*,
                                                         unsigned char*, std::uint32_t,
                                                         unsigned char*, std::uint32_t,
                                                         std::uint32_t*, std::uint32_t);
using NCryptEncryptFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_KEY_HANDLE,
                                                        unsigned char*, std::uint32_t, void*,
                                                        unsigned char*, std::uint32_t,
                                                        std::uint32_t*, std::uint32_t);
using NCryptDecryptFn = NCryptEncryptFn;
using NCryptFreeObjectFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_HANDLE);
using NCryptCreatePersistedKeyFn = brix::capi::SECURITY_STATUS (*)(
    brix::capi::NCRYPT_PROV_HANDLE, brix::capi::NCRYPT_KEY_HANDLE*, const char16_t*,
    const char16_t*, std::uint32_t, std::uint32_t);
using NCryptOpenKeyFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_PROV_HANDLE,
                                                        brix::capi::NCRYPT_KEY_HANDLE*,
                                                        const char16_t*, std::uint32_t,
                                                        std::uint32_t);
using NCryptFinalizeKeyFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_KEY_HANDLE,
                                                            std::uint32_t);
using NCryptOpenStorageProviderFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_PROV_HANDLE*,
                                                                    const char16_t*,
                                                                    std::uint32_t);
using BCryptDestroyKeyFn = brix::capi::NTSTATUS (*)(brix::capi::BCRYPT_KEY_HANDLE);
using NCryptDeleteKeyFn = brix::capi::SECURITY_STATUS (*)(brix::capi::NCRYPT_KEY_HANDLE,
                                                          std::uint32_t);
using NCryptEnumStorageProvidersFn = brix::capi::SECURITY_STATUS (*)(
    std::uint32_t*, brix::capi::NCryptProviderName**, std::uint32_t);
using NCryptFreeBufferFn = brix::capi::SECURITY_STATUS (*)(void*);
}
