// Extensions of OCSP requests and responses: adders on the request or its
// first single request, getters of raw values.
#include <openssl/objects.h>

#include <memory>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptExtensions.h"
#include "crypto/ZQXCryptOCSP.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptX.h"
#include "crypto/ZQXCryptXEdit.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt";

// Casts without checking the type, so each caller runs ZQX_CHECK_HANDLE for an OCSP request first.
OCSP_REQUEST* reqOf(ZQXCryptHandle* h) { return static_cast<OCSP_REQUEST*>(h->object); }

// The first call accepts a short name, a long name or dotted text, and the second accepts dotted
// text only. A null name or text neither call parses gives null. The caller owns the object and
// frees it with ASN1_OBJECT_free.
ASN1_OBJECT* objectOf(const char* name) {
  if (name == nullptr) return nullptr;
  ASN1_OBJECT* obj = OBJ_txt2obj(name, 0);
  return obj != nullptr ? obj : OBJ_txt2obj(name, 1);
}

// The new extension of the text, handed to add (which copies it).
template <typename Add>
int addTextExtension(const char* oid, const char* value, int critical, Add add) {
  // The extension is built in a fresh, empty list, so entry 0 is the one just added. The list is
  // released on return, which is why add must copy it. Any add result other than 1 is reported as
  // ZQX_E_NO_MEMORY.
  zqx_edit::ExtList list = zqx_edit::newList();
  if (list == nullptr) return ZQX_E_NO_MEMORY;
  if (int rc = zqxCryptAddTextExtensionByOID(list.get(), oid, value, critical); rc != ZQX_OK) return rc;
  return add(sk_X509_EXTENSION_value(list.get(), 0)) == 1 ? ZQX_OK : ZQX_E_NO_MEMORY;
}

// Finds the extension by name among count entries; what the getters share.
template <typename Count, typename Find, typename Get>
int readExtension(const char* name, ZQXCryptBlob* out, int* critical, int noList, int notFound, Count count, Find find,
                  Get get) {
  // The name is parsed before the list is counted, so a bad name gives ZQX_E_INVALID_ARG even when
  // there are no extensions. An empty list gives noList, and searching from -1 picks the first
  // match.
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(objectOf(name), ASN1_OBJECT_free);
  if (obj == nullptr) return ZQX_E_INVALID_ARG;
  if (count() <= 0) return noList;
  int at = find(obj.get());
  if (at < 0) return notFound;
  return zqxCryptExtensionRawValue(get(at), out, critical);
}

// An empty request extension list gives ZQX_E_OPENSSL. A miss returns the caller's notFound
// without reaching zqxCryptExtensionRawValue, so out is not written here.
int requestExtension(ZQXCryptHandle* hReq, const char* name, ZQXCryptBlob* out, int* critical, int notFound) {
  OCSP_REQUEST* req = reqOf(hReq);
  return readExtension(
      name, out, critical, ZQX_E_OPENSSL, notFound, [&] { return OCSP_REQUEST_get_ext_count(req); },
      [&](ASN1_OBJECT* o) { return OCSP_REQUEST_get_ext_by_OBJ(req, o, -1); },
      [&](int at) { return OCSP_REQUEST_get_ext(req, at); });
}

// The basic response of a response handle, unchecked.
int basicOf(ZQXCryptHandle* hRsp, OCSP_BASICRESP** basic) {
  return zqxCryptOCSPGetBasicResponse(static_cast<OCSP_RESPONSE*>(hRsp->object), basic);
}

// The basic response is freed only after readExtension returns, because the extension it reads
// points into that response. An empty list gives ZQX_E_OCSP_NONCE and a miss gives
// ZQX_E_NOT_FOUND.
int responseExtension(ZQXCryptHandle* hRsp, const char* name, ZQXCryptBlob* out, int* critical) {
  OCSP_BASICRESP* basic = nullptr;
  if (int rc = basicOf(hRsp, &basic); rc != ZQX_OK) return rc;
  int rc = readExtension(
      name, out, critical, ZQX_E_OCSP_NONCE, ZQX_E_NOT_FOUND, [&] { return OCSP_BASICRESP_get_ext_count(basic); },
      [&](ASN1_OBJECT* o) { return OCSP_BASICRESP_get_ext_by_OBJ(basic, o, -1); },
      [&](int at) { return OCSP_BASICRESP_get_ext(basic, at); });
  OCSP_BASICRESP_free(basic);
  return rc;
}

}  // namespace

int ZQXCrypt_OCSPReqAddReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* oid, const char* value, int critical) {
  // The handle type is checked before reqOf casts its object.
  ZQX_CHECK_HANDLE(hOCSPReq, ZQX_TYPE_OCSP_REQUEST, "hOCSPReq");
  return addTextExtension(oid, value, critical,
                          [&](X509_EXTENSION* ext) { return OCSP_REQUEST_add_ext(reqOf(hOCSPReq), ext, -1); });
}

int ZQXCrypt_OCSPReqAddSingleReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* oid, const char* value,
                                               int critical) {
  ZQX_CHECK_HANDLE(hOCSPReq, ZQX_TYPE_OCSP_REQUEST, "hOCSPReq");
  // Only the first single request gets the extension. Checking the count before get0 keeps index 0
  // in range, and a request with no single request gives ZQX_E_INVALID_ARG.
  OCSP_ONEREQ* one = OCSP_request_onereq_count(reqOf(hOCSPReq)) > 0 ? OCSP_request_onereq_get0(reqOf(hOCSPReq), 0)
                                                                    : nullptr;
  if (one == nullptr) return ZQX_E_INVALID_ARG;
  return addTextExtension(oid, value, critical, [&](X509_EXTENSION* ext) { return OCSP_ONEREQ_add_ext(one, ext, -1); });
}

