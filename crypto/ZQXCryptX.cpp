// Certificate requests (PKCS #10, RFC 2986) and certificates built field by
// field, signing and checking through the handle's object table, and key
// comparison. Every setter goes through OpenSSL's setters, which mark the
// to-be-signed part as changed so that signing encodes the new fields.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptExtensions.h"
#include "crypto/ZQXCryptX.h"
#include "crypto/ZQXCryptXEdit.h"
#include "crypto/openssl_modify_names.h"

namespace {

constexpr const char* kZqxSource = "ZQXCryptX";

using zqx_edit::ExtList;
using zqx_edit::freeList;
ExtList newExtList() { return zqx_edit::newList(); }

// Each view casts the handle's object without checking; callers check the handle's type first.
X509* certOf(ZQXCryptHandle* h) { return static_cast<X509*>(h->object); }
X509_REQ* reqOf(ZQXCryptHandle* h) { return static_cast<X509_REQ*>(h->object); }
EVP_PKEY* keyOf(ZQXCryptHandle* h) { return static_cast<EVP_PKEY*>(h->object); }

// A new public-key handle with the public half of a key handle.
int publicHalf(ZQXCryptHandle* key, ZQXCryptHandle** out) {
  // The key is sent through its DER SubjectPublicKeyInfo and decoded again, so the new key holds
  // only the public part. For RSA the new key has n and e but no private factors.
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer; the buffer is released right after decoding.
  int length = i2d_PUBKEY(keyOf(key), &der);
  if (length <= 0) return ZQX_E_OPENSSL;
  // d2i moves the pointer it is given, so a copy is passed and der stays free-able.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, length);
  OPENSSL_free(der);
  if (pub == nullptr) return ZQX_E_OPENSSL;
  int rc = zqxCryptWrapKey(out, ZQX_TYPE_PUBLIC_KEY, pub);
  // The new handle takes the key only on success; on failure the key is released here.
  if (rc != ZQX_OK) EVP_PKEY_free(pub);
  return rc;
}

// Adds an extension in OpenSSL's configuration syntax; false when refused.
bool addConfExtension(STACK_OF(X509_EXTENSION) * list, int nid, const char* text) {
  // No configuration or context is passed, so the text must stand on its own; OpenSSL refuses text
  // that needs either.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, text);
  if (ext == nullptr) return false;
  // A push that fails leaves the extension unowned, so it is freed here.
  if (sk_X509_EXTENSION_push(list, ext) == 0) {
    X509_EXTENSION_free(ext);
    return false;
  }
  return true;
}

// The keyUsage configuration text of the request's key-usage bits.
std::string keyUsageText(int bits) {
  // Only these three bits are mapped; any other bit is dropped. Bits digitalSignature and
  // keyEncipherment give "digitalSignature,keyEncipherment". A value with only unmapped bits gives
  // an empty text, and no keyUsage extension is added.
  static constexpr struct {
    int bit;
    const char* name;
  } kNames[] = {{ZQX_KU_DIGITAL_SIGNATURE, "digitalSignature"},
                {ZQX_KU_KEY_ENCIPHERMENT, "keyEncipherment"},
                {ZQX_KU_DATA_ENCIPHERMENT, "dataEncipherment"}};
  std::string text;
  for (const auto& n : kNames) {
    if ((bits & n.bit) == 0) continue;
    if (!text.empty()) text += ",";
    text += n.name;
  }
  return text;
}

// With signing (kZQXReqNoSign clear) a valid private key is required. Without signing, a valid
// public key is required when no private key is given. A valid private key is required when no
// public key is given. Neither is checked here when both are given. Both null without signing
// fails on the public key. Each check leaves with its code.
int checkKeysForRequest(ZQXCryptHandle* priv, ZQXCryptHandle* pub, std::uint32_t mode) {
  if ((mode & kZQXReqNoSign) == 0) {
    ZQX_CHECK_HANDLE(priv, ZQX_TYPE_PRIVATE_KEY, "hPrivateKey");
  } else if (priv == nullptr) {
    ZQX_CHECK_HANDLE(pub, ZQX_TYPE_PUBLIC_KEY, "hPublicKey");
  } else if (pub == nullptr) {
    ZQX_CHECK_HANDLE(priv, ZQX_TYPE_PRIVATE_KEY, "hPrivateKey");
  }
  return ZQX_OK;
}

// Fills a new request; 0 or the code of the step that failed.
int fillRequest(X509_REQ* req, X509_NAME* subject, ZQXCryptHandle* priv, ZQXCryptHandle* pub,
                const char* subjectAltName, const char* challengePassword, int keyUsage) {
  // Version value 0 is the only request version.
  if (X509_REQ_set_version(req, 0) != 1) return ZQX_E_OPENSSL;
  ZQXCryptHandle* temporary = nullptr;
  // With no public key, the public half of the private key is used. checkKeysForRequest has made
  // sure the private key is present in that case.
  if (pub == nullptr) {
    if (int rc = publicHalf(priv, &temporary); rc != ZQX_OK) return rc;
  }
  const int keySet = X509_REQ_set_pubkey(req, keyOf(pub != nullptr ? pub : temporary));
  // The request keeps its own copy of the key, so the temporary handle can go at once; the handle
  // free is called also when it is null.
  ZQXCrypt_FreeHandle(temporary);
  if (keySet != 1) return ZQX_E_OPENSSL;
  if (X509_REQ_set_subject_name(req, subject) != 1) return ZQX_E_OPENSSL;

  // The list is released by its owner on every return below.
  ExtList extensions = newExtList();
  if (extensions == nullptr) return ZQX_E_NO_MEMORY;
  // Extensions that OpenSSL refuses are left out.
  if (keyUsage > 0) {
    std::string text = keyUsageText(keyUsage);
    if (!text.empty()) addConfExtension(extensions.get(), NID_key_usage, text.c_str());
  }
  if (subjectAltName != nullptr && subjectAltName[0] != '\0')
    addConfExtension(extensions.get(), NID_subject_alt_name, subjectAltName);
  // The extension request attribute is added only when at least one extension was accepted.
  if (sk_X509_EXTENSION_num(extensions.get()) > 0 && X509_REQ_add_extensions(req, extensions.get()) != 1)
    return ZQX_E_OPENSSL;
  // A null password adds no attribute; an empty one is still added.
  if (challengePassword == nullptr) return ZQX_OK;
  // A plain attribute type takes the value as a string object.
  ASN1_STRING* password = ASN1_STRING_type_new(V_ASN1_PRINTABLESTRING);
  // ASN1_STRING_set with -1 takes the text's strlen. The add1 call copies the value, so the string
  // is freed on both outcomes; freeing null is allowed.
  bool ok = password != nullptr && ASN1_STRING_set(password, challengePassword, -1) == 1 &&
            X509_REQ_add1_attr_by_NID(req, NID_pkcs9_challengePassword, V_ASN1_PRINTABLESTRING,
                                      reinterpret_cast<const unsigned char*>(password), -1) == 1;
  ASN1_STRING_free(password);
  return ok ? ZQX_OK : ZQX_E_OPENSSL;
}

// The calls editExtensions uses to count, read, delete and add a certificate's extensions.
constexpr zqx_edit::ExtCalls<X509> kCertExtCalls{X509_get_ext_count, X509_get_ext, X509_delete_ext, X509_add_ext};

// An unparseable name gives 5045, and the certificate is unchanged. The setter copies the name, so
// the parsed name is freed after it.
int setName(ZQXCryptHandle* hCert, const char* text, int (*set)(X509*, const X509_NAME*)) {
  X509_NAME* name = zqx_str_to_X509_NAME(text);
  if (text == nullptr || name == nullptr) {
    X509_NAME_free(name);
    return ZQX_E_BAD_ENCODING;
  }
  int ok = set(certOf(hCert), name);
  X509_NAME_free(name);
  return ok == 1 ? ZQX_OK : ZQX_E_OPENSSL;
}


// Handle, key and slot checks shared by SignObject and VerifyObject.
int objectSlotCall(ZQXCryptHandle* handle, ZQXCryptHandle* key, bool sign, int digestCode) {
  // Null handle or object gives 5005; a missing table or slot gives 5006. The handle's type is not
  // checked: any kind whose table has the slot is accepted. The key was checked by the caller.
  if (handle == nullptr || handle->object == nullptr) return ZQX_E_INVALID_ARG;
  const ZQXCryptObjectMethod* table = handle->objectMethods;
  if (table == nullptr) return ZQX_E_WRONG_TYPE;
  if (sign) {
    if (table->sign == nullptr) return ZQX_E_WRONG_TYPE;
    return table->sign(handle, key, digestCode);
  }
  if (table->verify == nullptr) return ZQX_E_WRONG_TYPE;
  return table->verify(handle, key);
}

bool sameParam(const EVP_PKEY* a, const EVP_PKEY* b, const char* name) {
  // A key that lacks the parameter counts as different; BN_free accepts the null left behind.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool same = EVP_PKEY_get_bn_param(a, name, &x) == 1 && EVP_PKEY_get_bn_param(b, name, &y) == 1 &&
              BN_cmp(x, y) == 0;
  BN_free(x);
  BN_free(y);
  return same;
}

// Usable and typed are separate so that a null handle gives 5005 and a non-key handle gives 5006.
bool keyHandleUsable(const ZQXCryptHandle* h) { return h != nullptr && h->object != nullptr; }
bool keyHandleTyped(const ZQXCryptHandle* h) {
  // Private and public handles both pass, so a private key can be compared with a public one.
  return h->type == ZQX_TYPE_PRIVATE_KEY || h->type == ZQX_TYPE_PUBLIC_KEY;
}

}  // namespace

