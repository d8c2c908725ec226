// PKCS #7 SignedData from a certificate and a raw signature (RFC 2315 9.1):
// signer infos, the SignedData itself, its handle, and signing with a
// certificate's key.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "platform/capi/Store.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

using Bytes = std::vector<unsigned char>;

// Flag bit read by zqxCAPIComposeSignedData: when it is set, the content is left out of the
// SignedData and only the signature and certificate are carried.
constexpr std::uint32_t kDetached = 0x4000;
// Added to the hash code passed to ZQXCAPI_PureSign in zqxCAPISignWithCertificate; the signer
// info's digest OID is picked from the same code without it.
constexpr std::uint32_t kHashTheData = 0x10000;
// Largest accepted DER size of the one digest AlgorithmIdentifier, and below it of the one encoded
// SignerInfo; anything larger makes ZQXCAPI_ComposeSignature return 5003.
constexpr std::size_t kDigestSetLimit = 254;
constexpr std::size_t kSignerSetLimit = 4096;

// Content octets of the object identifiers written here.
const Bytes kOidSha1 = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const Bytes kOidMd5 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
const Bytes kOidSha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kOidSha384 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const Bytes kOidSha512 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
const Bytes kOidRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kOidData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kOidSignedData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// Picks by the low four bits only: codes 0 and 2 both give kOidSha1, 0x14 gives kOidSha256 just as
// 4 does, and 3 or 7 to 15 give null, which zqxCAPICreateSignerInfo turns into 5005.
const Bytes* digestOid(std::uint32_t code) {
  switch (code & 0xF) {
    case 0:
    case 2: return &kOidSha1;
    case 1: return &kOidMd5;
    case 4: return &kOidSha256;
    case 5: return &kOidSha384;
    case 6: return &kOidSha512;
    default: return nullptr;
  }
}

void appendTlv(Bytes* out, unsigned char tag, const unsigned char* body, std::size_t n) {
  brix::token::zqxCAPIAppendTlv(out, tag, body, n);
}
void appendTlv(Bytes* out, unsigned char tag, const Bytes& body) { appendTlv(out, tag, body.data(), body.size()); }
// Returns a new vector holding one TLV, so nested calls such as tlv(0x30, tlv(0x06, oid)) build an
// AlgorithmIdentifier from the inside out.
Bytes tlv(unsigned char tag, const Bytes& body) {
  Bytes out;
  appendTlv(&out, tag, body);
  return out;
}
void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// The signer info's fields; issuer, serial and signature point into the
// certificate and the caller's signature buffer, which must outlive it.
// A decoded signer info holds its DER instead (owned).
struct SignerInfo {
  PCCERT_CONTEXT cert;
  const Bytes* digestOid;
  const unsigned char* signature;
  std::uint32_t signatureLength;
  // Set only for a decoded signer info. encodeSignerInfo then returns these bytes unchanged, and
  // the other fields stay zero from ZQXCAPI_Malloc.
  unsigned char* der;
  std::uint32_t derLength;
};

// With a null output pointer, i2d allocates the DER itself; the bytes are copied into out and the
// OpenSSL buffer is freed before returning.
bool derOf(const X509_NAME* name, Bytes* out) {
  unsigned char* p = nullptr;
  const int n = i2d_X509_NAME(name, &p);
  if (n <= 0) return false;
  out->assign(p, p + n);
  OPENSSL_free(p);
  return true;
}
bool derOf(const ASN1_INTEGER* serial, Bytes* out) {
  unsigned char* p = nullptr;
  const int n = i2d_ASN1_INTEGER(serial, &p);
  if (n <= 0) return false;
  out->assign(p, p + n);
  OPENSSL_free(p);
  return true;
}

// SignerInfo ::= SEQUENCE { version 1, issuerAndSerialNumber,
// digestAlgorithm, digestEncryptionAlgorithm, encryptedDigest }.
bool encodeSignerInfo(const SignerInfo& si, Bytes* out) {
  // A decoded record is emitted again exactly as it was parsed, not rebuilt from certificate
  // fields.
  if (si.der != nullptr) {
    out->assign(si.der, si.der + si.derLength);
    return true;
  }
  const X509* x = certificateX509(si.cert);
  Bytes issuer, serial;
  if (x == nullptr || !derOf(X509_get_issuer_name(x), &issuer) || !derOf(X509_get0_serialNumber(x), &serial))
    return false;
  // The body starts with INTEGER 1 for the version, then issuerAndSerialNumber as a SEQUENCE of
  // the issuer name's DER followed by the serial's DER.
  Bytes body = {0x02, 0x01, 0x01};
  append(&issuer, serial);
  append(&body, tlv(0x30, issuer));
  append(&body, tlv(0x30, tlv(0x06, *si.digestOid)));
  append(&body, tlv(0x30, tlv(0x06, kOidRsaEncryption)));
  // encryptedDigest is the caller's signature wrapped as an OCTET STRING, copied at encode time
  // from the borrowed buffer.
  appendTlv(&body, 0x04, si.signature, si.signatureLength);
  *out = tlv(0x30, body);
  return true;
}

