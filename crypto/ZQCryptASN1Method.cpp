/*
 * Encodes and decodes ASN.1 objects (certificates, requests, CRLs, PKCS#7, signer infos, keys,
 * OCSP messages, PKCS#12, encrypted and PKCS#8 keys) through per-type method tables.
 * ZQXCrypt_DecodeObject picks a table by type number and calls its decode slot. That slot turns
 * text input into DER via ZQXCrypt_Decode with the type's allowed labels, runs the matching d2i
 * through a typed thunk, and wraps the object in a handle carrying that same table.
 * ZQXCrypt_EncodeObject checks the handle's type and calls the encode slot, which runs i2d twice
 * (size, then bytes) and optionally base64-armours the result with a label. Temporary DER and text
 * buffers are cleansed, because keys pass through them.
 */
#include "crypto/ZQCryptASN1Method.h"

#include "crypto/ZQCryptASN1Sign.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptKeyDecodeCost.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

constexpr const char* kZqxSource = "ZQCryptASN1Method";

// Typed thunks, so that every call goes through a function of its own type.
template <typename T, int (*F)(const T*, unsigned char**)>
int i2dAs(const void* object, unsigned char** out) {
  return F(static_cast<const T*>(object), out);
}
template <typename T, T* (*F)(T**, const unsigned char**, long)>
void* d2iAs(const unsigned char** in, long length) {
  // The null first argument makes OpenSSL allocate a new object every time. *in is advanced past
  // the bytes consumed.
  return F(nullptr, in, length);
}
void* d2iRsaPublicKey(const unsigned char** in, long length) {
  // With EVP_PKEY_RSA, this reads a bare PKCS#1 RSAPublicKey rather than a SubjectPublicKeyInfo.
  return d2i_PublicKey(EVP_PKEY_RSA, nullptr, in, length);
}
template <typename T, void (*F)(T*)>
void freeAs(ZQXCryptHandle* handle) {
  // Frees the wrapped object first, then the handle itself; a null handle is a no-op.
  if (handle == nullptr) return;
  F(static_cast<T*>(handle->object));
  ZQXCrypt_Free(handle);
}

// The 32-bit armour selector the extra argument points to (null: none).
uint32_t selectorAt(const void* extra) {
  if (extra == nullptr) return 0;
  uint32_t value;
  // memcpy reads the selector without assuming that `extra` is aligned for uint32_t.
  memcpy(&value, extra, sizeof value);
  return value;
}

// Wraps a decoded object in a new handle; the object is released on failure.
template <typename T, void (*F)(T*)>
int wrap(ZQXCryptHandle** out, uint32_t type, T* object, const ZQXCryptObjectMethod* methods,
         const ZQXCryptKeyMethod* keyMethods) {
  // On success the handle holds the object; on failure the object is freed here, so callers never
  // free it after calling wrap.
  int rc = zqxCryptCreateHandle(out, type, object, methods, keyMethods);
  if (rc != 0) F(object);
  return rc;
}

// Only the generic "unparsable" code 5045 is mapped to the kind's own `malformed` code. Other
// codes, such as 5005 for empty input or errors from decoding the text, pass through unchanged.
template <typename T, T* (*D)(T**, const unsigned char**, long)>
int decodeAs(T** object, const unsigned char* bytes, int length, uint32_t flags, const char* labels,
             int malformed) {
  void* decoded = nullptr;
  int rc = zqxCrypt_ASN1_Decode(&decoded, bytes, length, d2iAs<T, D>, (flags & ZQX_FLAG_TEXT_INPUT) != 0,
                                labels);
  if (rc == 5045) return malformed;
  if (rc != 0) return rc;
  *object = static_cast<T*>(decoded);
  return 0;
}

// Generic slots. Selector kinds: extra points to a 32-bit armour selector;
// flag kinds (12, 13): extra itself is the selector.
enum class Armour { Selector, Flag, Never, DerOnly };