// ---- Requests -----------------------------------------------------------------

int ZQXCrypt_GenerateCertRequest(ZQXCryptHandle* hPrivateKey, ZQXCryptHandle* hPublicKey, const char* subject,
                                 const char* subjectAltName, const char* challengePassword, std::uint32_t mode,
                                 int keyUsage, int digestCode, ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  // Keys are checked before out, so a bad key is reported even with a null out.
  if (int rc = checkKeysForRequest(hPrivateKey, hPublicKey, mode); rc != ZQX_OK) return rc;
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  // A null or empty subject gives an empty name; text that does not parse gives 5045.
  X509_NAME* name = subject != nullptr && subject[0] != '\0' ? zqx_str_to_X509_NAME(subject) : X509_NAME_new();
  if (name == nullptr) return ZQX_E_BAD_ENCODING;
  X509_REQ* req = X509_REQ_new();
  if (req == nullptr) {
    X509_NAME_free(name);
    return ZQX_E_NO_MEMORY;
  }
  int rc = fillRequest(req, name, hPrivateKey, hPublicKey, subjectAltName, challengePassword, keyUsage);
  // The request holds its own copy of the subject, so the parsed name is freed whether filling
  // worked or not.
  X509_NAME_free(name);
  ZQXCryptHandle* handle = nullptr;
  if (rc == ZQX_OK) rc = zqxCryptCreateHandle(&handle, ZQX_TYPE_REQ, req, zqxCryptReqMethod(), nullptr);
  // Until the handle exists the request is freed here. Once it exists, freeing the handle releases
  // the request.
  if (rc != ZQX_OK) {
    X509_REQ_free(req);
    return rc;
  }
  // Without kZQXReqNoSign the request is signed with the private key under digestCode. On failure
  // the request is released and *out is set to null; the other failure paths leave *out untouched.
  if ((mode & kZQXReqNoSign) == 0) {
    rc = ZQXCrypt_SignObject(handle, hPrivateKey, digestCode);
    if (rc != ZQX_OK) {
      ZQXCrypt_FreeHandle(handle);
      *out = nullptr;
      return rc;
    }
  }
  *out = handle;
  return ZQX_OK;
}