// Frees the DER of a decoded record (null for a built one), then the record and the handle. The
// certificate and signature are borrowed and are left alone.
void freeSignerInfo(ZQXCAPIHandle* handle) {
  if (handle == nullptr) return;
  if (handle->object != nullptr) ZQXCAPI_Free(static_cast<SignerInfo*>(handle->object)->der);
  ZQXCAPI_Free(handle->object);
  ZQXCAPI_Free(handle);
}

// Encode slot of kSignerInfoMethods. With flag bit 0x1000 the DER is handed to ZQXCAPI_Encode with
// no label.
int encodeSignerInfoSlot(ZQXCAPIHandle* handle, ZQXCAPIBlob* out, std::uint32_t flags, int*) {
  Bytes der;
  if (!encodeSignerInfo(*static_cast<SignerInfo*>(handle->object), &der)) return 5045;
  // Its text is never armoured.
  if ((flags & 0x1000) != 0) return ZQXCAPI_Encode(der.data(), static_cast<int>(der.size()), out, nullptr);
  // When the caller's buffer is too short, its length is set to the needed size and 5003 returned
  // so it can retry; a null buffer is allocated by zqxCAPIAssignBlob.
  if (out->data != nullptr && out->length < der.size()) {
    out->length = static_cast<std::uint32_t>(der.size());
    return 5003;
  }
  return zqxCAPIAssignBlob(out, der.data(), static_cast<std::uint32_t>(der.size()));
}

void freePkcs7(ZQXCAPIHandle* handle) {
  if (handle == nullptr) return;
  PKCS7_free(static_cast<PKCS7*>(handle->object));
  if (handle->encoding != nullptr) {
    ZQXCAPI_FreeBlob(handle->encoding);
    ZQXCAPI_Free(handle->encoding);
  }
  ZQXCAPI_Free(handle);
}

// Hands out the DER kept at decode time. armour matters only for the text form (flag 0x1000),
// where a nonzero value adds the PKCS7 label.
int encodePkcs7Slot(ZQXCAPIHandle* handle, ZQXCAPIBlob* out, std::uint32_t flags, int* armour) {
  const ZQXCAPIBlob* der = handle->encoding;
  if (der == nullptr || der->data == nullptr) return 5045;
  if ((flags & 0x1000) != 0) {
    const bool armoured = armour != nullptr && *armour != 0;
    return ZQXCAPI_Encode(der->data, static_cast<int>(der->length), out, armoured ? "PKCS7" : nullptr);
  }
  // A short caller buffer gets 5003 and keeps its length; a null one is allocated to the DER's
  // exact size.
  if (out->data != nullptr && out->length < der->length) return 5003;
  if (out->data == nullptr) {
    out->data = static_cast<unsigned char*>(ZQXCAPI_Malloc(der->length));
    if (out->data == nullptr) return 5002;
  }
  std::memcpy(out->data, der->data, der->length);
  out->length = der->length;
  return 0;
}

// Declared ahead because kPkcs7Methods names it as its decode slot, and its own definition hands
// kPkcs7Methods to each new handle.
int decodePkcs7Slot(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags, void*);

// Slots in order are encode, decode, two left null, and free. ZQXCAPI_FreeHandle calls the free
// slot, and each free slot here releases the handle too.
const ZQXCAPIObjectMethod kSignerInfoMethods = {encodeSignerInfoSlot, nullptr, nullptr, nullptr, freeSignerInfo};
const ZQXCAPIObjectMethod kPkcs7Methods = {encodePkcs7Slot, decodePkcs7Slot, nullptr, nullptr, freePkcs7};