template <typename T, int (*I2D)(const T*, unsigned char**), const char* Label, Armour How>
int encodeSlot(ZQXCryptHandle* h, ZQXCryptBlob* out, uint32_t flags, void* extra) {
  // Selector: armour only when `extra` points to a non-zero value. Flag: armour whenever `extra`
  // is non-null, whatever it points to. Never and DerOnly: no label. For example, Selector with
  // *extra == 0 and ZQX_FLAG_BASE64 set gives base64 without a label.
  bool armour = How == Armour::Selector ? selectorAt(extra) != 0 : How == Armour::Flag && extra != nullptr;
  // DerOnly ignores ZQX_FLAG_BASE64, so output is always raw DER.
  bool base64 = How != Armour::DerOnly && (flags & ZQX_FLAG_BASE64) != 0;
  return zqxCrypt_ASN1_Encode(h->object, i2dAs<T, I2D>, base64, armour ? Label : nullptr, out);
}

// Decodes, runs the kind's after-parse step (if any) and wraps the object in
// a handle of the kind's type with the table the accessor gives.
template <typename T, T* (*D2I)(T**, const unsigned char**, long), void (*FREE)(T*), const char* Labels,
          int Malformed, uint32_t Type, const ZQXCryptObjectMethod* (*Methods)(), void (*After)(T*) = nullptr>
int decodeSlot(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t flags, const char*) {
  T* object = nullptr;
  int rc = decodeAs<T, D2I>(&object, bytes, length, flags, Labels, Malformed);
  if (rc != 0) return rc;
  // No table in this file supplies an After step, so this runs only for kinds instantiated with
  // one.
  if (After != nullptr) After(object);
  return wrap<T, FREE>(out, Type, object, Methods(), nullptr);
}

// A request armoured as "NEW CERTIFICATE REQUEST" for selector 2.
int reqEncode(ZQXCryptHandle* h, ZQXCryptBlob* out, uint32_t flags, void* extra) {
  uint32_t selector = selectorAt(extra);
  // Selector 0 means no armour. Selector 2 uses the new-request label, and any other non-zero
  // selector uses the plain request label.
  const char* label = selector == 0 ? nullptr : selector == 2 ? kZQXLabelNewReq : kZQXLabelReq;
  return zqxCrypt_ASN1_Encode(h->object, i2dAs<X509_REQ, i2d_X509_REQ>, (flags & ZQX_FLAG_BASE64) != 0, label,
                              out);
}

// A PKCS#12 is DER only, whatever the flags.
int p12Decode(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t, const char* password);

// --- private key -----------------------------------------------------------

// The password handed to OpenSSL, and whether the text was encrypted and asked for it.
struct PasswordAsked {
  // Borrowed from the caller; asked starts false and is set once OpenSSL calls notePasswordAsked.
  const char* password;
  bool asked;
};

int notePasswordAsked(char* buffer, int size, int readWrite, void* use) {
  auto* asked = static_cast<PasswordAsked*>(use);
  // OpenSSL calls this only when the PEM text is encrypted, so `asked` records that the password
  // was actually needed.
  asked->asked = true;
  return zqxCryptPasswordCallback(buffer, size, readWrite, const_cast<char*>(asked->password));
}

// Whether the queued errors of a failed read say that the password was
// wrong: a bad decrypt at the cipher, the PEM or the PKCS#12 layer. OpenSSL 3
// queues the PKCS#12 "cipherfinal" error after the provider's bad decrypt.
bool queueSaysBadPassword() {
  bool bad = false;
  // Drains the whole error queue rather than reading only the last error, because a bad-decrypt
  // entry may sit before later ones. Draining also leaves no stale errors behind for the next
  // call.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    int lib = ERR_GET_LIB(e);
    int reason = ERR_GET_REASON(e);
    bad = bad || ((lib == ERR_LIB_PROV || lib == ERR_LIB_EVP) && reason == EVP_R_BAD_DECRYPT) ||
          (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ)) ||
          (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR);
  }
  return bad;
}