int ZQXCrypt_CreateCertRequest(ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  X509_REQ* req = X509_REQ_new();
  if (req == nullptr) return ZQX_E_NO_MEMORY;
  // The new request is empty apart from its version; the setters below fill it.
  if (X509_REQ_set_version(req, 0) != 1) {
    X509_REQ_free(req);
    return ZQX_E_OPENSSL;
  }
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_REQ, req, zqxCryptReqMethod(), nullptr);
  if (rc != ZQX_OK) X509_REQ_free(req);
  return rc;
}

int ZQXCrypt_CertReqGetPublicKey(ZQXCryptHandle* hReq, ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hReq, ZQX_TYPE_REQ, "hReq");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  // get_pubkey returns a reference of its own, so it is released if wrapping fails.
  EVP_PKEY* key = X509_REQ_get_pubkey(reqOf(hReq));
  if (key == nullptr) return ZQX_E_OPENSSL;
  int rc = zqxCryptWrapKey(out, ZQX_TYPE_PUBLIC_KEY, key);
  if (rc != ZQX_OK) EVP_PKEY_free(key);
  return rc;
}

int ZQXCrypt_CertReqGetSubject(ZQXCryptHandle* hReq, std::uint32_t, char** out) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hReq, ZQX_TYPE_REQ, "hReq");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  // The flags argument is ignored; the subject is always written with flags 0.
  return zqxCryptNameToText(X509_REQ_get_subject_name(reqOf(hReq)), 0, out);
}