// Flag 0x2000 treats the input as text to decode under the PKCS7 label, mapping that decoder's
// 5045 to 5042; otherwise the bytes are copied. The DER must parse as exactly one PKCS7 with no
// bytes after it, else 5042.
int decodePkcs7Slot(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags, void*) {
  if (out == nullptr || data == nullptr || length <= 0) return 5005;
  *out = nullptr;
  ZQXCAPIBlob der{0, nullptr};
  if ((flags & 0x2000) != 0) {
    if (int rc = ZQXCAPI_Decode(reinterpret_cast<const char*>(data), length, &der, "PKCS7"); rc != 0)
      return rc == 5045 ? 5042 : rc;
  } else if (int rc = zqxCAPIAssignBlob(&der, data, static_cast<std::uint32_t>(length)); rc != 0) {
    return rc;
  }
  const unsigned char* p = der.data;
  PKCS7* msg = d2i_PKCS7(nullptr, &p, static_cast<long>(der.length));
  if (msg == nullptr || p != der.data + der.length) {
    PKCS7_free(msg);
    ZQXCAPI_FreeBlob(&der);
    return 5042;
  }
  // The DER copy goes to the handle as its fourth argument. Until the handle exists, both it and
  // msg are freed here on each failure.
  auto* kept = static_cast<ZQXCAPIBlob*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIBlob)));
  if (kept == nullptr) {
    PKCS7_free(msg);
    ZQXCAPI_FreeBlob(&der);
    return 5002;
  }
  *kept = der;
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_PKCS7, msg, &kPkcs7Methods, kept) != 0) {
    PKCS7_free(msg);
    ZQXCAPI_FreeBlob(kept);
    ZQXCAPI_Free(kept);
    return 5002;
  }
  return 0;
}

}  // namespace

extern "C" {

int zqxCAPIDecodePKCS7(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags) {
  return decodePkcs7Slot(out, data, length, flags, nullptr);
}

// Takes input as decodePkcs7Slot does, but text has no label and a decoder error passes through
// unchanged. OpenSSL parses only to check that the DER is exactly one SignerInfo; the parsed form
// is dropped and the raw DER becomes the record's der.
int zqxCAPIDecodeSignerInfo(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags) {
  if (out == nullptr || data == nullptr || length <= 0) return 5005;
  *out = nullptr;
  ZQXCAPIBlob der{0, nullptr};
  if ((flags & 0x2000) != 0) {
    if (int rc = ZQXCAPI_Decode(reinterpret_cast<const char*>(data), length, &der, nullptr); rc != 0) return rc;
  } else if (int rc = zqxCAPIAssignBlob(&der, data, static_cast<std::uint32_t>(length)); rc != 0) {
    return rc;
  }
  // Exactly one SignerInfo (RFC 2315 9.2), nothing after it.
  const unsigned char* p = der.data;
  PKCS7_SIGNER_INFO* parsed = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.length));
  const bool ok = parsed != nullptr && p == der.data + der.length;
  PKCS7_SIGNER_INFO_free(parsed);
  auto* si = ok ? static_cast<SignerInfo*>(ZQXCAPI_Malloc(sizeof(SignerInfo))) : nullptr;
  if (si == nullptr) {
    ZQXCAPI_FreeBlob(&der);
    // Tells failed allocation (5002) apart from input that did not parse as one SignerInfo (5045).
    return ok ? 5002 : 5045;
  }
  si->der = der.data;
  si->derLength = der.length;
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_SIGNER_INFO, si, &kSignerInfoMethods, nullptr) != 0) {
    ZQXCAPI_Free(si->der);
    ZQXCAPI_Free(si);
    return 5002;
  }
  return 0;
}

// Builds a signer info that borrows the certificate context and the signature buffer; the hash
// code's low nibble picks the digest OID.
int zqxCAPICreateSignerInfo(ZQXCAPIHandle* cert, const unsigned char* signature, int signatureLength,
                            std::uint32_t hashCode, ZQXCAPIHandle** out) {
  if (cert == nullptr || cert->object == nullptr || signature == nullptr || signatureLength <= 0 ||
      out == nullptr)
    return 5005;
  if (cert->type != ZQXCAPI_TYPE_CERT) return 5006;
  const Bytes* oid = digestOid(hashCode);
  if (oid == nullptr) return 5005;
  auto* si = static_cast<SignerInfo*>(ZQXCAPI_Malloc(sizeof(SignerInfo)));
  if (si == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    return 5002;
  }
  *si = SignerInfo{static_cast<PCCERT_CONTEXT>(cert->object), oid, signature,
                   static_cast<std::uint32_t>(signatureLength), nullptr, 0};
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_SIGNER_INFO, si, &kSignerInfoMethods, nullptr) != 0) {
    ZQXCAPI_Free(si);
    return 5002;
  }
  return 0;
}