int ZQXCrypt_OCSPReqGetReqExtension(ZQXCryptHandle* hOCSPReq, const char* name, std::uint32_t, ZQXCryptBlob* out,
                                    int* critical) {
  ZQX_CHECK_HANDLE(hOCSPReq, ZQX_TYPE_OCSP_REQUEST, "hOCSPReq");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  // Passing ZQX_OK as notFound means a missing extension is reported as success with out
  // unwritten; the ByOID variant reports ZQX_E_NOT_FOUND instead.
  return requestExtension(hOCSPReq, name, out, critical, ZQX_OK);
}

int ZQXCrypt_OCSPReqGetReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* name, std::uint32_t,
                                         ZQXCryptBlob* out, int* critical) {
  ZQX_CHECK_HANDLE(hOCSPReq, ZQX_TYPE_OCSP_REQUEST, "hOCSPReq");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  return requestExtension(hOCSPReq, name, out, critical, ZQX_E_NOT_FOUND);
}

int ZQXCrypt_OCSPReqGetSingleReqExtensionByOID(ZQXCryptHandle* hOCSPReq, const char* name, std::uint32_t,
                                               ZQXCryptBlob* out, int* critical) {
  ZQX_CHECK_HANDLE(hOCSPReq, ZQX_TYPE_OCSP_REQUEST, "hOCSPReq");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  OCSP_REQUEST* req = reqOf(hOCSPReq);
  OCSP_ONEREQ* one = OCSP_request_onereq_count(req) > 0 ? OCSP_request_onereq_get0(req, 0) : nullptr;
  // With no single request this getter gives ZQX_E_OPENSSL, unlike the adder's ZQX_E_INVALID_ARG.
  if (one == nullptr) return ZQX_E_OPENSSL;
  return readExtension(
      name, out, critical, ZQX_E_OPENSSL, ZQX_E_NOT_FOUND, [&] { return OCSP_ONEREQ_get_ext_count(one); },
      [&](ASN1_OBJECT* o) { return OCSP_ONEREQ_get_ext_by_OBJ(one, o, -1); },
      [&](int at) { return OCSP_ONEREQ_get_ext(one, at); });
}

int ZQXCrypt_OCSPRspGetRspExtension(ZQXCryptHandle* hOCSPRsp, const char* name, std::uint32_t, ZQXCryptBlob* out,
                                    int* critical) {
  ZQX_CHECK_HANDLE(hOCSPRsp, ZQX_TYPE_OCSP_RESPONSE, "hOCSPRsp");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  return responseExtension(hOCSPRsp, name, out, critical);
}

int ZQXCrypt_OCSPRspGetRspExtensionByOID(ZQXCryptHandle* hOCSPRsp, const char* name, std::uint32_t,
                                         ZQXCryptBlob* out, int* critical) {
  // Delegates, so the checks and results are the same as in ZQXCrypt_OCSPRspGetRspExtension.
  return ZQXCrypt_OCSPRspGetRspExtension(hOCSPRsp, name, 0, out, critical);
}

int ZQXCrypt_OCSPRspGetSingleRspExtensionByOID(ZQXCryptHandle* hOCSPRsp, const char* name, std::uint32_t,
                                               ZQXCryptBlob* out, int* critical) {
  ZQX_CHECK_HANDLE(hOCSPRsp, ZQX_TYPE_OCSP_RESPONSE, "hOCSPRsp");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  OCSP_BASICRESP* basic = nullptr;
  if (int rc = basicOf(hOCSPRsp, &basic); rc != ZQX_OK) return rc;
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> guard(basic, OCSP_BASICRESP_free);
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(objectOf(name), ASN1_OBJECT_free);
  // The guard is already in place, so basic is freed on this path too. Unlike readExtension, an
  // unparsable name gives ZQX_E_NOT_FOUND here.
  if (obj == nullptr) return ZQX_E_NOT_FOUND;
  int rc = ZQX_OK;  // no single response with extensions
  bool anyList = false;
  // Single responses are scanned in order and those without extensions are skipped. The first
  // match whose raw value is read returns ZQX_OK. A failed read leaves its error in rc and the
  // scan goes on, so a later success still wins.
  for (int i = 0; i < OCSP_resp_count(basic); ++i) {
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic, i);
    if (OCSP_SINGLERESP_get_ext_count(single) <= 0) continue;
    anyList = true;
    int at = OCSP_SINGLERESP_get_ext_by_OBJ(single, obj.get(), -1);
    if (at < 0) continue;
    rc = zqxCryptExtensionRawValue(OCSP_SINGLERESP_get_ext(single, at), out, critical);
    if (rc == ZQX_OK) return rc;
  }
  // With zero single responses, or none that carry extensions, the result is ZQX_OK with out
  // unwritten. If extensions exist but none match, the result is ZQX_E_NOT_FOUND. If the last
  // matching read failed, its error is returned; for example, a second single response that has
  // extensions but no match gives ZQX_E_NOT_FOUND.
  return anyList && rc == ZQX_OK ? ZQX_E_NOT_FOUND : rc;
}
