// PKCS#7 certificate bags: signed-data messages used for their certificate
// list (RFC 2315 9.1). Certificates are shared by reference count between
// the message and the handles.
#include <openssl/pkcs7.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptX.h"

namespace {

constexpr const char* kZqxSource = "ZQXCryptX";

// The message's certificate list field, or null for another content type.
STACK_OF(X509) * *certListOf(PKCS7* p7) {
  // The address of the field is returned rather than its value, so callers can tell another
  // content type (null result) from a message whose list does not exist yet (null *result), and so
  // the list can be created in that field later.
  switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_signed:
      // A message whose type is set but whose content was never allocated has no field to point
      // at, so it is treated like another content type.
      return p7->d.sign != nullptr ? &p7->d.sign->cert : nullptr;
    case NID_pkcs7_signedAndEnveloped:
      return p7->d.signed_and_enveloped != nullptr ? &p7->d.signed_and_enveloped->cert : nullptr;
    default:
      return nullptr;
  }
}

// X509_up_ref gives the new handle its own reference, so freeing either the bag or the handle
// leaves the other's certificate valid.
int certHandle(X509* cert, ZQXCryptHandle** out) {
  if (X509_up_ref(cert) != 1) return ZQX_E_NO_MEMORY;
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_CERT, cert, zqxCryptCertMethod(), nullptr);
  // Drops only the reference just taken; the list still holds its own, so the certificate in the
  // bag is not freed. Every failure here is reported as 5002.
  if (rc != ZQX_OK) X509_free(cert);
  return rc != ZQX_OK ? ZQX_E_NO_MEMORY : ZQX_OK;
}

// The certificate list of a bag handle: 0, 5042 for another content type.
int bagList(ZQXCryptHandle* hCerts, STACK_OF(X509) * **out) {
  // Only the content type is checked; *out may still be null for a message with no certificates.
  STACK_OF(X509)** list = certListOf(static_cast<PKCS7*>(hCerts->object));
  if (list == nullptr) return ZQX_E_BAD_PKCS7;
  *out = list;
  return ZQX_OK;
}

}  // namespace

int ZQXCrypt_CreatePKCS7(ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  PKCS7* p7 = PKCS7_new();
  if (p7 == nullptr) return ZQX_E_NO_MEMORY;
  // An empty data content, as a certificate bag carries, so that the bag
  // can be written.
  int rc = PKCS7_set_type(p7, NID_pkcs7_signed) == 1 && PKCS7_content_new(p7, NID_pkcs7_data) == 1
               ? zqxCryptCreateHandle(out, ZQX_TYPE_PKCS7, p7, zqxCryptPKCS7Method(), nullptr)
               : ZQX_E_OPENSSL;
  // On any failure, including a failed handle creation, the message is freed here; on success the
  // handle owns it.
  if (rc != ZQX_OK) PKCS7_free(p7);
  return rc;
}

int ZQXCrypt_PKCS7AddCertificate(ZQXCryptHandle* hCerts, ZQXCryptHandle* hCert) {
  ZQX_CHECK_HANDLE(hCerts, ZQX_TYPE_PKCS7, "hCerts");
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  STACK_OF(X509)** list = nullptr;
  if (int rc = bagList(hCerts, &list); rc != ZQX_OK) return rc;
  // PKCS7_add_certificate creates the list when it is still null and takes its own reference, so
  // the bag and hCert share the certificate.
  return PKCS7_add_certificate(static_cast<PKCS7*>(hCerts->object), static_cast<X509*>(hCert->object)) == 1
             ? ZQX_OK
             : ZQX_E_NO_MEMORY;
}

int ZQXCrypt_PKCS7GetCertificateCount(ZQXCryptHandle* hCerts, int* count) {
  ZQX_CHECK_HANDLE(hCerts, ZQX_TYPE_PKCS7, "hCerts");
  if (count == nullptr) return ZQX_E_INVALID_ARG;
  *count = 0;
  STACK_OF(X509)** list = nullptr;
  if (int rc = bagList(hCerts, &list); rc != ZQX_OK) return rc;
  *count = *list != nullptr ? sk_X509_num(*list) : -1;
  return ZQX_OK;
}

int ZQXCrypt_PKCS7GetCertificate(ZQXCryptHandle* hCerts, int index, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hCerts, ZQX_TYPE_PKCS7, "hCerts");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(X509)** list = nullptr;
  if (int rc = bagList(hCerts, &list); rc != ZQX_OK) return rc;
  // An index outside 0 to count-1, or a message without a list, is refused as an argument error.
  if (*list == nullptr || index < 0 || index >= sk_X509_num(*list)) return ZQX_E_INVALID_ARG;
  return certHandle(sk_X509_value(*list, index), out);
}

int ZQXCrypt_PKCS7GetCertificates(ZQXCryptHandle* hCerts, ZQXCryptHandle** user, ZQXCryptHandle*** others,
                                  int* count) {
  ZQX_CHECK_HANDLE(hCerts, ZQX_TYPE_PKCS7, "hCerts");
  if (user == nullptr || others == nullptr || count == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(X509)** list = nullptr;
  if (int rc = bagList(hCerts, &list); rc != ZQX_OK) return rc;
  const int total = *list != nullptr ? sk_X509_num(*list) : 0;
  // Neither an empty list nor a missing list has anything to split, so both are refused.
  if (total == 0) return ZQX_E_INVALID_ARG;
  X509* userCert = zqxCryptFindUserCert(*list);
  // Without a qualifying certificate every one goes into the array.
  const int rest = userCert != nullptr ? total - 1 : total;
  ZQXCryptHandle** array = nullptr;
  // With one certificate that is the user certificate, rest is 0: no array is allocated and
  // *others comes back null with *count 0.
  if (rest > 0) {
    array = static_cast<ZQXCryptHandle**>(ZQXCrypt_Malloc(sizeof(ZQXCryptHandle*) * static_cast<size_t>(rest)));
    if (array == nullptr) return ZQX_E_NO_MEMORY;
  }
  ZQXCryptHandle* userHandle = nullptr;
  int filled = 0;
  int rc = ZQX_OK;
  // Array entries keep list order with the user certificate skipped. For example, with 3
  // certificates and the user certificate at index 1, the entries are 0 and 2, and *count is 2.
  for (int i = 0; i < total && rc == ZQX_OK; ++i) {
    X509* cert = sk_X509_value(*list, i);
    rc = cert == userCert ? certHandle(cert, &userHandle) : certHandle(cert, &array[filled++]);
  }
  // On failure the outputs are left unwritten and the handles and array made here are released.
  if (rc != ZQX_OK) {
    ZQXCrypt_FreeHandle(userHandle);
    for (int i = 0; i < rest; ++i) ZQXCrypt_FreeHandle(array != nullptr ? array[i] : nullptr);
    ZQXCrypt_Free(array);
    return rc;
  }
  *user = userHandle;
  *others = array;
  *count = rest;
  return ZQX_OK;
}
