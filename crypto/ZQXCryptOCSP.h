#pragma once
// OCSP (RFC 6960): requests with a SHA-1 CertID and a 16-byte nonce, the
// exchange with a responder and the check of its answer. The result of a
// check is 0 (good), 5416 (unknown) or a revocation code 5020-5028.
#include <openssl/ocsp.h>

#include <cstdint>

#include "crypto/ZQXCryptTypes.h"

inline constexpr int kZQXOcspNonceLength = 16;

extern "C" {

int ZQXCrypt_CreateOCSPRequest(ZQXCryptHandle* ignored, ZQXCryptHandle* hSubject, ZQXCryptHandle* hStore,
                               const char* url, std::uint32_t reserved, ZQXCryptHandle** out);
// The signer pair, the responder certificate and the output blob (the raw
// answer as one-line base64) may be null.
int ZQXCrypt_OCSPVerifyCert(ZQXCryptHandle* hSignerCert, ZQXCryptHandle* hSignerKey, ZQXCryptHandle* hSubject,
                            ZQXCryptHandle* hStore, ZQXCryptHandle* hResponder, const char* url,
                            std::uint32_t reserved, ZQXCryptBlob* response);
int ZQXCrypt_OCSPVerifyResponse(ZQXCryptHandle* hResponder, int length, const unsigned char* der);

OCSP_REQUEST* zqxCryptOCSPRequestNew(X509* requestor, X509* issuer, X509* subject, const EVP_MD* digest,
                                     const unsigned char* nonce, int nonceLength, void* ignored,
                                     OCSP_CERTID** certId);
int zqxCryptOCSPCheckResponder(X509* responder, OCSP_BASICRESP* basic, const unsigned char* nonce,
                               int nonceLength);
int zqxCryptOCSPCertIDCompare(const OCSP_CERTID* a, const OCSP_CERTID* b);

}  // extern "C"

extern "C" {

// Posts a request made before; the answer's handle (type 11) is handed out
// when the responder answered with a successful status.
int ZQXCrypt_OCSPVerifyCertByOCSPReq(ZQXCryptHandle* hOCSPReq, ZQXCryptHandle* hSignerCert,
                                     ZQXCryptHandle* hSignerKey, ZQXCryptHandle* hResponder, const char* url,
                                     std::uint32_t reserved, ZQXCryptHandle** out);
// Extensions holding the value text's bytes as an OCTET STRING.
int ZQXCrypt_OCSPReqAddReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* oid, const char* value, int critical);
int ZQXCrypt_OCSPReqAddSingleReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* oid, const char* value,
                                               int critical);
// The raw value of the first extension with the name (short, long or
// dotted); see each for what a miss gives.
int ZQXCrypt_OCSPReqGetReqExtension(ZQXCryptHandle* hOCSPReq, const char* name, std::uint32_t reserved,
                                    ZQXCryptBlob* out, int* critical);
int ZQXCrypt_OCSPReqGetReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* name, std::uint32_t reserved,
                                         ZQXCryptBlob* out, int* critical);
int ZQXCrypt_OCSPReqGetSingleReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* name, std::uint32_t reserved,
                                               ZQXCryptBlob* out, int* critical);
int ZQXCrypt_OCSPRspGetRspExtension(ZQXCryptHandle* hOCSPRsp, const char* name, std::uint32_t reserved,
                                    ZQXCryptBlob* out, int* critical);
int ZQXCrypt_OCSPRspGetRspExtensionByOID(ZQXCryptHandle* hOCSPRsp, const char* name, std::uint32_t reserved,
                                         ZQXCryptBlob* out, int* critical);
int ZQXCrypt_OCSPRspGetSingleRspExtensionByOID(ZQXCryptHandle* hOCSPRsp, const char* name, std::uint32_t reserved,
                                               ZQXCryptBlob* out, int* critical);

}  // extern "C"
