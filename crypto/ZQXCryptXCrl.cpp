// CRLs built and read entry by entry (RFC 5280 5.1, CRLReason 5.3.1).
#include <openssl/x509v3.h>

#include <cstring>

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

// The CRL's own extension calls, which editExtensions uses to copy the list out and write it back.
constexpr zqx_edit::ExtCalls<X509_CRL> kCrlExtCalls{X509_CRL_get_ext_count, X509_CRL_get_ext, X509_CRL_delete_ext,
                                                   X509_CRL_add_ext};

struct ReasonCode {
  int code;
  int reason;
};
// Pairs status codes with CRLReason values. Reason 7 is unused in RFC 5280, so it has no pair.
constexpr ReasonCode kReasons[] = {
    {ZQX_E_REVOKED, 0},           {ZQX_E_REVOKED_KEY_COMPROMISE, 1}, {ZQX_E_REVOKED_CA_COMPROMISE, 2},
    {ZQX_E_REVOKED_AFFILIATION, 3}, {ZQX_E_REVOKED_SUPERSEDED, 4},    {ZQX_E_REVOKED_CESSATION, 5},
    {ZQX_E_REVOKED_HOLD, 6},      {ZQX_E_REVOKED_REMOVE, 8},
};

// A code found in the table gives its reason; any other code passes through unchanged. For
// example, 5022 gives 2, and 9 gives reason 9 itself.
int reasonOfCode(int code) {
  for (const ReasonCode& r : kReasons)
    if (r.code == code) return r.reason;
  return code;
}

// A reason that is not in the table, such as 9, gives ZQX_E_OPENSSL, which is the 5001 "another
// reason" status.
int statusOfReason(int reason) {
  for (const ReasonCode& r : kReasons)
    if (r.reason == reason) return r.code;
  return ZQX_E_OPENSSL;
}

// Callers check the handle type first; the cast is not checked.
X509_CRL* crlOf(ZQXCryptHandle* h) { return static_cast<X509_CRL*>(h->object); }

// The lookup status of an entry.
int entryStatus(X509_REVOKED* entry) {
  int critical = 0;
  // The decoder returns a freshly decoded copy, freed below. A missing extension and one that
  // fails to decode both fall to 5020, which is also the status for reason 0.
  auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr));
  if (reason == nullptr) return ZQX_E_REVOKED;
  int status = statusOfReason(static_cast<int>(ASN1_ENUMERATED_get(reason)));
  ASN1_ENUMERATED_free(reason);
  return status;
}

// The serial text as an INTEGER on the stack over bytes; 0, 5003 or 5045.
int serialOfText(const char* text, unsigned char (&bytes)[1024], ASN1_INTEGER* out) {
  // The 1024-byte buffer caps a serial at 2048 hexadecimal digits. For example, "ABC" gives the
  // bytes 0A BC.
  if (text == nullptr) return ZQX_E_INVALID_ARG;
  int n = zqxCryptHexToBytes(text, static_cast<int>(std::strlen(text)), bytes, sizeof bytes);
  if (n == -1) return ZQX_E_BUFFER_TOO_SMALL;
  // Covers a bad digit (-2) and an empty text (0).
  if (n < 1) return ZQX_E_BAD_ENCODING;
  // The zero-initialised integer has no type, and ASN1_INTEGER_cmp reads the sign from it.
  // V_ASN1_INTEGER marks it positive.
  out->type = V_ASN1_INTEGER;
  // Copy 0 leaves the integer pointing into the caller's stack buffer. It is valid only while that
  // buffer lives and is never freed.
  return zqxCryptSetInteger(out, bytes, n, 0);
}

int setVersion2(X509_CRL* crl) {
  // Version value 1 means v2. RFC 5280 requires v2 once any extension is present, so callers bump
  // the version after adding one.
  if (X509_CRL_get_version(crl) == 1) return ZQX_OK;
  return X509_CRL_set_version(crl, 1) == 1 ? ZQX_OK : ZQX_E_NO_MEMORY;
}


