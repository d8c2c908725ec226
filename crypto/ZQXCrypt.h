#pragma once
// Raw signatures over data or digests, and digest contexts.
#include <cstdint>

#include "crypto/ZQXCryptTypes.h"

extern "C" {

// Signs a digest (or, with 0x10000, data hashed first under the digest code)
// through the key's encrypt slot: RSA keys sign a PKCS#1 DigestInfo with
// PKCS#1 v1.5 padding (0x20000: the digest itself), EC keys the digest.
int ZQXCrypt_PureSign(ZQXCryptHandle* hPriKey, const unsigned char* data, int length,
                      std::uint32_t flags, ZQXCryptBlob* out);
// 0 when the signature matches; 5062 when it cannot be opened with the key,
// 5036 when it opens to other bytes. The signature comes before the data, as
// in the verify slot of the public-key table: every caller, directly or
// through a key table, uses this one order.
int ZQXCrypt_PureVerify(ZQXCryptHandle* hPubKey, const unsigned char* signature,
                        int signatureLength, const unsigned char* data, int dataLength,
                        std::uint32_t flags);

// Digest contexts (handle type 9). HashFinal frees the handle when it
// succeeds; after 5003 the handle stays with the caller, unfinished, and may
// be finished again with a larger buffer or freed.
int ZQXCrypt_HashInit(ZQXCryptHandle** out, std::uint32_t flags);
// HashUpdate: a length of 0 or less feeds nothing and answers 0; a null
// buffer with a positive length is refused with 5005.
int ZQXCrypt_HashUpdate(ZQXCryptHandle* hHash, const unsigned char* bytes, int length,
                        std::uint32_t ignored);
int ZQXCrypt_HashFinal(ZQXCryptHandle* hHash, std::uint32_t ignored, ZQXCryptBlob* out);

}  // extern "C"

// The OpenSSL digest name of a digest code: "MD5" for 1, "SHA224" 3,
// "SHA256" 4, "SHA384" 5, "SHA512" 6, "SHA1" for any other value.
const char* zqxCryptDigestName(int digestCode);

// The key type of a key handle through its key-type slot (6 RSA, 408 EC).
int zqxCryptKeyTypeOf(ZQXCryptHandle* key);