int privateKeyEncode(ZQXCryptHandle* h, ZQXCryptBlob* out, uint32_t flags, void* extra) {
  auto* key = static_cast<EVP_PKEY*>(h->object);
  const char* password = static_cast<const char*>(extra);
  // Without base64, or without a password, the key is written as i2d_PrivateKey DER, base64'd only
  // if the flag asks. A password together with base64 selects the PEM path below.
  if ((flags & ZQX_FLAG_BASE64) == 0 || password == nullptr)
    return zqxCrypt_ASN1_Encode(key, i2dAs<EVP_PKEY, i2d_PrivateKey>, (flags & ZQX_FLAG_BASE64) != 0,
                                nullptr, out);
  // Triple-DES CBC is preferred, with single DES-CBC as the fallback. 5004 means neither cipher is
  // available.
  const EVP_CIPHER* cipher = EVP_get_cipherbyname("DES-EDE3-CBC");
  if (cipher == nullptr) cipher = EVP_get_cipherbyname("DES-CBC");
  if (cipher == nullptr) return 5004;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return 5002;
  int passwordLength = static_cast<int>(strlen(password));
  // An empty password writes unencrypted PEM rather than encrypting with a zero-length passphrase.
  int ok = passwordLength > 0
               ? PEM_write_bio_PrivateKey(bio, key, cipher,
                                          reinterpret_cast<unsigned char*>(const_cast<char*>(password)),
                                          passwordLength, nullptr, nullptr)
               : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  int rc = 0;
  char* data = nullptr;
  // data points into the BIO's own buffer; it stays valid until BIO_free below.
  long size = BIO_get_mem_data(bio, &data);
  if (ok != 1) {
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    ZQX_LOG("PEM_write_bio_PrivateKey '%s'", text);
    // A failed PEM write is logged with OpenSSL's last error text and reported as 5045.
    rc = 5045;
  } else {
    rc = zqxCryptBlobPut(out, data, static_cast<int>(size), true);
  }
  // The unencrypted form is key material.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, static_cast<size_t>(size));
  BIO_free(bio);
  return rc;
}

// d2i_AutoPrivateKey after the bound of a PKCS#12 file's keys: OpenSSL's
// decoder of a PKCS#8 key computes a DSA or DH key's public value (g^x mod
// p, for any size of p), so a key info is checked first, as read; any other
// form carries its public value.
EVP_PKEY* d2iBoundedPrivateKey(EVP_PKEY** key, const unsigned char** bytes, long length) {
  // The trial parse uses a local cursor, so *bytes is not advanced when the text is not a PKCS#8
  // key info. A key info whose cost check fails is refused before OpenSSL ever computes its public
  // value.
  const unsigned char* p = *bytes;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length)) {
    const int rc = zqxCryptCheckKeyCost(info, nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (rc != 0) return nullptr;
  }
  // Discards errors left by a failed PKCS#8 trial parse, so the error popped after a failed
  // d2i_AutoPrivateKey comes from the real decoder.
  ERR_clear_error();
  return d2i_AutoPrivateKey(key, bytes, length);
}

int privateKeyDecode(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t flags,
                     const char* password) {
  zqxCryptEnsureInit();
  EVP_PKEY* key = nullptr;
  // Only text input with a non-empty password goes through OpenSSL's PEM reader. DER input, or
  // text with an empty or null password, takes the label-checked generic path below.
  if ((flags & ZQX_FLAG_TEXT_INPUT) != 0 && password != nullptr && *password != '\0') {
    // Empty or null input is refused with 5005 before any BIO is made.
    if (bytes == nullptr || length <= 0) return 5005;
    BIO* bio = BIO_new_mem_buf(bytes, length);
    if (bio == nullptr) return 5002;
    PasswordAsked asked{password, false};
    key = PEM_read_bio_PrivateKey(bio, nullptr, notePasswordAsked, &asked);
    BIO_free(bio);
    if (key == nullptr) {
      char text[256];
      ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
      ZQX_LOG("PEM_read_bio_PrivateKey '%s'", text);
      // A wrong password fails the padding check of the last block most of the time, but about once in
      // 256 the padding comes out valid and the garbage fails to parse instead. Once the text has asked
      // for the password, either failure means the password did not open it.
      bool badPassword = queueSaysBadPassword();
      return badPassword || asked.asked ? ZQX_E_WRONG_PASSWORD : ZQX_E_BAD_KEY;
    }
  } else {
    // A key that cannot be parsed is reported as 5043; other failures pass through unchanged.
    int rc = decodeAs<EVP_PKEY, d2iBoundedPrivateKey>(&key, bytes, length, flags, kZQXLabelsPrivateKey, 5043);
    if (rc != 0) return rc;
  }
  // Type 6 carries both the private-key object table and the key-operation table.
  return wrap<EVP_PKEY, EVP_PKEY_free>(out, 6, key, zqxCryptGetPrivateKeyObjectMethod(),
                                       zqxCryptGetPrivateKeyMethod());
}

// --- public key ------------------------------------------------------------