int timeText(const ASN1_TIME* time, char* buffer) {
  if (buffer == nullptr) return ZQX_E_INVALID_ARG;
  // A missing time gives an empty text rather than an error. The buffer needs at least 20 bytes.
  if (time == nullptr) {
    buffer[0] = '\0';
    return ZQX_OK;
  }
  return zqxCryptTimeToText(time, 0, buffer);
}

}  // namespace

int ZQXCrypt_CreateCRL(ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  X509_CRL* crl = X509_CRL_new();
  if (crl == nullptr) return ZQX_E_NO_MEMORY;
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_CRL, crl, zqxCryptCRLMethod(), nullptr);
  // On success the handle owns the CRL; on failure it is freed here.
  if (rc != ZQX_OK) X509_CRL_free(crl);
  return rc;
}

int ZQXCrypt_CRLSetIssuer(ZQXCryptHandle* hCRL, ZQXCryptHandle* hIssuer) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  ZQX_CHECK_HANDLE(hIssuer, ZQX_TYPE_CERT, "hIssuer");
  // The issuer certificate's subject becomes the CRL issuer; OpenSSL stores its own copy of the
  // name.
  return X509_CRL_set_issuer_name(crlOf(hCRL), X509_get_subject_name(static_cast<X509*>(hIssuer->object))) == 1
             ? ZQX_OK
             : ZQX_E_NO_MEMORY;
}

int ZQXCrypt_CRLSetIssuerName(ZQXCryptHandle* hCRL, const char* name) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  X509_NAME* issuer = name != nullptr ? zqx_str_to_X509_NAME(name) : nullptr;
  // A null name and an unparseable one both give 5045.
  if (issuer == nullptr) return ZQX_E_BAD_ENCODING;
  int ok = X509_CRL_set_issuer_name(crlOf(hCRL), issuer);
  // The CRL keeps a copy, so the parsed name is freed whether or not the set succeeded.
  X509_NAME_free(issuer);
  return ok == 1 ? ZQX_OK : ZQX_E_OPENSSL;
}

int ZQXCrypt_CRLSetLastUpdate(ZQXCryptHandle* hCRL, const char* time) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  return zqx_edit::setTimeText(crlOf(hCRL), time, X509_CRL_set1_lastUpdate);
}

int ZQXCrypt_CRLSetNextUpdate(ZQXCryptHandle* hCRL, const char* time) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  return zqx_edit::setTimeText(crlOf(hCRL), time, X509_CRL_set1_nextUpdate);
}

int ZQXCrypt_CRLSetExtension(ZQXCryptHandle* hCRL, const char* name, const void* value, int critical) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  int rc = zqx_edit::editExtensions(crlOf(hCRL), kCrlExtCalls, [&](STACK_OF(X509_EXTENSION) * list) {
    return zqxCryptSetExtension(list, name, value, critical);
  });
  // The version is raised to v2 only after the extension list was written back.
  return rc == ZQX_OK ? setVersion2(crlOf(hCRL)) : rc;
}

int zqxCryptCRLAddRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, const char* time, int code) {
  if (crl == nullptr || serial == nullptr) return ZQX_E_INVALID_ARG;
  // Negative codes are refused; 0 means no reason extension.
  if (code < 0) return ZQX_E_INVALID_ARG;
  X509_REVOKED* entry = X509_REVOKED_new();
  ASN1_TIME* when = ASN1_TIME_new();
  int rc = entry == nullptr || when == nullptr ? ZQX_E_NO_MEMORY : zqxCryptSetTimeText(when, time);
  // Both setters store copies, so a serial on the caller's stack and the local time can be
  // released afterwards.
  if (rc == ZQX_OK && (X509_REVOKED_set_serialNumber(entry, const_cast<ASN1_INTEGER*>(serial)) != 1 ||
                       X509_REVOKED_set_revocationDate(entry, when) != 1))
    rc = ZQX_E_OPENSSL;
  ASN1_TIME_free(when);
  // For example, code 5021 adds reason 1 (keyCompromise). Only entries with a reason force the CRL
  // to v2.
  if (rc == ZQX_OK && code != 0) {
    ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
    if (reason == nullptr) {
      rc = ZQX_E_NO_MEMORY;
    } else if (ASN1_ENUMERATED_set(reason, reasonOfCode(code)) != 1 ||
               X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 0, 0) != 1) {
      rc = ZQX_E_OPENSSL;
    }
    ASN1_ENUMERATED_free(reason);
    if (rc == ZQX_OK) rc = setVersion2(crl);
  }
  // On success the CRL takes ownership of the entry, and pushing onto the list clears its sorted
  // mark. No check is made for a serial already listed.
  if (rc == ZQX_OK && X509_CRL_add0_revoked(crl, entry) != 1) rc = ZQX_E_OPENSSL;
  if (rc != ZQX_OK) X509_REVOKED_free(entry);
  return rc;
}

