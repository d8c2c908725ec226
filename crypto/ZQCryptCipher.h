#pragma once
// Raw key operations (RSA both ways, ECDSA signing and checking), key
// component getters and the two key method tables.
//
// Token keys: an RSA or EC key whose link ex-data slot (platform/ossl/
// ExData.h) is set performs its operations on a token through the key method
// the token layer installed. For such keys the padding follows the flags
// (PSS, OAEP, PKCS#1 v1.5) and a failure reports the token's status code.
#include <cstdint>

#include "crypto/ZQXCryptTypes.h"

extern "C" {

// Flags: 0x10 no padding, 0x40 OAEP, 0x80-0x8F RSASSA-PSS (digest code in
// the low four bits). Outputs follow the blob rule.
int ZQXCrypt_PublicEncrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                           std::uint32_t flags, ZQXCryptBlob* out);
// For EC keys out carries the digest in (and, on success, unchanged out).
int ZQXCrypt_PublicDecrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                           std::uint32_t flags, ZQXCryptBlob* out);
int ZQXCrypt_PrivateEncrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                            std::uint32_t flags, ZQXCryptBlob* out);
int ZQXCrypt_PrivateDecrypt(ZQXCryptHandle* hKey, const unsigned char* data, int length,
                            std::uint32_t flags, ZQXCryptBlob* out);

// EVP_PKEY_size of the key, 0 for a null handle or object.
int zqxCryptKeyGetSize(ZQXCryptHandle* hKey);
// OpenSSL key type (6 RSA, 408 EC), 0 for null.
int zqxCryptKeyGetType(ZQXCryptHandle* hKey);
// Answers -1.
int zqxCryptKeySpare(ZQXCryptHandle* hKey);

// Component getters, big-endian, any key handle type. A caller buffer that is
// too small gets 5003 and keeps its length.
int zqxCryptKeyGetModulus(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetExponent(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetPrivateExponent(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetPrime1(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetPrime2(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetExponent1(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetExponent2(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetCoefficient(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetECPrivate(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetECPoint(ZQXCryptHandle* hKey, ZQXCryptBlob* out);
int zqxCryptKeyGetCurveOID(ZQXCryptHandle* hKey, ZQXCryptBlob* out);

// Run before each raw RSA operation (key is an EVP_PKEY); 0 or 5001.
int zqxCryptPrepareRSA(void* key, int privateFlag);

const ZQXCryptKeyMethod* zqxCryptGetPrivateKeyMethod(void);
const ZQXCryptKeyMethod* zqxCryptGetPublicKeyMethod(void);

}  // extern "C"
