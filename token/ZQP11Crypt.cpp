// Token keys as crypto-library key handles, and the one-shot operations.
// Uses the legacy RSA / EC_KEY API of OpenSSL 3 (see zqx_pkcs11_rsa.cpp).
#include "token/ZQP11Crypt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "platform/ossl/ExData.h"
#include "support/ZQLog.h"
#include "token/TokenKeyMethods.h"

namespace {

// The only curves curveOf recognises; parameters naming any other curve, or given as explicit
// parameters, make attachEc fail with 5005.
constexpr int kCurves[] = {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};

// Method table of private-key handles: the ASN.1 encode and decode slots, two empty slots, and
// ZQXP11Crypt_FreeKey as the free slot so the token link is released with the handle.
constexpr ZQXCryptObjectMethod kTokenPrivateKey = {
    zqxCrypt_ASN1_EncodePrivateKey, zqxCrypt_ASN1_DecodePrivateKey, nullptr, nullptr, ZQXP11Crypt_FreeKey};
// The same table for public-key handles, with the public-key ASN.1 coders.
constexpr ZQXCryptObjectMethod kTokenPublicKey = {
    zqxCrypt_ASN1_EncodePublicKey, zqxCrypt_ASN1_DecodePublicKey, nullptr, nullptr, ZQXP11Crypt_FreeKey};

// The session is only borrowed, so it is just dropped. The object copy was calloc'd and goes with
// free(). Its attribute block is freed only when the link owns it, so a borrowed block stays with
// the caller's record.
void releaseRef(ZQXP11KeyRef* ref) {
  if (ref == nullptr) return;
  ref->session = nullptr;
  if (ref->object != nullptr) {
    if (ref->ownsAttributes) ZQXP11_FreeObject(ref->object);
    std::free(ref->object);
  }
  delete ref;
}

// unique_ptr deleter calling an OpenSSL (or our) free function.
template <auto Free>
struct Freer {
  // Lets unique_ptr use a plain C free function as a stateless deleter; unique_ptr does not call
  // it for a null pointer.
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using RefPtr = std::unique_ptr<ZQXP11KeyRef, Freer<releaseRef>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using RsaPtr = std::unique_ptr<RSA, Freer<RSA_free>>;
using EcPtr = std::unique_ptr<EC_KEY, Freer<EC_KEY_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;

// The named curve whose DER object identifier the parameters are.
int curveOf(const ZQXP11Value& params) {
  // Whole DER encodings are compared, so ecParams must be exactly the identifier's tag, length and
  // content bytes, with nothing before or after.
  for (int nid : kCurves) {
    const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
    unsigned char der[32];
    unsigned char* p = der;
    // The first call only measures the encoding; the second writes it only when it fits the
    // 32-byte buffer, otherwise length stays 0 and that curve is skipped.
    const int length = oid != nullptr && i2d_ASN1_OBJECT(oid, nullptr) <= static_cast<int>(sizeof der)
                           ? i2d_ASN1_OBJECT(oid, &p)
                           : 0;
    if (length > 0 && params.length == static_cast<CK_ULONG>(length) && std::memcmp(der, params.data, length) == 0) {
      return nid;
    }
  }
  return NID_undef;
}

// The content of a DER OCTET STRING that is exactly `bytes` (short or long
// length form, X.690 8.1.3), or false.
bool octetStringContent(const ZQXP11Value& v, const unsigned char** content, CK_ULONG* length) {
  // Tag 0x04 is OCTET STRING; a value shorter than the tag plus one length byte is refused.
  if (v.length < 2 || v.data[0] != 0x04) return false;
  CK_ULONG header = 2;
  CK_ULONG n = v.data[1];
  // Long form: the low seven bits count the length octets, at most four here. Example: 04 81 85
  // followed by 133 bytes gives octets 1, n 0x85 = 133, header 3.
  if (n & 0x80) {
    const CK_ULONG octets = n & 0x7F;
    if (octets == 0 || octets > 4 || v.length < 2 + octets) return false;
    n = 0;
    for (CK_ULONG i = 0; i < octets; ++i) n = (n << 8) | v.data[2 + i];
    header = 2 + octets;
  }
  // The content must end exactly at the value's end: with 133 content bytes the value must be 136
  // long, so trailing or missing bytes fail.
  if (header + n != v.length) return false;
  *content = v.data + header;
  *length = n;
  return true;
}

// CKA_EC_POINT as a point of the group: DER-wrapped (what PKCS#11 asks for)
// or, from older tokens, the raw point.
EC_POINT* decodePoint(const EC_GROUP* group, const ZQXP11Value& v) {
  EC_POINT* point = EC_POINT_new(group);
  if (point == nullptr) return nullptr;
  const unsigned char* content = nullptr;
  CK_ULONG length = 0;
  // The wrapped form is used only when its content starts with 0x04, the uncompressed-point
  // prefix, and parses as a point of this group.
  if (octetStringContent(v, &content, &length) && length > 0 && content[0] == 0x04 &&
      EC_POINT_oct2point(group, point, content, length, nullptr) == 1) {
    return point;
  }
  // Otherwise the whole value is parsed as a raw point, which also covers a raw value whose first
  // bytes happen to look like an OCTET STRING header.
  if (EC_POINT_oct2point(group, point, v.data, v.length, nullptr) == 1) return point;
  EC_POINT_free(point);
  return nullptr;
}

// Adapters that give the EVP_PKEY assign calls a plain function-pointer form for linkAndAssign.
int assignRsa(EVP_PKEY* pkey, RSA* rsa) { return EVP_PKEY_assign_RSA(pkey, rsa); }
int assignEc(EVP_PKEY* pkey, EC_KEY* ec) { return EVP_PKEY_assign_EC_KEY(pkey, ec); }

// Links the key to its token object and hands it to the EVP_PKEY, which
// then owns it. 5001 when OpenSSL refuses either.
template <typename Key, typename Owner>
int linkAndAssign(EVP_PKEY* pkey, Owner& key, bool (*setLink)(Key*, void*) noexcept, int (*assign)(EVP_PKEY*, Key*),
                  ZQXP11KeyRef* ref) {
  // The link goes on the key before the EVP_PKEY takes it, so the token methods find it from the
  // first operation on the key.
  if (!setLink(key.get(), ref)) return ZQX_E_OPENSSL;
  if (assign(pkey, key.get()) != 1) {
    // On refusal the key still belongs to the caller's unique_ptr, which frees it, so the link is
    // taken off first.
    setLink(key.get(), nullptr);
    return ZQX_E_OPENSSL;
  }
  // Success: the EVP_PKEY owns the key now, so the guard must not free it.
  key.release();
  return 0;
}

int attachRsa(EVP_PKEY* pkey, const ZQXP11Attributes& a, ZQXP11KeyRef* ref) {
  RsaPtr rsa(RSA_new());
  if (!rsa) return ZQX_E_NO_MEMORY;
  // The token method is set before the key values; from then on this RSA's operations go to the
  // token.
  if (RSA_set_method(rsa.get(), brix::token::tokenRsaMethod()) != 1) return ZQX_E_OPENSSL;
  BnPtr n(BN_bin2bn(a.modulus.data, static_cast<int>(a.modulus.length), nullptr));
  BnPtr e(BN_bin2bn(a.exponent.data, static_cast<int>(a.exponent.length), nullptr));
  // An empty modulus is refused too, since BN_bin2bn turns zero bytes into a zero number rather
  // than null.
  if (!n || !e || a.modulus.length == 0) return ZQX_E_NO_MEMORY;
  // RSA_set0_key takes n and e only on success, so they leave their guards after it, not before.
  if (RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) return ZQX_E_NO_MEMORY;
  n.release();
  e.release();
  return linkAndAssign(pkey, rsa, brix::ossl::rsaSetLink, assignRsa, ref);
}

int attachEc(EVP_PKEY* pkey, const ZQXP11Attributes& a, bool privateKey, ZQXP11KeyRef* ref) {
  // Missing parameters or an unknown curve: the raw parameters go to the debug log and the call
  // fails with 5005.
  const int nid = a.ecParams.data != nullptr ? curveOf(a.ecParams) : NID_undef;
  if (nid == NID_undef) {
    ZQLogHex(ZQLOG_DEBUG, "ecparams", a.ecParams.data, static_cast<unsigned int>(a.ecParams.length));
    return ZQX_E_INVALID_ARG;
  }
  EcPtr ec(EC_KEY_new_by_curve_name(nid));
  if (!ec) return ZQX_E_NO_MEMORY;
  // Public keys keep OpenSSL's own methods.
  if (privateKey && EC_KEY_set_method(ec.get(), brix::token::tokenEcMethod()) != 1) return ZQX_E_OPENSSL;
  // A missing or undecodable point also fails with 5005, after logging the raw bytes.
  PointPtr point(
      a.ecPoint.data != nullptr ? decodePoint(EC_KEY_get0_group(ec.get()), a.ecPoint) : nullptr);
  if (!point) {
    ZQLogHex(ZQLOG_DEBUG, "ecpoint", a.ecPoint.data, static_cast<unsigned int>(a.ecPoint.length));
    return ZQX_E_INVALID_ARG;
  }
  // EC_KEY_set_public_key copies the point, so the guard still frees the decoded one.
  if (EC_KEY_set_public_key(ec.get(), point.get()) != 1) return ZQX_E_INVALID_ARG;
  // Named-curve flag, so encodings of this key carry the curve identifier rather than explicit
  // parameters.
  EC_KEY_set_asn1_flag(ec.get(), OPENSSL_EC_NAMED_CURVE);
  return linkAndAssign(pkey, ec, brix::ossl::ecSetLink, assignEc, ref);
}

// Builds the handle. With takeAttributes the block moves from the caller's
// record into the key; otherwise the key only borrows it.
int makeKeyHandle(ZQXP11Session* session, ZQXP11Object* object, bool takeAttributes, ZQXCryptHandle** out) try {
  // Null arguments return before *out is reset, so *out is left as it was.
  if (object == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  *out = nullptr;
  ZQXP11Attributes* attributes = object->attributes;
  // The block leaves the caller's record before any check, so with takeAttributes the record holds
  // none on every path.
  if (takeAttributes) object->attributes = nullptr;
  // From here each early return goes through releaseRef, which frees an owned block together with
  // the object copy.
  RefPtr ref(new ZQXP11KeyRef{session, nullptr, takeAttributes});
  ref->object = static_cast<ZQXP11Object*>(std::calloc(1, sizeof(ZQXP11Object)));
  // The copy failed, so releaseRef cannot reach the block; an owned one is freed here by hand.
  if (ref->object == nullptr) {
    if (takeAttributes) ZQXP11_FreeAttributes(attributes);
    return ZQX_E_NO_MEMORY;
  }
  ref->object->handle = object->handle;
  ref->object->kind = object->kind;
  ref->object->isPrivate = object->isPrivate;
  ref->object->attributes = attributes;

  const bool privateKey = object->kind == ZQXP11_KIND_PRIVATE_KEY;
  // Kind and attributes are checked only after the copy, so an owned block is already in the
  // guard: kind 19 gives a private-key handle, 18 a public one, any other kind 5043.
  if (!privateKey && object->kind != ZQXP11_KIND_PUBLIC_KEY) return ZQX_E_BAD_KEY;
  if (attributes == nullptr) return ZQX_E_INVALID_ARG;

  PkeyPtr pkey(EVP_PKEY_new());
  if (!pkey) return ZQX_E_NO_MEMORY;
  int rc;
  switch (attributes->keyType) {
    case ZQXP11_KEY_RSA: rc = attachRsa(pkey.get(), *attributes, ref.get()); break;
    case ZQXP11_KEY_EC: rc = attachEc(pkey.get(), *attributes, privateKey, ref.get()); break;
    default: rc = ZQX_E_INVALID_ARG; break;
  }
  // attachRsa or attachEc failed: the guards free the partial EVP_PKEY and the link.
  if (rc != 0) return rc;
  // From here the key owns the link (freed in ZQXP11Crypt_FreeKey).
  ZQXP11KeyRef* link = ref.release();
  // Type, method table and crypto method all follow privateKey, e.g. a private key gets the
  // private-key type, kTokenPrivateKey and the library's private-key method.
  rc = zqxCryptCreateHandle(out, privateKey ? ZQX_TYPE_PRIVATE_KEY : ZQX_TYPE_PUBLIC_KEY, pkey.get(),
                            privateKey ? &kTokenPrivateKey : &kTokenPublicKey,
                            privateKey ? zqxCryptGetPrivateKeyMethod() : zqxCryptGetPublicKeyMethod());
  if (rc != 0) {
    releaseRef(link);
    return ZQX_E_NO_MEMORY;
  }
  // The handle owns the EVP_PKEY now; ZQXP11Crypt_FreeKey frees it together with the link.
  pkey.release();
  return 0;
} catch (const std::bad_alloc&) {
  return ZQX_E_NO_MEMORY;
}

int checkOneShot(ZQXP11Session* session, const ZQXP11Object& object) {
  // One-shots use the object as given: it must already have a handle, as no label search happens
  // here.
  if (session == nullptr || object.handle == 0 || object.attributes == nullptr) return ZQX_E_INVALID_ARG;
  return 0;
}

using HandlePtr = std::unique_ptr<ZQXCryptHandle, Freer<ZQXCrypt_FreeHandle>>;

// Frees a blob the lambda fills, on every return path.
struct BlobGuard {
  ZQXCryptBlob blob{0, nullptr};
  ~BlobGuard() { ZQXCrypt_FreeBlob(&blob); }
};

}  // namespace

int ZQXP11Crypt_P11ToKeyHandle(ZQXP11Session* session, ZQXP11Object* object, std::uint32_t, ZQXCryptHandle** handle) {
  // The flags argument is unused; the attribute block always moves into the key.
  return makeKeyHandle(session, object, true, handle);
}

void ZQXP11Crypt_FreeKey(ZQXCryptHandle* handle) {
  if (handle == nullptr) return;
  auto* pkey = static_cast<EVP_PKEY*>(handle->object);
  if (pkey != nullptr) {
    ZQXP11KeyRef* ref = nullptr;
    // The link sits in the RSA or EC_KEY ex-data; it is read and cleared there before release, so
    // the key no longer points to it. Other key types carry no link.
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
      auto* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey));
      ref = static_cast<ZQXP11KeyRef*>(brix::ossl::rsaLink(rsa));
      brix::ossl::rsaSetLink(rsa, nullptr);
    } else if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
      auto* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey));
      ref = static_cast<ZQXP11KeyRef*>(brix::ossl::ecLink(ec));
      brix::ossl::ecSetLink(ec, nullptr);
    }
    releaseRef(ref);
    EVP_PKEY_free(pkey);
  }
  // Nulled before the handle itself is freed, since the EVP_PKEY is already gone.
  handle->object = nullptr;
  ZQXCrypt_Free(handle);
}