int publicKeyDecode(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t flags,
                    const char*) {
  bool text = (flags & ZQX_FLAG_TEXT_INPUT) != 0;
  void* decoded = nullptr;
  int rc = zqxCrypt_ASN1_Decode(&decoded, bytes, length, d2iAs<EVP_PKEY, d2i_PUBKEY>, text,
                                kZQXLabelsPublicKey);
  // 5045 means the SubjectPublicKeyInfo parse failed, so the same input is retried as PKCS#1. If
  // that retry fails for any reason, the result is 5043.
  if (rc == 5045) {
    // PKCS#1 RSAPublicKey.
    rc = zqxCrypt_ASN1_Decode(&decoded, bytes, length, d2iRsaPublicKey, text, kZQXLabelsPublicKey);
    if (rc != 0) return 5043;
  }
  // Errors other than 5045 from the first attempt, such as bad text armour, are returned without a
  // retry.
  if (rc != 0) return rc;
  return wrap<EVP_PKEY, EVP_PKEY_free>(out, 7, static_cast<EVP_PKEY*>(decoded), zqxCryptGetPublicKeyObjectMethod(),
                                       zqxCryptGetPublicKeyMethod());
}

// --- PKCS#12 -----------------------------------------------------------------

int p12Decode(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t, const char* password) {
  // flags are forced to 0, so ZQX_FLAG_TEXT_INPUT is never honoured and the input is read as DER;
  // decodeSlot also ignores the password.
  return decodeSlot<PKCS12, d2i_PKCS12, PKCS12_free, nullptr, ZQX_E_BAD_PKCS12, ZQX_TYPE_PKCS12, zqxCryptP12Method>(
      out, bytes, length, 0, password);
}
void p12Free(ZQXCryptHandle* h) {
  if (h == nullptr) return;
  // The handle's contents are released along with the PKCS12 object; zqxCryptFreeP12Contents
  // accepts null.
  zqxCryptFreeP12Contents(static_cast<ZQXCryptP12Contents*>(h->contents));
  PKCS12_free(static_cast<PKCS12*>(h->object));
  ZQXCrypt_Free(h);
}

// --- tables ------------------------------------------------------------------

constexpr Armour kSel = Armour::Selector;

// Each table lists encode, then decode, then the sign and verify slots, then free. A null sign or
// verify slot means the kind offers neither.
const ZQXCryptObjectMethod kCertMethod = {
    encodeSlot<X509, i2d_X509, kZQXLabelCert, kSel>,
    decodeSlot<X509, d2i_X509, X509_free, kZQXLabelsCert, ZQX_E_BAD_CERT, ZQX_TYPE_CERT, zqxCryptCertMethod>,
    zqxCryptCertSign, zqxCryptCertVerify, freeAs<X509, X509_free>};
const ZQXCryptObjectMethod kReqMethod = {
    reqEncode,
    decodeSlot<X509_REQ, d2i_X509_REQ, X509_REQ_free, kZQXLabelsReq, ZQX_E_BAD_REQ, ZQX_TYPE_REQ, zqxCryptReqMethod>,
    zqxCryptReqSign, zqxCryptReqVerify, freeAs<X509_REQ, X509_REQ_free>};
const ZQXCryptObjectMethod kCRLMethod = {
    encodeSlot<X509_CRL, i2d_X509_CRL, kZQXLabelCRL, kSel>,
    decodeSlot<X509_CRL, d2i_X509_CRL, X509_CRL_free, kZQXLabelCRL, ZQX_E_BAD_CRL, ZQX_TYPE_CRL, zqxCryptCRLMethod>,
    zqxCryptCRLSign, zqxCryptCRLVerify, freeAs<X509_CRL, X509_CRL_free>};
const ZQXCryptObjectMethod kPKCS7Method = {
    encodeSlot<PKCS7, i2d_PKCS7, kZQXLabelPKCS7, kSel>,
    decodeSlot<PKCS7, d2i_PKCS7, PKCS7_free, kZQXLabelPKCS7, ZQX_E_BAD_PKCS7, ZQX_TYPE_PKCS7, zqxCryptPKCS7Method>,
    nullptr, nullptr, freeAs<PKCS7, PKCS7_free>};
