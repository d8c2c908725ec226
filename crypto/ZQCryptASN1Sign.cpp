/*
 * Signs and verifies certificates, certificate requests and CRLs. A per-kind parts function pulls
 * the signed parts out of the object, and the shared ASN.1 sign and verify helpers then work on
 * those parts. Signing writes both algorithm fields and the signature in place. Verifying checks
 * the stored signature against the public key. Requests also split signing into two calls, getting
 * the hash and then setting the signature value, so a signer outside the library can run between
 * them.
 */
#include "crypto/ZQCryptASN1Sign.h"

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/openssl_modify.h"
#include "crypto/openssl_zqx.h"

#include <openssl/x509.h>

namespace {

using PartsFn = bool (*)(void* object, ZQXCryptSignedParts* parts);

// Each adapter casts the untyped handle object to its concrete OpenSSL type, so signWith and
// verifyWith can serve all three kinds through one PartsFn pointer.
bool certParts(void* o, ZQXCryptSignedParts* p) { return zqxCryptCertSignedParts(static_cast<X509*>(o), p); }
bool reqParts(void* o, ZQXCryptSignedParts* p) { return zqxCryptReqSignedParts(static_cast<X509_REQ*>(o), p); }
bool crlParts(void* o, ZQXCryptSignedParts* p) { return zqxCryptCrlSignedParts(static_cast<X509_CRL*>(o), p); }

// Signs the to-be-signed part in place: both algorithm fields and the
// signature are set. 0 or 5061.
int signWith(PartsFn partsOf, ZQXCryptHandle* object, ZQXCryptHandle* key, int digestCode) {
  if (object == nullptr || object->object == nullptr || key == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptSignedParts parts{};
  // A kind whose parts cannot be extracted reports a signing failure, not an argument error.
  if (!partsOf(object->object, &parts)) return ZQX_E_SIGN_FAILED;
  // The helper returns the signature length, so only a positive value counts as success.
  int length = zqxCrypt_ASN1_sign(parts.encode, parts.innerAlgorithm, parts.outerAlgorithm, parts.signature,
                                  parts.structure, key, digestCode);
  return length > 0 ? ZQX_OK : ZQX_E_SIGN_FAILED;
}

// 0 when the signature verifies with the public key, else 5036.
int verifyWith(PartsFn partsOf, ZQXCryptHandle* object, ZQXCryptHandle* key) {
  if (object == nullptr || object->object == nullptr || key == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptSignedParts parts{};
  // Here a parts failure reads as a signature mismatch, so callers see one code for every kind of
  // failed check.
  if (!partsOf(object->object, &parts)) return ZQX_E_SIGNATURE_MISMATCH;
  // Unlike signing, this passes parts.encodeAsRead and no inner algorithm, and nothing is written.
  int ok = zqxCrypt_ASN1_verify(parts.encodeAsRead, parts.outerAlgorithm, parts.signature, parts.structure, key);
  return ok > 0 ? ZQX_OK : ZQX_E_SIGNATURE_MISMATCH;
}

}  // namespace

int zqxCryptCertSign(ZQXCryptHandle* hCert, ZQXCryptHandle* hPriKey, int digestCode) {
  return signWith(certParts, hCert, hPriKey, digestCode);
}
int zqxCryptCertVerify(ZQXCryptHandle* hCert, ZQXCryptHandle* hPubKey) { return verifyWith(certParts, hCert, hPubKey); }
int zqxCryptReqSign(ZQXCryptHandle* hReq, ZQXCryptHandle* hPriKey, int digestCode) {
  return signWith(reqParts, hReq, hPriKey, digestCode);
}
int zqxCryptReqVerify(ZQXCryptHandle* hReq, ZQXCryptHandle* hPubKey) { return verifyWith(reqParts, hReq, hPubKey); }
int zqxCryptCRLSign(ZQXCryptHandle* hCRL, ZQXCryptHandle* hPriKey, int digestCode) {
  return signWith(crlParts, hCRL, hPriKey, digestCode);
}
int zqxCryptCRLVerify(ZQXCryptHandle* hCRL, ZQXCryptHandle* hPubKey) { return verifyWith(crlParts, hCRL, hPubKey); }

int zqxCryptReqGetHash(ZQXCryptHandle* hReq, uint32_t digest, ZQXCryptBlob* out) {
  if (hReq == nullptr || hReq->object == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptSignedParts parts{};
  if (!zqxCryptReqSignedParts(static_cast<X509_REQ*>(hReq->object), &parts)) return ZQX_E_SIGN_FAILED;
  // Only the bits under ZQX_DIGEST_MASK are passed as the digest code. The inner-algorithm and
  // signature targets are null, so only the hash goes to out and the request is left unchanged.
  int length = zqxCrypt_ASN1_getHashValue(parts.encode, parts.outerAlgorithm, nullptr, nullptr, parts.structure,
                                          static_cast<int>(digest & ZQX_DIGEST_MASK), out);
  return length > 0 ? ZQX_OK : ZQX_E_SIGN_FAILED;
}

int zqxCryptReqSetSignature(ZQXCryptHandle* hReq, void*, const unsigned char* signature, int length) {
  if (hReq == nullptr || hReq->object == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptSignedParts parts{};
  if (!zqxCryptReqSignedParts(static_cast<X509_REQ*>(hReq->object), &parts)) return ZQX_E_SIGN_FAILED;
  // Only the signature value is set; the algorithm fields are left as they are.
  return zqxCrypt_ASN1_setSignatureValue(parts.signature, signature, length) > 0 ? ZQX_OK : ZQX_E_SIGN_FAILED;
}