int ZQXP11Crypt_ReadObject(ZQXP11Session* session, const char* label, std::uint32_t kind, CK_BBOOL isPrivate,
                           ZQXP11Object* object) {
  if (session == nullptr || object == nullptr) return ZQX_E_INVALID_ARG;
  // The record is zeroed first, so strncpy's last byte stays NUL and the label is always
  // terminated however long the input.
  std::memset(object, 0, sizeof *object);
  if (label != nullptr) std::strncpy(object->label, label, sizeof object->label - 1);
  object->kind = kind;
  object->isPrivate = isPrivate;
  return ZQXP11_ReadObject(session, object);
}

namespace {

// The one-shots' common part: checks, a temporary key that borrows the
// caller's attribute block, and the work on it.
template <typename Work>
int withTemporaryKey(ZQXP11Session* session, ZQXP11Object& object, Work work) {
  int rc = checkOneShot(session, object);
  if (rc != 0) return rc;
  ZQXCryptHandle* raw = nullptr;
  // false: the temporary key borrows the block that the by-value object still points at, so the
  // caller's attributes are not freed here.
  rc = makeKeyHandle(session, &object, false, &raw);
  // The handle is freed on every path, after work has run; a failed build leaves raw null and
  // nothing to free.
  HandlePtr key(raw);
  return rc != 0 ? rc : work(key.get());
}

}  // namespace