int ZQXCrypt_CRLAddCertRevoked(ZQXCryptHandle* hCRL, ZQXCryptHandle* hCert, const char* time, int code) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(static_cast<X509*>(hCert->object));
  // A certificate without a serial cannot be listed.
  if (serial == nullptr || ASN1_STRING_length(serial) == 0) return ZQX_E_OPENSSL;
  return zqxCryptCRLAddRevoked(crlOf(hCRL), serial, time, code);
}

int ZQXCrypt_CRLAddRevoked(ZQXCryptHandle* hCRL, const char* serial, const char* time, int code) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  unsigned char bytes[1024];
  ASN1_INTEGER number{};
  if (int rc = serialOfText(serial, bytes, &number); rc != ZQX_OK) return rc;
  // The entry copies the serial, so the stack integer may go out of scope after this call.
  return zqxCryptCRLAddRevoked(crlOf(hCRL), &number, time, code);
}

int ZQXCrypt_CRLSortRevoked(ZQXCryptHandle* hCRL) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  if (X509_CRL_get_REVOKED(crlOf(hCRL)) == nullptr) return ZQX_OK;
  // Serial order (shorter first, then byte by byte), sequence numbers
  // written, the list marked sorted.
  return X509_CRL_sort(crlOf(hCRL)) == 1 ? ZQX_OK : ZQX_E_OPENSSL;
}

int ZQXCrypt_CRLGetRevokedCount(ZQXCryptHandle* hCRL, int* count) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  if (count == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crlOf(hCRL));
  *count = list != nullptr ? sk_X509_REVOKED_num(list) : 0;
  return ZQX_OK;
}

int zqxCryptCRLFindRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, char* time, int* status) {
  if (crl == nullptr || serial == nullptr || status == nullptr) return ZQX_E_INVALID_ARG;
  *status = 0;
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crl);
  const int count = list != nullptr ? sk_X509_REVOKED_num(list) : 0;
  X509_REVOKED* found = nullptr;
  // Binary search is used only while the list is marked sorted, that is, after
  // ZQXCrypt_CRLSortRevoked and before any later add. ASN1_INTEGER_cmp orders positive serials
  // without leading zero bytes the same way as the sort. For example, in [05, 7F, 01 00] searching
  // 7F: lo 0, hi 3, mid 1, equal, found.
  if (count > 0 && sk_X509_REVOKED_is_sorted(list)) {
    int lo = 0;
    int hi = count;
    while (lo < hi && found == nullptr) {
      int mid = (lo + hi) / 2;
      X509_REVOKED* entry = sk_X509_REVOKED_value(list, mid);
      int cmp = ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial);
      if (cmp > 0)
        hi = mid;
      else if (cmp < 0)
        lo = mid + 1;
      else
        found = entry;
    }
  } else {
    // On an unsorted list the scan returns the first entry with a matching serial.
    for (int i = 0; i < count && found == nullptr; ++i) {
      X509_REVOKED* entry = sk_X509_REVOKED_value(list, i);
      if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) == 0) found = entry;
    }
  }
  // Not found: empty time text, status 0, and success.
  if (found == nullptr) return timeText(nullptr, time);
  if (int rc = timeText(X509_REVOKED_get0_revocationDate(found), time); rc != ZQX_OK) return rc;
  *status = entryStatus(found);
  return ZQX_OK;
}