int ZQXCrypt_CertReqSetPublicKey(ZQXCryptHandle* hReq, ZQXCryptHandle* hKey) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hReq, ZQX_TYPE_REQ, "hReq");
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_PUBLIC_KEY, "hKey");
  return X509_REQ_set_pubkey(reqOf(hReq), keyOf(hKey)) == 1 ? ZQX_OK : ZQX_E_OPENSSL;
}

int ZQXCrypt_CertReqSetSubject(ZQXCryptHandle* hReq, const char* subject) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hReq, ZQX_TYPE_REQ, "hReq");
  // A null or empty subject replaces the name with an empty one.
  X509_NAME* name = subject != nullptr && subject[0] != '\0' ? zqx_str_to_X509_NAME(subject) : X509_NAME_new();
  if (name == nullptr) return ZQX_E_BAD_ENCODING;
  int ok = X509_REQ_set_subject_name(reqOf(hReq), name);
  X509_NAME_free(name);
  return ok == 1 ? ZQX_OK : ZQX_E_OPENSSL;
}

int ZQXCrypt_CertReqSetSubjectAltNames(ZQXCryptHandle* hReq, const char* text) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hReq, ZQX_TYPE_REQ, "hReq");
  // Null or empty text succeeds with no change.
  if (text == nullptr || text[0] == '\0') return ZQX_OK;
  ExtList list = newExtList();
  if (list == nullptr) return ZQX_E_NO_MEMORY;
  // Text that OpenSSL refuses also returns 0, and the request is unchanged.
  if (!addConfExtension(list.get(), NID_subject_alt_name, text)) return ZQX_OK;
  // A request carries one extension request attribute; an existing one is
  // kept as it is.
  STACK_OF(X509_EXTENSION)* existing = X509_REQ_get_extensions(reqOf(hReq));
  const bool hasExtensions = existing != nullptr && sk_X509_EXTENSION_num(existing) > 0;
  // get_extensions hands back a list of its own, released here. Alt names are added only to a
  // request with no extensions yet.
  freeList(existing);
  if (hasExtensions) return ZQX_OK;
  return X509_REQ_add_extensions(reqOf(hReq), list.get()) == 1 ? ZQX_OK : ZQX_E_OPENSSL;
}

int ZQXCrypt_CertReqGetHash(ZQXCryptHandle* hReq, std::uint32_t digest, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hReq, ZQX_TYPE_REQ, "hReq");
  return zqxCryptReqGetHash(hReq, digest, out);
}

