#pragma once
// Token keys as crypto-library key handles. The OpenSSL key inside such a
// handle holds only public values; its RSA_METHOD or EC_KEY_METHOD sends
// every private operation (and, for RSA, every operation) to the token
// through the key operations of ZQP11Objects.h. The crypto library then
// signs, decrypts and derives with it like with any other key.
//
// Failures keep the token's status in the key's ex-data (status slots of
// platform/ossl/ExData.h), where the crypto library reads it.
#include <cstdint>

#include "crypto/ZQXCryptTypes.h"
#include "token/ZQP11Objects.h"

// The link from an OpenSSL key to its token object.
struct ZQXP11KeyRef {
  ZQXP11Session* session;  // borrowed: must stay open (and logged in) while the key is used
  ZQXP11Object* object;    // owned copy: handle, kind, private flag, attributes (no label)
  bool ownsAttributes;     // false when the attributes belong to the caller's record
};

// Kind 19 -> private-key handle (type 6), kind 18 -> public-key handle
// (type 7), other kinds 5043. The object's attribute block moves into the
// key: the caller's record has none afterwards, whatever the outcome.
// 0, 5002, 5005 (EC parameters or point not usable, no attributes), 5001
// (OpenSSL refused the key or its link) or 5043. Released with
// ZQXCrypt_FreeHandle.
int ZQXP11Crypt_P11ToKeyHandle(ZQXP11Session* session, ZQXP11Object* object, std::uint32_t flags,
                               ZQXCryptHandle** handle);

// The free slot of the token-key handles.
void ZQXP11Crypt_FreeKey(ZQXCryptHandle* handle);

// Reads the object with that label, kind and private flag into a zeroed
// record (label cut at 255 chars). 5005 without a session.
int ZQXP11Crypt_ReadObject(ZQXP11Session* session, const char* label, std::uint32_t kind, CK_BBOOL isPrivate,
                           ZQXP11Object* object);

// One-shot operations with a private key object given by value; its
// attribute block stays with the caller. 5005 when the session is null or
// the object has no handle or no attributes.
//   XDecrypt:  base64 PKCS#7/CMS EnvelopedData -> content in `out`
//   XPureSign: raw signature (ZQXCrypt_PureSign flags) as base64 text
//   XSignData: PKCS#7 SignedData (ZQXCrypt_Sign flags and hash option) as
//              base64 text
int ZQXP11Crypt_XDecrypt(ZQXP11Session* session, ZQXCryptHandle* certificate, ZQXP11Object object,
                         const char* base64, int length, std::uint32_t flags, ZQXCryptBlob* out);
int ZQXP11Crypt_XPureSign(ZQXP11Session* session, ZQXP11Object object, const unsigned char* data, int length,
                          std::uint32_t flags, ZQXCryptBlob* outText);
int ZQXP11Crypt_XSignData(ZQXP11Session* session, ZQXCryptHandle* certificate, ZQXP11Object object,
                          const unsigned char* data, int length, std::uint32_t flags, std::uint32_t option,
                          ZQXCryptBlob* outText);