const ZQXCryptObjectMethod kSignerInfoMethod = {
    encodeSlot<PKCS7_SIGNER_INFO, i2d_PKCS7_SIGNER_INFO, nullptr, Armour::Never>,
    decodeSlot<PKCS7_SIGNER_INFO, d2i_PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free, nullptr, ZQX_E_BAD_ENCODING,
               ZQX_TYPE_SIGNER_INFO, zqxCryptSignerInfoMethod>,
    nullptr, nullptr, freeAs<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>};
// The key tables use the exported codec functions, so the token layer's key tables and these share
// one implementation.
const ZQXCryptObjectMethod kPrivateKeyMethod = {zqxCrypt_ASN1_EncodePrivateKey, zqxCrypt_ASN1_DecodePrivateKey,
                                                nullptr, nullptr,
                                                freeAs<EVP_PKEY, EVP_PKEY_free>};
const ZQXCryptObjectMethod kPublicKeyMethod = {zqxCrypt_ASN1_EncodePublicKey, zqxCrypt_ASN1_DecodePublicKey, nullptr,
                                               nullptr, freeAs<EVP_PKEY, EVP_PKEY_free>};
// The OCSP sign and verify steps belong to the OCSP module.
const ZQXCryptObjectMethod kOCSPReqMethod = {
    encodeSlot<OCSP_REQUEST, i2d_OCSP_REQUEST, kZQXLabelOCSPReq, kSel>,
    decodeSlot<OCSP_REQUEST, d2i_OCSP_REQUEST, OCSP_REQUEST_free, kZQXLabelOCSPReq, ZQX_E_BAD_ENCODING,
               ZQX_TYPE_OCSP_REQUEST, zqxCryptOCSPReqMethod>,
    nullptr, nullptr, freeAs<OCSP_REQUEST, OCSP_REQUEST_free>};
const ZQXCryptObjectMethod kOCSPRspMethod = {
    encodeSlot<OCSP_RESPONSE, i2d_OCSP_RESPONSE, kZQXLabelOCSPRsp, kSel>,
    decodeSlot<OCSP_RESPONSE, d2i_OCSP_RESPONSE, OCSP_RESPONSE_free, kZQXLabelOCSPRsp, ZQX_E_BAD_ENCODING,
               ZQX_TYPE_OCSP_RESPONSE, zqxCryptOCSPRspMethod>,
    nullptr, nullptr, freeAs<OCSP_RESPONSE, OCSP_RESPONSE_free>};
// PKCS#12 encoding stays DER whatever flags are passed, matching p12Decode.
const ZQXCryptObjectMethod kP12Method = {encodeSlot<PKCS12, i2d_PKCS12, nullptr, Armour::DerOnly>, p12Decode, nullptr,
                                        nullptr, p12Free};
// Flag armour: any non-null extra selects the label, and the pointed-to value is never read.
const ZQXCryptObjectMethod kEncryptedKeyMethod = {
    encodeSlot<X509_SIG, i2d_X509_SIG, kZQXLabelEncryptedKey, Armour::Flag>,
    decodeSlot<X509_SIG, d2i_X509_SIG, X509_SIG_free, kZQXLabelEncryptedKey, ZQX_E_BAD_KEY, ZQX_TYPE_ENCRYPTED_KEY,
               zqxCryptEncryptedKeyMethod>,
    nullptr, nullptr, freeAs<X509_SIG, X509_SIG_free>};
const ZQXCryptObjectMethod kPKCS8Method = {
    encodeSlot<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO, kZQXLabelPKCS8, Armour::Flag>,
    decodeSlot<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free, kZQXLabelPKCS8, ZQX_E_BAD_KEY,
               ZQX_TYPE_PKCS8, zqxCryptPKCS8Method>,
    nullptr, nullptr, freeAs<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>};

// Set before zqxCryptEnsureInit is called, so ZQXCrypt_DecodeObject runs the init only on its
// first call in the process.
bool g_decodeInitDone = false;

}  // namespace

// The key codecs under their own names: the token layer's key tables reuse
// them as their encode and decode slots.
int zqxCrypt_ASN1_EncodePrivateKey(ZQXCryptHandle* handle, ZQXCryptBlob* out, uint32_t flags, void* extra) {
  return privateKeyEncode(handle, out, flags, extra);
}
int zqxCrypt_ASN1_DecodePrivateKey(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t flags,
                                   const char* password) {
  return privateKeyDecode(out, bytes, length, flags, password);
}
int zqxCrypt_ASN1_EncodePublicKey(ZQXCryptHandle* handle, ZQXCryptBlob* out, uint32_t flags, void* extra) {
  // Public keys are written as SubjectPublicKeyInfo, armoured by a 32-bit selector.
  return encodeSlot<EVP_PKEY, i2d_PUBKEY, kZQXLabelPublicKey, Armour::Selector>(handle, out, flags, extra);
}
int zqxCrypt_ASN1_DecodePublicKey(ZQXCryptHandle** out, const unsigned char* bytes, int length, uint32_t flags,
                                  const char* password) {
  return publicKeyDecode(out, bytes, length, flags, password);
}

