#pragma once
// Shared types of the certificate crypto library: the typed handle with its
// two constant method tables, the length-and-bytes blob, handle types, flag
// bits and result codes. Everything crossing the library's interface is one
// of these; every function returns an int result code (0 for success).
#include <cstdint>

struct ZQXCryptHandle;
struct ZQXCryptBlob;

// Object method table: one constant table per kind of object. A slot may be
// null.
struct ZQXCryptObjectMethod {
  // Writes the object's encoding. Flag 0x1000 asks for base64 text; extra is
  // the kind's armour selector or, for private keys, a password text.
  int (*encode)(ZQXCryptHandle* handle, ZQXCryptBlob* out, std::uint32_t flags, void* extra);
  // Makes a new handle of the kind from an encoding (0x2000: text input).
  int (*decode)(ZQXCryptHandle** out, const unsigned char* bytes, int length, std::uint32_t flags,
                const char* password);
  // Signs the object in place with a private-key handle under a digest code.
  int (*sign)(ZQXCryptHandle* handle, ZQXCryptHandle* priKey, int digestCode);
  // Checks the object's signature with a public-key handle.
  int (*verify)(ZQXCryptHandle* handle, ZQXCryptHandle* pubKey);
  // Releases the object and then the handle itself.
  void (*free)(ZQXCryptHandle* handle);
};

// Key method table: one for private keys, one for public keys. Token keys
// built by the token layer carry the same tables.
struct ZQXCryptKeyMethod {
  int (*encrypt)(ZQXCryptHandle* key, const unsigned char* data, int length, std::uint32_t flags,
                 ZQXCryptBlob* out);
  int (*decrypt)(ZQXCryptHandle* key, const unsigned char* data, int length, std::uint32_t flags,
                 ZQXCryptBlob* out);
  int (*sign)(ZQXCryptHandle* key, const unsigned char* data, int length, std::uint32_t flags,
              ZQXCryptBlob* out);
  int (*verify)(ZQXCryptHandle* key, const unsigned char* signature, int signatureLength,
                const unsigned char* data, int dataLength, std::uint32_t flags);
  int (*size)(ZQXCryptHandle* key);
  int (*keyType)(ZQXCryptHandle* key);
  int (*modulus)(ZQXCryptHandle* key, ZQXCryptBlob* out);
  int (*exponent)(ZQXCryptHandle* key, ZQXCryptBlob* out);
  int (*spare)(ZQXCryptHandle* key);
};

// A typed handle owns its object exclusively. Made only by
// zqxCryptCreateHandle, released only by ZQXCrypt_FreeHandle.
struct ZQXCryptHandle {
  std::uint32_t type;
  void* object;
  const ZQXCryptObjectMethod* objectMethods;
  // Key handles: the key method table. PKCS#12 handles: the record of
  // unpacked contents. Otherwise null.
  union {
    const ZQXCryptKeyMethod* keyMethods;
    void* contents;
  };
};

// The library's byte string. On input length is the capacity of a caller
// buffer; on output the length of the data.
struct ZQXCryptBlob {
  std::int32_t length;
  unsigned char* bytes;
};

// Handle types. 10 and 11 each name two kinds; the object method table tells
// them apart.
enum : std::uint32_t {
  ZQX_TYPE_CERT = 1,
  ZQX_TYPE_REQ = 2,
  ZQX_TYPE_CRL = 3,
  ZQX_TYPE_PKCS7 = 4,
  ZQX_TYPE_SIGNER_INFO = 5,
  ZQX_TYPE_PRIVATE_KEY = 6,
  ZQX_TYPE_PUBLIC_KEY = 7,
  ZQX_TYPE_STORE = 8,
  ZQX_TYPE_DIGEST = 9,
  ZQX_TYPE_CIPHER = 10,
  ZQX_TYPE_OCSP_REQUEST = 10,
  ZQX_TYPE_OCSP_RESPONSE = 11,
  ZQX_TYPE_PKCS12 = 11,
  ZQX_TYPE_ENCRYPTED_KEY = 12,
  ZQX_TYPE_PKCS8 = 13,
};

// Flag bits with one meaning throughout the library. The low four bits of a
// flags argument are the digest code: 1 MD5, 0 or 2 SHA-1, 3 SHA-224,
// 4 SHA-256, 5 SHA-384, 6 SHA-512; above 6 is refused with 5005.
enum : std::uint32_t {
  ZQX_DIGEST_MASK = 0x0F,
  ZQX_FLAG_NO_PADDING = 0x10,
  ZQX_FLAG_OAEP = 0x40,
  ZQX_FLAG_PSS = 0x80,  // with the digest code in the low four bits
  ZQX_FLAG_BASE64 = 0x1000,
  ZQX_FLAG_TEXT_INPUT = 0x2000,
  ZQX_FLAG_HASH_INPUT = 0x10000,
  ZQX_FLAG_RAW_DIGEST = 0x20000,
};

enum : int {
  ZQX_DIGEST_MD5 = 1,
  ZQX_DIGEST_SHA1 = 2,
  ZQX_DIGEST_SHA224 = 3,
  ZQX_DIGEST_SHA256 = 4,
  ZQX_DIGEST_SHA384 = 5,
  ZQX_DIGEST_SHA512 = 6,
  ZQX_DIGEST_MAX = 6,
};

