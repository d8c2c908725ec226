#pragma once
// Token objects: the object record with its attribute block, searching and
// listing objects, reading one object, and the operations the system runs
// with token keys (raw RSA or ECDSA signing, RSA decryption and public-key
// recovery, ECDH, and DES, triple-DES, AES and RC4 with secret keys).
//
// Every function answers 0, a PKCS#11 value mapped by ZQXP11_ErrorCode, or
// one of the layer's own codes: 9100 no object matches, 9102 several match,
// 9111 no module, 9063 a private object on a session that is not logged
// in (checked before any module call), 9023 an operation the object's kind
// does not support, 5002 out of memory.
#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "token/ZQP11APIs.h"

// Object kinds (the system's own numbers).
enum : std::uint32_t {
  ZQXP11_KIND_DATA = 16,
  ZQXP11_KIND_CERT = 17,
  ZQXP11_KIND_PUBLIC_KEY = 18,
  ZQXP11_KIND_PRIVATE_KEY = 19,
  ZQXP11_KIND_DES = 20,
  ZQXP11_KIND_DES2 = 21,
  ZQXP11_KIND_DES3 = 36,
  ZQXP11_KIND_AES = 38,
  ZQXP11_KIND_RC4 = 52,
};

// Key types in an attribute block.
enum : std::uint32_t {
  ZQXP11_KEY_RSA = 0,
  ZQXP11_KEY_EC = 3,
};

// Bytes owned by an attribute block (malloc'd, wiped when released).
struct ZQXP11Value {
  unsigned char* data;
  CK_ULONG length;
};

// The attributes of one object. What a kind fills:
//   data (16)          value
//   certificate (17)   subject, id, issuer, serial, value (the DER certificate)
//   keys (18, 19)      keyType; RSA: id, modulus, exponent; EC: id, ecParams,
//                      ecPoint (a private EC key's come from its public key
//                      object with the same label)
//   secret keys        id, value (empty when the token keeps it sensitive),
//                      iv (set by the caller before a CBC operation)
struct ZQXP11Attributes {
  std::uint32_t keyType;
  ZQXP11Value subject;
  ZQXP11Value id;
  ZQXP11Value issuer;
  ZQXP11Value serial;
  ZQXP11Value value;
  ZQXP11Value modulus;
  ZQXP11Value exponent;
  ZQXP11Value ecParams;
  ZQXP11Value ecPoint;
  ZQXP11Value iv;
};

// One token object, copied by value between layers. Copies share the
// attribute block; exactly one owner releases it (ZQXP11_FreeObject).
struct ZQXP11Object {
  CK_OBJECT_HANDLE handle;  // 0 = not yet found; searched by label on first use
  char label[256];
  std::uint32_t labelLength;  // as the token reported it
  std::uint32_t kind;
  CK_BBOOL isPrivate;
  ZQXP11Attributes* attributes;
};

// Largest number of objects one search or listing returns.
inline constexpr CK_ULONG kZQXP11MaxObjects = 128;

// C_FindObjectsInit(template) + one C_FindObjects for up to 128 handles into
// `handles` + C_FindObjectsFinal.
int ZQXP11_FindObject(ZQXP11Session* session, CK_OBJECT_HANDLE* handles, CK_ATTRIBUTE* templ,
                      CK_ULONG templateCount, CK_ULONG* found);

// Lists the token objects matching `filter` (null: every token object) into
// a new array of *count records (null and 0 when none), released with
// ZQXP11_ReleaseObjectList. A filter of kind 19 is set private first.
int ZQXP11_GetObjectList(ZQXP11Session* session, ZQXP11Object* filter, ZQXP11Object** objects,
                         std::uint32_t* count);
int ZQXP11_ReleaseObjectList(ZQXP11Object* objects, std::uint32_t count);

// Reads one object by its label (or handle), kind and private flag.
int ZQXP11_ReadObject(ZQXP11Session* session, ZQXP11Object* object);

// Releases the attribute block and clears the handle; null ignored.
int ZQXP11_FreeObject(ZQXP11Object* object);
void ZQXP11_FreeAttributes(ZQXP11Attributes* attributes);

// The raw private-key operation (C_Sign: CKM_ECDSA for EC keys, else
// CKM_RSA_PKCS) or, for a public key, C_Encrypt with CKM_RSA_PKCS.
int ZQXP11_Encrypt(ZQXP11Session* session, ZQXP11Object* object, const unsigned char* data,
                   CK_ULONG dataLength, unsigned char* out, CK_ULONG* outLength);
// RSA decryption (private key, C_Decrypt) or recovery (public key,
// C_VerifyRecover) with CKM_RSA_PKCS.
int ZQXP11_Decrypt(ZQXP11Session* session, ZQXP11Object* object, const unsigned char* data,
                   CK_ULONG dataLength, unsigned char* out, CK_ULONG* outLength);
// The same with the caller's mechanism (PSS, OAEP, X.509 ...).
int ZQXP11_EncryptEx(ZQXP11Session* session, ZQXP11Object* object, CK_MECHANISM* mechanism,
                     const unsigned char* data, CK_ULONG dataLength, unsigned char* out,
                     CK_ULONG* outLength);
int ZQXP11_DecryptEx(ZQXP11Session* session, ZQXP11Object* object, CK_MECHANISM* mechanism,
                     const unsigned char* data, CK_ULONG dataLength, unsigned char* out,
                     CK_ULONG* outLength);

// Shared secret of the token's EC private key and a peer's uncompressed
// point. kdfSelector 0x101 = CKD_SHA1_KDF, anything else CKD_NULL. `out`
// takes *valueLength bytes (32 when null or 0).
int ZQXP11_ECDHComputeKey(ZQXP11Session* session, ZQXP11Object* object, const unsigned char* peerPoint,
                          CK_ULONG peerLength, const unsigned char* sharedData, CK_ULONG sharedLength,
                          std::uint32_t kdfSelector, unsigned char* out, CK_ULONG* valueLength);

// Multi-part symmetric operations with a secret key object. Algorithm codes:
// 0x210/0x211/0x212 DES ECB/CBC/CBC-PAD, 0x220.. triple DES, 0x240.. AES;
// any code with an RC4 key. CBC modes take the key's iv.
int ZQXP11_EncryptInit(ZQXP11Session* session, std::uint32_t algorithm, ZQXP11Object* object);
int ZQXP11_DecryptInit(ZQXP11Session* session, std::uint32_t algorithm, ZQXP11Object* object);
int ZQXP11_EncryptUpdate(ZQXP11Session* session, const unsigned char* in, CK_ULONG inLength,
                         unsigned char* out, CK_ULONG* outLength);
int ZQXP11_DecryptUpdate(ZQXP11Session* session, const unsigned char* in, CK_ULONG inLength,
                         unsigned char* out, CK_ULONG* outLength);
int ZQXP11_EncryptFinal(ZQXP11Session* session, unsigned char* out, CK_ULONG* outLength);
int ZQXP11_DecryptFinal(ZQXP11Session* session, unsigned char* out, CK_ULONG* outLength);
