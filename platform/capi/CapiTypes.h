#pragma once
// Types, constants and error values of the CryptoAPI stand-in. Values are the
// public ones the calling code compares against; only those in use are here.
// Handles are opaque integers (pointers to the stand-in's objects, checked
// against its handle table on every call).
#include <cstdint>

namespace brix::capi {

using BOOL = int;
using DWORD = std::uint32_t;
using ALG_ID = std::uint32_t;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;

// Algorithm ids.
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID CALG_DES = 0x6601;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_RC4 = 0x6801;
inline constexpr ALG_ID CALG_AES_128 = 0x660E;
inline constexpr ALG_ID CALG_AES_192 = 0x660F;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;

// Provider types.
inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;

// CryptAcquireContext flags.
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;
// Our own: the container lives in this process's memory only and is never
// written to disk (keys decoded from DER, scratch containers). Later
// acquisitions of the same name in the process find it.
inline constexpr DWORD CRYPT_BRIX_MEMORY_KEYSET = 0x00010000;

// Key flags and blob types.
inline constexpr DWORD CRYPT_EXPORTABLE = 0x1;
inline constexpr DWORD CRYPT_NO_SALT = 0x10;
inline constexpr std::uint8_t SIMPLEBLOB = 0x1;
inline constexpr std::uint8_t PUBLICKEYBLOB = 0x6;
inline constexpr std::uint8_t PRIVATEKEYBLOB = 0x7;
inline constexpr std::uint8_t CUR_BLOB_VERSION = 2;
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

// Key parameters.
inline constexpr DWORD KP_IV = 1;
inline constexpr DWORD KP_MODE = 4;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_BLOCKLEN = 8;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_CERTIFICATE = 26;
inline constexpr DWORD CRYPT_MODE_CBC = 1;
inline constexpr DWORD CRYPT_MODE_ECB = 2;

// Hash parameters and signing flags.
inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;
inline constexpr DWORD CRYPT_NOHASHOID = 0x1;

// Provider parameters.
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_KEYSET_SEC_DESCR = 8;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_SIGNATURE_PIN = 33;
// The stand-in's own, read-only: the provider's PIN as a context meets it,
// a DWORD of PIN_STATE_* bits.
inline constexpr DWORD PP_BRIX_PIN_STATE = 0x8001;
inline constexpr DWORD PIN_STATE_NEEDED = 0x01;      // a private-key operation needs the PIN
inline constexpr DWORD PIN_STATE_HELD = 0x02;        // the context holds a PIN the provider accepted
inline constexpr DWORD PIN_STATE_WRONG_SEEN = 0x04;  // a wrong PIN since the last right one
inline constexpr DWORD PIN_STATE_LAST_TRY = 0x08;    // the next wrong PIN blocks the provider
inline constexpr DWORD PIN_STATE_BLOCKED = 0x10;
inline constexpr DWORD PIN_STATE_PROMPT_CANCELLED = 0x20;  // its prompt is set to be cancelled
// Flags of CryptSetProvParam with a PIN (the stand-in's own): the PIN is
// not compared, and no try is spent, when the provider has seen a wrong PIN
// since its last right one (UNTRIED), or when its next wrong PIN would block
// it (NOT_LAST); the answer is then SCARD_W_CARD_NOT_AUTHENTICATED.
inline constexpr DWORD CRYPT_BRIX_PIN_UNTRIED = 0x1;
inline constexpr DWORD CRYPT_BRIX_PIN_NOT_LAST = 0x2;
inline constexpr DWORD CRYPT_FIRST = 1;

// Error values (GetLastError).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_BAD_VER = 0x80090007;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
// The card or token is held by another: here, a login on the token that
// this call did not make.
inline constexpr DWORD SCARD_E_SHARING_VIOLATION = 0x8010000B;
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;
inline constexpr DWORD SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006F;

// The calling thread's last error, as the Windows calls leave it.
DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

// Where the stand-in reports what it did instead of what was asked (an
// ignored null-DACL request, a refused name). The layer above installs its
// logger; without one the lines are dropped.
using LogSink = void (*)(const char* line);
void setLogSink(LogSink sink) noexcept;
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brix::capi