// Builds ContentInfo { signedData, [0] SignedData }, where SignedData holds version 1, one digest
// algorithm, the data ContentInfo, the certificate and one signer info. The result is parsed again
// through decodePkcs7Slot, so the handle holds a checked PKCS7 and its DER copy.
int ZQXCAPI_ComposeSignature(ZQXCAPIHandle* cert, ZQXCAPIHandle* signerInfo, const unsigned char* content,
                             int contentLength, std::uint32_t, ZQXCAPIHandle** out) {
  if (cert == nullptr || cert->object == nullptr || signerInfo == nullptr || signerInfo->object == nullptr ||
      out == nullptr || contentLength < 0 || (content == nullptr && contentLength != 0))
    return 5005;
  if (cert->type != ZQXCAPI_TYPE_CERT || signerInfo->type != ZQXCAPI_TYPE_SIGNER_INFO) return 5006;
  const auto* si = static_cast<const SignerInfo*>(signerInfo->object);
  const auto* c = static_cast<PCCERT_CONTEXT>(cert->object);
  Bytes siDer;
  if (!encodeSignerInfo(*si, &siDer)) return 5001;

  const Bytes version = {0x02, 0x01, 0x01};
  Bytes algorithm = tlv(0x06, *si->digestOid);
  // The digest AlgorithmIdentifier carries NULL parameters after the OID.
  append(&algorithm, {0x05, 0x00});
  const Bytes digestAlgorithm = tlv(0x30, algorithm);
  if (digestAlgorithm.size() > kDigestSetLimit) return 5003;
  const Bytes digestAlgorithms = tlv(0x31, digestAlgorithm);

  Bytes contentInfo = tlv(0x06, kOidData);
  // Empty content leaves the data ContentInfo with only its OID, which is how detached signing
  // comes out.
  if (contentLength != 0) {
    Bytes octets;
    appendTlv(&octets, 0x04, content, static_cast<std::size_t>(contentLength));
    append(&contentInfo, tlv(0xA0, octets));
  }
  contentInfo = tlv(0x30, contentInfo);

  // The certificate as the [0] IMPLICIT set of certificates.
  Bytes certificates = tlv(0x30, Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
  // tlv with 0x30 has already written the length bytes for the certificate DER, so replacing only
  // the tag byte gives the [0] wrapper.
  certificates[0] = 0xA0;

  if (siDer.size() > kSignerSetLimit) return 5003;
  const Bytes signerInfos = tlv(0x31, siDer);

  Bytes signedData = version;
  append(&signedData, digestAlgorithms);
  append(&signedData, contentInfo);
  append(&signedData, certificates);
  append(&signedData, signerInfos);
  Bytes whole = tlv(0x06, kOidSignedData);
  // The SignedData SEQUENCE goes inside an explicit [0] after the signedData OID, and the whole is
  // wrapped in the outer SEQUENCE.
  append(&whole, tlv(0xA0, tlv(0x30, signedData)));
  whole = tlv(0x30, whole);
  return decodePkcs7Slot(out, whole.data(), static_cast<int>(whole.size()), 0, nullptr);
}

// The temporary signer info is freed before returning. The composed message holds its own
// encoding, so cert and signature need to live only through this call.
int zqxCAPIComposeSignedData(ZQXCAPIHandle* cert, int signatureLength, const unsigned char* signature,
                             const unsigned char* content, int contentLength, std::uint32_t flags,
                             std::uint32_t hashCode, ZQXCAPIHandle** out) {
  ZQXCAPIHandle* si = nullptr;
  int rc = zqxCAPICreateSignerInfo(cert, signature, signatureLength, hashCode, &si);
  if (rc != 0) return rc;
  const bool detached = (flags & kDetached) != 0;
  rc = ZQXCAPI_ComposeSignature(cert, si, detached ? nullptr : content, detached ? 0 : contentLength, flags, out);
  ZQXCAPI_FreeHandle(si);
  return rc;
}

int zqxCAPISignWithCertificate(ZQXCAPIHandle* cert, const unsigned char* content, int length, const char* pin,
                               std::uint32_t flags, std::uint32_t hashCode, ZQXCAPIHandle** out) {
  if (out == nullptr) return 5005;
  ZQXCAPIHandle* key = nullptr;
  int rc = ZQXCAPI_GetPrivateKey(cert, &key);
  if (rc != 0) return rc;
  ZQXCAPIBlob signature{0, nullptr};
  // The same hashCode reaches ZQXCAPI_PureSign with kHashTheData added, and reaches the signer
  // info's digest OID unchanged.
  rc = ZQXCAPI_PureSign(key, content, length, pin, hashCode | kHashTheData, &signature);
  if (rc == 0) {
    rc = zqxCAPIComposeSignedData(cert, static_cast<int>(signature.length), signature.data, content, length,
                                  flags, hashCode, out);
  }
  // Signature and key are released on every path; freeing a blob that was never filled does
  // nothing.
  ZQXCAPI_FreeBlob(&signature);
  ZQXCAPI_FreeHandle(key);
  return rc;
}

}  // extern "C"