const ZQXCryptObjectMethod* zqxCryptCertMethod() { return &kCertMethod; }
const ZQXCryptObjectMethod* zqxCryptReqMethod() { return &kReqMethod; }
const ZQXCryptObjectMethod* zqxCryptCRLMethod() { return &kCRLMethod; }
const ZQXCryptObjectMethod* zqxCryptPKCS7Method() { return &kPKCS7Method; }
const ZQXCryptObjectMethod* zqxCryptSignerInfoMethod() { return &kSignerInfoMethod; }
const ZQXCryptObjectMethod* zqxCryptGetPrivateKeyObjectMethod(void) { return &kPrivateKeyMethod; }
const ZQXCryptObjectMethod* zqxCryptGetPublicKeyObjectMethod(void) { return &kPublicKeyMethod; }

// Only the private and public key types are accepted; any other type is ZQX_E_INVALID_ARG. Unlike
// wrap, the key is not freed here when creating the handle fails.
int zqxCryptWrapKey(ZQXCryptHandle** out, uint32_t type, EVP_PKEY* key) {
  if (out == nullptr || key == nullptr) return ZQX_E_INVALID_ARG;
  if (type == ZQX_TYPE_PRIVATE_KEY)
    return zqxCryptCreateHandle(out, type, key, &kPrivateKeyMethod, zqxCryptGetPrivateKeyMethod());
  if (type == ZQX_TYPE_PUBLIC_KEY)
    return zqxCryptCreateHandle(out, type, key, &kPublicKeyMethod, zqxCryptGetPublicKeyMethod());
  return ZQX_E_INVALID_ARG;
}
const ZQXCryptObjectMethod* zqxCryptOCSPReqMethod() { return &kOCSPReqMethod; }
const ZQXCryptObjectMethod* zqxCryptOCSPRspMethod() { return &kOCSPRspMethod; }
const ZQXCryptObjectMethod* zqxCryptP12Method() { return &kP12Method; }
const ZQXCryptObjectMethod* zqxCryptEncryptedKeyMethod() { return &kEncryptedKeyMethod; }
const ZQXCryptObjectMethod* zqxCryptPKCS8Method() { return &kPKCS8Method; }

void zqxCryptFreeP12Contents(ZQXCryptP12Contents* contents) {
  if (contents == nullptr) return;
  // Each stack is freed together with its elements; null stacks are skipped.
  if (contents->privateKeys != nullptr) sk_EVP_PKEY_pop_free(contents->privateKeys, EVP_PKEY_free);
  if (contents->caCerts != nullptr) sk_X509_pop_free(contents->caCerts, X509_free);
  if (contents->userCerts != nullptr) sk_X509_pop_free(contents->userCerts, X509_free);
  ZQXCrypt_Free(contents);
}

int zqxCrypt_ASN1_Encode(const void* object, zqxCryptI2D encode, int base64, const char* label,
                         ZQXCryptBlob* out) {
  if (object == nullptr || encode == nullptr || out == nullptr) return 5005;
  // The first i2d call, with a null output, only measures the size; a negative size is reported as
  // 5045.
  int size = encode(object, nullptr);
  if (size < 0) return 5045;
  auto* der = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size) + 1));
  if (der == nullptr) return 5002;
  // i2d advances p past what it wrote, so der keeps the buffer's start. A write whose length
  // differs from the measured size is treated as unencodable (5045).
  unsigned char* p = der;
  int written = encode(object, &p);
  int rc;
  if (written != size) {
    rc = 5045;
  } else if (base64 != 0) {
    rc = ZQXCrypt_Encode(der, size, out, label);
  } else {
    rc = zqxCryptBlobPut(out, der, size, true);  // a library buffer has one spare byte
  }
  // Encodings of keys pass through here.
  OPENSSL_clear_free(der, static_cast<size_t>(size) + 1);
  return rc;
}