int ZQXP11Crypt_XDecrypt(ZQXP11Session* session, ZQXCryptHandle* certificate, ZQXP11Object object, const char* base64,
                         int length, std::uint32_t flags, ZQXCryptBlob* out) {
  return withTemporaryKey(session, object, [&](ZQXCryptHandle* key) {
    BlobGuard der;
    // The base64 text becomes DER first; the decoded blob is freed when the lambda returns.
    const int rc = ZQXCrypt_Decode(base64, length, &der.blob, nullptr);
    return rc != 0 ? rc : ZQXCrypt_Decrypt(certificate, key, der.blob.bytes, der.blob.length, flags, out);
  });
}

int ZQXP11Crypt_XPureSign(ZQXP11Session* session, ZQXP11Object object, const unsigned char* data, int length,
                          std::uint32_t flags, ZQXCryptBlob* outText) {
  return withTemporaryKey(session, object, [&](ZQXCryptHandle* key) {
    BlobGuard signature;
    // The raw signature is then encoded as base64 text, and the binary blob freed after.
    const int rc = ZQXCrypt_PureSign(key, data, length, flags, &signature.blob);
    return rc != 0 ? rc : ZQXCrypt_Encode(signature.blob.bytes, signature.blob.length, outText, nullptr);
  });
}

int ZQXP11Crypt_XSignData(ZQXP11Session* session, ZQXCryptHandle* certificate, ZQXP11Object object,
                          const unsigned char* data, int length, std::uint32_t flags, std::uint32_t option,
                          ZQXCryptBlob* outText) {
  return withTemporaryKey(session, object, [&](ZQXCryptHandle* key) {
    ZQXCryptHandle* p7 = nullptr;
    // No extra certificates are passed; the PKCS#7 handle is freed once it is written out as
    // base64.
    const int rc = ZQXCrypt_Sign(certificate, key, nullptr, data, length, flags, option, &p7);
    HandlePtr signature(p7);
    return rc != 0 ? rc : ZQXCrypt_EncodeObject(signature.get(), ZQX_TYPE_PKCS7, outText, ZQX_FLAG_BASE64, nullptr);
  });
}
