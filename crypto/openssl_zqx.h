#pragma once
// Signing and checking of ASN.1 structures through a key handle: the
// to-be-signed encoding is handed to the key's sign or verify slot, so a
// token key signs certificates, requests, CRLs and OCSP requests through
// the same code as a software key.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptTypes.h"

// Encoder of a structure's to-be-signed part (i2d form).
using ZQXCryptEncodeFn = int (*)(const void* structure, unsigned char** out);

// Sets the given algorithm identifiers (NULL parameter) from the digest code
// and the key's type, signs the encoding of structure through the key's sign
// slot and stores the signature in the bit string. Signature length, 0 on
// failure.
int zqxCrypt_ASN1_sign(ZQXCryptEncodeFn encode, X509_ALGOR* algor1, X509_ALGOR* algor2,
                       ASN1_BIT_STRING* signature, const void* structure, ZQXCryptHandle* key,
                       int digestCode);
// 1 when the signature over the encoding of structure verifies with the key's
// verify slot, -1 otherwise.
int zqxCrypt_ASN1_verify(ZQXCryptEncodeFn encode, const X509_ALGOR* algor,
                         const ASN1_BIT_STRING* signature, const void* structure,
                         ZQXCryptHandle* key);
// First half of signing elsewhere: sets the algorithm identifiers and writes
// the digest of the encoding into out. Digest length, 0 on failure.
int zqxCrypt_ASN1_getHashValue(ZQXCryptEncodeFn encode, X509_ALGOR* algor1, X509_ALGOR* algor2,
                               const void* ignored, const void* structure, int digestCode,
                               ZQXCryptBlob* out);
// Second half: stores a signature made elsewhere. Length, 0 on failure.
int zqxCrypt_ASN1_setSignatureValue(ASN1_BIT_STRING* signature, const unsigned char* bytes,
                                    int length);