int zqxCrypt_ASN1_Decode(void** object, const unsigned char* bytes, int length, zqxCryptD2I decode, int text,
                         const char* labels) {
  // Empty or null input, a null decoder or a null destination is refused with 5005.
  if (object == nullptr || bytes == nullptr || length <= 0 || decode == nullptr) return 5005;
  ZQXCryptBlob decoded{0, nullptr};
  const unsigned char* der = bytes;
  long derLength = length;
  if (text != 0) {
    // Text is decoded to DER first, accepting only the given labels; a failure there is returned
    // as-is.
    int rc = ZQXCrypt_Decode(reinterpret_cast<const char*>(bytes), length, &decoded, labels);
    if (rc != 0) return rc;
    der = decoded.bytes;
    derLength = decoded.length;
  }
  const unsigned char* p = der;
  // A text that decodes to zero DER bytes is never passed to the decoder and counts as a parse
  // failure.
  void* result = derLength > 0 ? decode(&p, derLength) : nullptr;
  int rc = 0;
  if (result == nullptr) {
    // Logs the reason of the popped error and the text of whatever error remains; every parse
    // failure becomes 5045.
    unsigned long error = zqxCryptPopLastError();
    char next[256] = "";
    if (ERR_peek_last_error() != 0) ERR_error_string_n(ERR_peek_last_error(), next, sizeof next);
    ZQX_LOG("error %d '%s'", static_cast<int>(ERR_GET_REASON(error)), next);
    rc = 5045;
  } else {
    *object = result;
  }
  // The decoded DER may be key material, so it is cleansed before it is freed.
  if (decoded.bytes != nullptr) {
    OPENSSL_cleanse(decoded.bytes, static_cast<size_t>(decoded.length));
    ZQXCrypt_FreeBlob(&decoded);
  }
  return rc;
}

int zqxCryptPasswordCallback(char* buffer, int size, int, void* password) {
  if (password == nullptr || buffer == nullptr || size <= 0) return -1;
  const char* text = static_cast<const char*>(password);
  size_t n = strlen(text);
  // Truncates to the buffer size and returns the byte count without writing a terminator; OpenSSL
  // uses the returned length. For example, size 4 with "abcdef" copies "abcd" and returns 4.
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  memcpy(buffer, text, n);
  return static_cast<int>(n);
}

int ZQXCrypt_DecodeObject(ZQXCryptHandle** out, uint32_t type, const unsigned char* bytes, int length,
                          uint32_t flags, const char* password) {
  if (!g_decodeInitDone) {
    g_decodeInitDone = true;
    zqxCryptEnsureInit();
  }
  if (out == nullptr) return 5005;
  *out = nullptr;
  const ZQXCryptObjectMethod* methods = nullptr;
  switch (type) {
    case 1: methods = &kCertMethod; break;
    case 2: methods = &kReqMethod; break;
    case 3: methods = &kCRLMethod; break;
    case 4: methods = &kPKCS7Method; break;
    case 5: methods = &kSignerInfoMethod; break;
    case 6: methods = &kPrivateKeyMethod; break;
    case 7: methods = &kPublicKeyMethod; break;
    case 11: methods = &kP12Method; break;
    case 12: methods = &kEncryptedKeyMethod; break;
    case 13: methods = &kPKCS8Method; break;
    // Types 8 to 10, and any number above 13, have no table here and are refused with 5005.
    default: return 5005;
  }
  return methods->decode(out, bytes, length, flags, password);
}

int ZQXCrypt_EncodeObject(ZQXCryptHandle* handle, uint32_t type, ZQXCryptBlob* out, uint32_t flags, void* extra) {
  // Checks run in order: a missing handle or object gives 5005, a type mismatch 5006, a null
  // output 5005, a missing table 5006, and a table without an encode slot 5004.
  if (handle == nullptr || handle->object == nullptr) {
    ZQX_LOG("pHandle %X is NULL", type);
    return 5005;
  }
  if (handle->type != type) {
    ZQX_LOG("pHandle %X type mismatch", type);
    return 5006;
  }
  if (out == nullptr) return 5005;
  if (handle->objectMethods == nullptr) return 5006;
  if (handle->objectMethods->encode == nullptr) return 5004;
  return handle->objectMethods->encode(handle, out, flags, extra);
}