int ZQXCrypt_CertReqSetSignature(ZQXCryptHandle* hReq, const unsigned char* signature, int length,
                                 std::uint32_t) {
  ZQX_CHECK_HANDLE(hReq, ZQX_TYPE_REQ, "hReq");
  // Signatures shorter than 16 bytes are refused with 5005.
  if (signature == nullptr || length < 16) return ZQX_E_INVALID_ARG;
  return zqxCryptReqSetSignature(hReq, nullptr, signature, length);
}

// ---- Certificates -------------------------------------------------------------

int ZQXCrypt_CreateCertificate(ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  X509* cert = X509_new();
  if (cert == nullptr) return ZQX_E_NO_MEMORY;
  // A new certificate starts at version 1 (value 0); setting an extension raises it to version 3.
  if (X509_set_version(cert, 0) != 1) {
    X509_free(cert);
    return ZQX_E_OPENSSL;
  }
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_CERT, cert, zqxCryptCertMethod(), nullptr);
  if (rc != ZQX_OK) X509_free(cert);
  return rc;
}

int ZQXCrypt_CertSetSerialNumber(ZQXCryptHandle* hCert, const char* serial) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (serial == nullptr) return ZQX_E_INVALID_ARG;
  // The serial is hexadecimal text: "01A2" gives the 2 bytes 01 A2. Text decoding to more than
  // 1024 bytes gives 5003. Text that decodes to no bytes, or to a code below 1 other than -1,
  // gives 5045.
  unsigned char bytes[1024];
  int n = zqxCryptHexToBytes(serial, static_cast<int>(std::strlen(serial)), bytes, sizeof bytes);
  if (n == -1) return ZQX_E_BUFFER_TOO_SMALL;
  if (n < 1) return ZQX_E_BAD_ENCODING;
  // A number on the stack pointing at the bytes; OpenSSL copies it.
  ASN1_INTEGER number{};
  number.type = V_ASN1_INTEGER;
  zqxCryptSetInteger(&number, bytes, n, 0);
  // Any failure of the setter is reported as 5002.
  return X509_set_serialNumber(certOf(hCert), &number) == 1 ? ZQX_OK : ZQX_E_NO_MEMORY;
}

int ZQXCrypt_CertSetIssuer(ZQXCryptHandle* hCert, ZQXCryptHandle* hIssuer) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  ZQX_CHECK_HANDLE(hIssuer, ZQX_TYPE_CERT, "hIssuer");
  // The issuer certificate's subject is copied as this certificate's issuer name; the issuer
  // itself is not kept.
  return X509_set_issuer_name(certOf(hCert), X509_get_subject_name(certOf(hIssuer))) == 1 ? ZQX_OK
                                                                                          : ZQX_E_OPENSSL;
}

int ZQXCrypt_CertSetIssuerName(ZQXCryptHandle* hCert, const char* name) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  return setName(hCert, name, X509_set_issuer_name);
}

int ZQXCrypt_CertSetSubjectName(ZQXCryptHandle* hCert, const char* name) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  return setName(hCert, name, X509_set_subject_name);
}

int ZQXCrypt_CertSetNotBefore(ZQXCryptHandle* hCert, const char* time) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  // The set1 setter copies the parsed time.
  return zqx_edit::setTimeText(certOf(hCert), time, X509_set1_notBefore);
}

int ZQXCrypt_CertSetNotAfter(ZQXCryptHandle* hCert, const char* time) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  return zqx_edit::setTimeText(certOf(hCert), time, X509_set1_notAfter);
}

int ZQXCrypt_CertSetPublicKey(ZQXCryptHandle* hCert, ZQXCryptHandle* hPubKey) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  ZQX_CHECK_HANDLE(hPubKey, ZQX_TYPE_PUBLIC_KEY, "hPubKey");
  return X509_set_pubkey(certOf(hCert), keyOf(hPubKey)) == 1 ? ZQX_OK : ZQX_E_OPENSSL;
}