// Result codes.
enum : int {
  ZQX_OK = 0,
  ZQX_E_OPENSSL = 5001,
  ZQX_E_NO_MEMORY = 5002,
  ZQX_E_BUFFER_TOO_SMALL = 5003,
  ZQX_E_UNAVAILABLE = 5004,
  ZQX_E_INVALID_ARG = 5005,
  ZQX_E_WRONG_TYPE = 5006,
  ZQX_E_BAD_BASE64 = 5008,
  ZQX_E_BAD_HEX = 5009,
  ZQX_E_CERT_EXPIRED = 5011,
  ZQX_E_CERT_NOT_YET_VALID = 5012,
  ZQX_E_CERT_UNTRUSTED = 5014,
  ZQX_E_ISSUER_NOT_FOUND = 5015,
  ZQX_E_CERT_SIGNATURE = 5016,
  ZQX_E_KEY_USAGE = 5017,
  ZQX_E_REVOKED = 5020,
  ZQX_E_REVOKED_KEY_COMPROMISE = 5021,
  ZQX_E_REVOKED_CA_COMPROMISE = 5022,
  ZQX_E_REVOKED_AFFILIATION = 5023,
  ZQX_E_REVOKED_SUPERSEDED = 5024,
  ZQX_E_REVOKED_CESSATION = 5025,
  ZQX_E_REVOKED_HOLD = 5026,
  ZQX_E_REVOKED_REMOVE = 5028,
  ZQX_E_CRL_EXPIRED = 5030,
  ZQX_E_CRL_NOT_YET_VALID = 5031,
  ZQX_E_CRL_UNAVAILABLE = 5032,
  ZQX_E_CRL_SIGNATURE = 5034,
  ZQX_E_PKCS7_NO_SUCH_CERT = 5035,
  ZQX_E_SIGNATURE_MISMATCH = 5036,
  ZQX_E_CONTENT_DIFFERS = 5037,
  ZQX_E_BAD_CERT = 5040,
  ZQX_E_BAD_CRL = 5041,
  ZQX_E_BAD_PKCS7 = 5042,
  ZQX_E_BAD_KEY = 5043,
  ZQX_E_BAD_REQ = 5044,
  ZQX_E_BAD_ENCODING = 5045,
  ZQX_E_BAD_PKCS12 = 5046,
  ZQX_E_NOT_FOUND = 5050,
  ZQX_E_PKCS7_NO_CONTENT = 5051,
  ZQX_E_SIGNER_NOT_FOUND = 5052,
  ZQX_E_PKCS7_NOT_SIGNED = 5053,
  ZQX_E_KEY_MISMATCH = 5060,
  ZQX_E_SIGN_FAILED = 5061,
  ZQX_E_SIGNATURE_UNOPENED = 5062,
  ZQX_E_ENCRYPT_FAILED = 5063,
  ZQX_E_DECRYPT_FAILED = 5064,
  ZQX_E_KEYGEN_FAILED = 5065,
  ZQX_E_WRONG_PASSWORD = 5071,
  ZQX_E_P12_SAFES = 5091,
  ZQX_E_P12_BAGS = 5092,
  ZQX_E_P12_SHROUDED = 5093,
  ZQX_E_P12_NO_KEY = 5094,
  ZQX_E_P12_NO_CERT = 5095,
  ZQX_E_P12_NOT_UNPACKED = 5100,
  ZQX_E_INDEX = 5101,
  ZQX_E_CRL_ISSUER_MISSING = 5401,
  ZQX_E_OCSP_NOT_SIGNED = 5410,
  ZQX_E_OCSP_NO_SIGNER = 5411,
  ZQX_E_OCSP_NO_BYTES = 5412,
  ZQX_E_OCSP_NOT_BASIC = 5413,
  ZQX_E_OCSP_UNPARSABLE = 5414,
  ZQX_E_OCSP_NO_STATUS = 5415,
  ZQX_E_OCSP_UNKNOWN = 5416,
  ZQX_E_OCSP_RESPONDER = 5417,
  ZQX_E_OCSP_NONCE = 5418,
  ZQX_E_OCSP_MALFORMED_REQUEST = 5420,
  ZQX_E_OCSP_INTERNAL_ERROR = 5421,
  ZQX_E_OCSP_TRY_LATER = 5422,
  ZQX_E_OCSP_SIG_REQUIRED = 5423,
  ZQX_E_OCSP_UNAUTHORIZED = 5424,
  ZQX_E_OCSP_OTHER = 5425,
  ZQX_E_HTTP_RESOLVE = 5501,
  ZQX_E_HTTP_CONNECT = 5502,
  ZQX_E_HTTP_SEND = 5503,
  ZQX_E_HTTP_RECEIVE = 5504,
  ZQX_E_HTTP_CLOSED = 5505,
  ZQX_E_FILE_NOT_FOUND = 5902,
  ZQX_E_PATH_NOT_FOUND = 5903,
  ZQX_E_NET_PATH_NOT_FOUND = 5904,
  ZQX_E_LOGON_FAILURE = 5905,
  ZQX_E_ACCESS_DENIED = 5906,
};

// OpenSSL key types returned by the key-type slot.
enum : int {
  ZQX_KEY_RSA = 6,
  ZQX_KEY_EC = 408,
};