int ZQXCrypt_CRLGetRevokedInfo(ZQXCryptHandle* hCRL, int index, ZQXCryptBlob* serial, char* time, int* status) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  if (serial == nullptr || status == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crlOf(hCRL));
  // sk_X509_REVOKED_value gives null past the end, so an index that is too large fails with 5001,
  // as a negative index does.
  X509_REVOKED* entry = list != nullptr && index >= 0 ? sk_X509_REVOKED_value(list, index) : nullptr;
  if (entry == nullptr) return ZQX_E_OPENSSL;
  // The time is written before the serial buffer is checked, so a too-small blob still leaves the
  // time filled in.
  if (int rc = timeText(X509_REVOKED_get0_revocationDate(entry), time); rc != ZQX_OK) return rc;
  const ASN1_INTEGER* number = X509_REVOKED_get0_serialNumber(entry);
  const int length = ASN1_STRING_length(number);
  // A caller-supplied buffer must hold the raw serial bytes. Without one, zqxCryptBlobPut supplies
  // the storage.
  if (serial->bytes != nullptr && serial->length < length) return ZQX_E_BUFFER_TOO_SMALL;
  if (int rc = zqxCryptBlobPut(serial, ASN1_STRING_get0_data(number), length, false); rc != ZQX_OK) return rc;
  *status = entryStatus(entry);
  return ZQX_OK;
}

int ZQXCrypt_CRLGetCertRevoked(ZQXCryptHandle* hCRL, ZQXCryptHandle* hCert, char* time, int* status,
                               std::uint32_t) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (status == nullptr) return ZQX_E_INVALID_ARG;
  // A certificate without a serial passes null and comes back as an argument error from the
  // search.
  return zqxCryptCRLFindRevoked(crlOf(hCRL), X509_get0_serialNumber(static_cast<X509*>(hCert->object)), time,
                                status);
}

int ZQXCrypt_CRLGetRevoked(ZQXCryptHandle* hCRL, const char* serial, char* time, int* status, std::uint32_t) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  if (status == nullptr) return ZQX_E_INVALID_ARG;
  unsigned char bytes[1024];
  ASN1_INTEGER number{};
  // Text serials go through the same conversion as ZQXCrypt_CRLAddRevoked, so equal texts compare
  // equal.
  if (int rc = serialOfText(serial, bytes, &number); rc != ZQX_OK) return rc;
  return zqxCryptCRLFindRevoked(crlOf(hCRL), &number, time, status);
}

int ZQXCrypt_CRLGetIssuer(ZQXCryptHandle* hCRL, std::uint32_t, char** out) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  return zqxCryptNameToText(X509_CRL_get_issuer(crlOf(hCRL)), 0, out);
}

int ZQXCrypt_CRLGetLastUpdate(ZQXCryptHandle* hCRL, std::uint32_t, char* time) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  // A CRL without lastUpdate gives an empty text.
  return timeText(X509_CRL_get0_lastUpdate(crlOf(hCRL)), time);
}

// A CRL without nextUpdate gives an empty text.
int ZQXCrypt_CRLGetNextUpdate(ZQXCryptHandle* hCRL, std::uint32_t, char* time) {
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  return timeText(X509_CRL_get0_nextUpdate(crlOf(hCRL)), time);
}

int ZQXCrypt_CRLGetExtension(ZQXCryptHandle* hCRL, const char* name, std::uint32_t, void* out, int* critical) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hCRL, ZQX_TYPE_CRL, "hCRL");
  if (out == nullptr || name == nullptr) return ZQX_E_INVALID_ARG;
  // OBJ_txt2obj with no_name 0 accepts a short name, a long name or dotted numbers.
  ASN1_OBJECT* obj = OBJ_txt2obj(name, 0);
  if (obj == nullptr) return ZQX_E_INVALID_ARG;
  // Only the first extension with this OID is read.
  int at = X509_CRL_get_ext_by_OBJ(crlOf(hCRL), obj, -1);
  ASN1_OBJECT_free(obj);
  if (at < 0) return ZQX_E_NOT_FOUND;
  return zqxCryptExtensionToList(X509_CRL_get_ext(crlOf(hCRL), at), static_cast<ZQXCryptExtValue*>(out), critical);
}