int ZQXCrypt_CertSetExtension(ZQXCryptHandle* hCert, const char* name, const void* value, int critical) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  int rc = zqx_edit::editExtensions(certOf(hCert), kCertExtCalls, [&](STACK_OF(X509_EXTENSION) * list) {
    return zqxCryptSetExtension(list, name, value, critical);
  });
  // Value 2 is version 3, which extensions need; the version is raised only after the edit
  // succeeds.
  if (rc == ZQX_OK && X509_set_version(certOf(hCert), 2) != 1) return ZQX_E_OPENSSL;
  return rc;
}

int ZQXCrypt_CertSetOIDExtension(ZQXCryptHandle* hCert, const char* oid, const char* hexValue, int critical) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  int rc = zqx_edit::editExtensions(certOf(hCert), kCertExtCalls, [&](STACK_OF(X509_EXTENSION) * list) {
    return zqxCryptSetExtensionByOID(list, oid, hexValue, critical);
  });
  if (rc == ZQX_OK && X509_set_version(certOf(hCert), 2) != 1) return ZQX_E_OPENSSL;
  return rc;
}

int ZQXCrypt_CertAddExtendedKeyUsage(ZQXCryptHandle* hCert, const char* purpose, int critical) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  zqxCryptEnsureInit();
  // The certificate's extension list exists once an extension was set.
  if (X509_get_ext_count(certOf(hCert)) <= 0) return ZQX_E_NO_MEMORY;
  return zqx_edit::editExtensions(certOf(hCert), kCertExtCalls, [&](STACK_OF(X509_EXTENSION) * list) {
    return zqxCryptAddKeyPurpose(list, "extendedKeyUsage", purpose, critical);
  });
}

// ---- Signing and comparing ----------------------------------------------------

int ZQXCrypt_SignObject(ZQXCryptHandle* handle, ZQXCryptHandle* hPrivateKey, int digestCode) {
  // The key's type is checked before the object; digestCode goes to the slot unchanged.
  ZQX_CHECK_HANDLE(hPrivateKey, ZQX_TYPE_PRIVATE_KEY, "hPrivateKey");
  return objectSlotCall(handle, hPrivateKey, true, digestCode);
}

int ZQXCrypt_VerifyObject(ZQXCryptHandle* handle, ZQXCryptHandle* hPublicKey) {
  ZQX_CHECK_HANDLE(hPublicKey, ZQX_TYPE_PUBLIC_KEY, "hPublicKey");
  // Verify slots take no digest, so 0 is passed.
  return objectSlotCall(handle, hPublicKey, false, 0);
}

int ZQXCrypt_CompareKeys(ZQXCryptHandle* hKey1, ZQXCryptHandle* hKey2) {
  // Null handles or objects give 5005, non-key handles give 5006, and different algorithms give
  // 5060.
  if (!keyHandleUsable(hKey1) || !keyHandleUsable(hKey2)) return ZQX_E_INVALID_ARG;
  if (!keyHandleTyped(hKey1) || !keyHandleTyped(hKey2)) return ZQX_E_WRONG_TYPE;
  const EVP_PKEY* a = keyOf(hKey1);
  const EVP_PKEY* b = keyOf(hKey2);
  if (EVP_PKEY_get_base_id(a) != EVP_PKEY_get_base_id(b)) return ZQX_E_KEY_MISMATCH;
  switch (EVP_PKEY_get_base_id(a)) {
    case EVP_PKEY_RSA:
      // Both modulus and public exponent must match, so a private key matches the public key of
      // its own pair.
      return sameParam(a, b, OSSL_PKEY_PARAM_RSA_N) && sameParam(a, b, OSSL_PKEY_PARAM_RSA_E) ? ZQX_OK
                                                                                              : ZQX_E_KEY_MISMATCH;
    case EVP_PKEY_EC:
      // Same curve and same point (the encoded public key holds both).
      return EVP_PKEY_eq(a, b) == 1 ? ZQX_OK : ZQX_E_KEY_MISMATCH;
    default:
      // Key algorithms other than RSA and EC are not compared and give 5001.
      return ZQX_E_OPENSSL;
  }
}
