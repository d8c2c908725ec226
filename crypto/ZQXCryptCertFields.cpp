/*
 * Reads fields of certificate handles (names, times, serial number, version, digest, public key)
 * and checks a certificate's subject, issuer and validity period. Names are flattened into
 * "label=value" lines joined by CRLF, with the library's short names taking precedence, and
 * ZQXCrypt_CertGetSubject picks single values back out of that text. One strict time parser feeds
 * both the fixed-width text form and a seconds-since-1970 value, and the validity checks compare
 * the latter with a given time or the current clock. Text results are new ZQXCrypt_Malloc strings
 * owned by the caller, and every ZQXCrypt_ entry checks its handle's type first.
 */
#include "crypto/ZQXCryptCertFields.h"

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/openssl_modify_names.h"
#include "platform/core/Utf16.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr const char* kZqxSource = "ZQXCryptCertFields";

// Fields hold the time as written in its zone; sign and offset are applied only by toEpoch.
struct TimeFields {
  int year, month, day, hour, minute, second;
  char sign;
  int offsetHours, offsetMinutes;
};

// Parses a UTCTime or GeneralizedTime. Seconds may be absent; the zone is
// "Z", "+hhmm", "-hhmm" or absent. Fractional seconds are refused unless
// allowFraction is set (then they are read and dropped).
bool parseTime(const ASN1_TIME* time, bool allowFraction, TimeFields& f) {
  if (time == nullptr) return false;
  int type = ASN1_STRING_type(time);
  const auto* c = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  int length = ASN1_STRING_length(time);
  if (c == nullptr) return false;
  auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
  int pos;
  int century;
  if (type == V_ASN1_UTCTIME) {
    if (length < 11 || !isDigit(c[0]) || !isDigit(c[1])) return false;
    int yy = (c[0] - '0') * 10 + (c[1] - '0');
    // UTCTime years 00-49 read as 20xx and 50-99 as 19xx: "49" gives 2049 and "50" gives 1950.
    century = yy < 50 ? 2000 : 1900;
    pos = 0;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    // 13 is the shortest GeneralizedTime, digits to the minute plus a one-character zone; the
    // first two digits give the century, and the loop starts at the year's last two, so "2049"
    // gives 2000 + 49.
    if (length < 13 || !isDigit(c[0]) || !isDigit(c[1])) return false;
    century = ((c[0] - '0') * 10 + (c[1] - '0')) * 100;
    pos = 2;
  } else {
    return false;
  }
  static constexpr int kMin[6] = {0, 1, 1, 0, 0, 0};
  static constexpr int kMax[6] = {99, 12, 31, 23, 59, 59};
  int value[6] = {0, 0, 0, 0, 0, 0};
  // Year, month, day, hour, minute and second are read as two-digit pairs within kMin and kMax;
  // only the seconds may be left out, and only when a sign or Z follows the minutes.
  for (int i = 0; i < 6; ++i) {
    if (i == 5 && pos < length && (c[pos] == '+' || c[pos] == '-' || c[pos] == 'Z')) break;
    if (pos + 2 > length || !isDigit(c[pos]) || !isDigit(c[pos + 1])) return false;
    value[i] = (c[pos] - '0') * 10 + (c[pos + 1] - '0');
    if (value[i] < kMin[i] || value[i] > kMax[i]) return false;
    pos += 2;
  }
  // A dot must be followed by at least one digit; the digits are skipped, not kept.
  if (allowFraction && type == V_ASN1_GENERALIZEDTIME && pos < length && c[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < length && isDigit(c[pos])) ++pos, ++digits;
    if (digits == 0) return false;
  }
  f.sign = '+';
  f.offsetHours = 0;
  f.offsetMinutes = 0;
  // A time with no zone at all keeps the +0000 set just above.
  if (pos < length && c[pos] == 'Z') {
    ++pos;
  } else if (pos < length && (c[pos] == '+' || c[pos] == '-')) {
    f.sign = c[pos++];
    if (pos + 4 > length) return false;
    for (int i = 0; i < 4; ++i)
      if (!isDigit(c[pos + i])) return false;
    f.offsetHours = (c[pos] - '0') * 10 + (c[pos + 1] - '0');
    f.offsetMinutes = (c[pos + 2] - '0') * 10 + (c[pos + 3] - '0');
    // Offsets up to 12 hours and 59 minutes are accepted; anything larger refuses the time.
    if (f.offsetHours > 12 || f.offsetMinutes > 59) return false;
    pos += 4;
  }
  // Any trailing character refuses the whole time.
  if (pos != length) return false;
  f.year = century + value[0];
  f.month = value[1];
  f.day = value[2];
  f.hour = value[3];
  f.minute = value[4];
  f.second = value[5];
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, so the leap day falls last.
  // Example 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since 1970 UTC of a parsed time (the zone offset applied).
int64_t toEpoch(const TimeFields& f) {
  int64_t seconds = daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  int64_t offset = f.offsetHours * 3600 + f.offsetMinutes * 60;
  // A '-' zone lies behind UTC, so its offset is added: 12:00 at -0500 is 17:00 UTC.
  return f.sign == '-' ? seconds + offset : seconds - offset;
}

// Name text of the subject or issuer of a certificate handle.
int certNameText(ZQXCryptHandle* hCert, bool subject, char** out) {
  auto* cert = static_cast<X509*>(hCert->object);
  return zqxCryptNameToText(subject ? X509_get_subject_name(cert) : X509_get_issuer_name(cert), 0, out);
}

char* dupText(const std::string& text) {
  // ZQXCrypt_Malloc zero-fills, so the byte after the copied text is already the terminator.
  auto* copy = static_cast<char*>(ZQXCrypt_Malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.data(), text.size());
  return copy;
}

// The value of a BMPString (UTF-16 big-endian) as UTF-8; false when it does
// not convert (odd length, a lone surrogate).
bool bmpToUtf8(const unsigned char* data, int length, std::string& out) {
  if (length % 2 != 0) return false;
  std::u16string units;
  units.reserve(static_cast<size_t>(length / 2));
  // Units are assembled big-endian: bytes 00 41 give U+0041.
  for (int i = 0; i < length; i += 2) units.push_back(static_cast<char16_t>(data[i] << 8 | data[i + 1]));
  for (size_t i = 0; i < units.size(); ++i) {
    bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    // A low surrogate not consumed by a preceding high one, or a high one without a following low
    // one, refuses the whole value.
    if (low) return false;
    if (high) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  out = brix::utf16ToUtf8(units);
  return true;
}

}  // namespace

int zqxCryptGetHandleObject(void** out, const ZQXCryptHandle* handle, uint32_t type) {
  // A null output, handle or object is refused before the type is compared, so an empty handle of
  // the right type still fails.
  if (out == nullptr || handle == nullptr || handle->object == nullptr) return ZQX_E_INVALID_ARG;
  if (handle->type != type) return ZQX_E_WRONG_TYPE;
  *out = handle->object;
  return ZQX_OK;
}

int zqxCryptGetHandleKeyMethod(const ZQXCryptKeyMethod** out, const ZQXCryptHandle* handle, uint32_t type) {
  if (out == nullptr || handle == nullptr || handle->object == nullptr) return ZQX_E_INVALID_ARG;
  if (handle->type != type) return ZQX_E_WRONG_TYPE;
  // A handle without a key table is refused like a null one.
  if (handle->keyMethods == nullptr) return ZQX_E_INVALID_ARG;
  *out = handle->keyMethods;
  return ZQX_OK;
}

int zqxCryptNameToText(const X509_NAME* name, uint32_t, char** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
  // A null name or one without entries gives ZQX_E_OPENSSL, not an empty string.
  if (count <= 0) return ZQX_E_OPENSSL;
  std::string text;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
    // The library's alias names win over OpenSSL's; an unnamed object falls back to its dotted
    // form, and one whose dotted text fills the buffer keeps an empty label.
    const char* shortName = zqxCryptObjShortName(OBJ_obj2nid(obj));
    std::string label;
    if (shortName != nullptr) {
      label = shortName;
    } else {
      char dotted[128];
      int n = OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
      if (n > 0 && static_cast<size_t>(n) < sizeof dotted) label = dotted;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    const unsigned char* bytes = ASN1_STRING_get0_data(data);
    int length = ASN1_STRING_length(data);
    std::string value;
    // A BMPString that fails conversion becomes an empty value while its label stays; other string
    // types are copied byte for byte.
    if (ASN1_STRING_type(data) == V_ASN1_BMPSTRING) {
      if (!bmpToUtf8(bytes, length, value)) value.clear();
    } else if (bytes != nullptr && length > 0) {
      value.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    // Entries follow the name's own order, e.g. "C=XX\r\nCN=name", with no separator after the
    // last.
    if (i != 0) text += "\r\n";
    text += label;
    text += '=';
    text += value;
  }
  char* copy = dupText(text);
  if (copy == nullptr) return ZQX_E_NO_MEMORY;
  *out = copy;
  return ZQX_OK;
}

int zqxCryptTimeToText(const ASN1_TIME* time, uint32_t, char* buffer) {
  if (buffer == nullptr) return ZQX_E_INVALID_ARG;
  TimeFields f{};
  // Fractional seconds are refused in the text form.
  if (!parseTime(time, false, f)) return ZQX_E_BAD_ENCODING;
  // Fourteen digits, the sign and four offset digits: 19 characters plus the terminator; a time
  // ending in Z prints +0000.
  snprintf(buffer, kZQXTimeTextSize, "%04d%02d%02d%02d%02d%02d%c%02d%02d", f.year, f.month, f.day, f.hour,
           f.minute, f.second, f.sign, f.offsetHours, f.offsetMinutes);
  return ZQX_OK;
}

bool zqxCryptTimeToEpoch(const ASN1_TIME* time, int64_t* out) {
  TimeFields f{};
  // Here fractional seconds are accepted and dropped.
  if (out == nullptr || !parseTime(time, true, f)) return false;
  *out = toEpoch(f);
  return true;
}

int zqxCryptCmpTime(const ASN1_TIME* time, int64_t t) {
  int64_t when = 0;
  // An unreadable time compares as 0, which neither check in zqxCryptCheckValidity treats as a
  // failure; a time equal to t counts as not later and gives -1.
  if (!zqxCryptTimeToEpoch(time, &when)) return 0;
  return when <= t ? -1 : 1;
}

int zqxCryptCheckValidity(X509* cert, int64_t time) {
  if (cert == nullptr) return ZQX_E_INVALID_ARG;
  // A time of 0 means the current clock.
  int64_t now = time != 0 ? time : static_cast<int64_t>(::time(nullptr));
  // An unreadable time passes here; the chain walk refuses it.
  if (zqxCryptCmpTime(X509_get0_notBefore(cert), now) > 0) return ZQX_E_CERT_NOT_YET_VALID;
  // Since an equal time gives -1, a notAfter exactly at now is reported expired, while a notBefore
  // exactly at now passes.
  if (zqxCryptCmpTime(X509_get0_notAfter(cert), now) < 0) return ZQX_E_CERT_EXPIRED;
  return ZQX_OK;
}

X509* zqxCryptFindUserCert(STACK_OF(X509) * certs) {
  int count = certs != nullptr ? sk_X509_num(certs) : 0;
  // A single certificate is returned as is. Otherwise the first certificate that issued none in
  // the list is taken, X509_check_issued taking the possible issuer first; a self-signed one
  // issues itself and is never picked. Null for an empty list or when each certificate issued one.
  if (count == 1) return sk_X509_value(certs, 0);
  for (int i = 0; i < count; ++i) {
    X509* candidate = sk_X509_value(certs, i);
    bool issuedAny = false;
    for (int j = 0; j < count && !issuedAny; ++j)
      issuedAny = X509_check_issued(candidate, sk_X509_value(certs, j)) == X509_V_OK;
    if (!issuedAny) return candidate;
  }
  return nullptr;
}

int ZQXCrypt_CertGetPublicKey(ZQXCryptHandle* hCert, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  // X509_get_pubkey hands out a new reference; on success the new handle holds it, otherwise it is
  // released here.
  EVP_PKEY* key = X509_get_pubkey(static_cast<X509*>(hCert->object));
  if (key == nullptr) return ZQX_E_OPENSSL;
  int rc = zqxCryptWrapKey(out, ZQX_TYPE_PUBLIC_KEY, key);
  if (rc != ZQX_OK) EVP_PKEY_free(key);
  return rc;
}

int ZQXCrypt_CertGetSignatureAlgorithm(ZQXCryptHandle* hCert, uint32_t, char** out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  *out = nullptr;
  const X509_ALGOR* alg = X509_get0_tbs_sigalg(static_cast<X509*>(hCert->object));
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
  // OpenSSL's short name is used directly, not the library alias table; an unknown algorithm gives
  // ZQX_E_OPENSSL with *out still null.
  const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  if (name == nullptr) return ZQX_E_OPENSSL;
  char* copy = dupText(name);
  if (copy == nullptr) return ZQX_E_NO_MEMORY;
  *out = copy;
  return ZQX_OK;
}

int ZQXCrypt_CertGetSubject(ZQXCryptHandle* hCert, uint32_t flags, char** out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  char* text = nullptr;
  int rc = certNameText(hCert, true, &text);
  // With flags 0 the full subject text is handed back; on failure *out is left untouched.
  if (rc != ZQX_OK || flags == 0) {
    if (rc == ZQX_OK) *out = text;
    return rc;
  }
  static constexpr struct {
    uint32_t bit;
    const char* key;
  } kFields[] = {{kZQXSubjectCN, "CN="},
                 {kZQXSubjectEmail, "Email="},
                 {kZQXSubjectO, "O="},
                 {kZQXSubjectOU, "OU="},
                 {kZQXSubjectC, "C="}};
  std::string value;
  // Only the first set bit in the order CN, Email, O, OU, C is looked at, and the loop stops there
  // even when that label is absent, giving an empty string; the value runs from the label's first
  // occurrence to the next CR or LF.
  for (const auto& field : kFields) {
    if ((flags & field.bit) == 0) continue;
    const char* at = strstr(text, field.key);
    if (at != nullptr) {
      at += strlen(field.key);
      value.assign(at, strcspn(at, "\r\n"));
    }
    break;
  }
  ZQXCrypt_Free(text);
  char* copy = dupText(value);
  if (copy == nullptr) return ZQX_E_NO_MEMORY;
  *out = copy;
  return ZQX_OK;
}

int ZQXCrypt_CertGetIssuer(ZQXCryptHandle* hCert, uint32_t, char** out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  return certNameText(hCert, false, out);
}

int ZQXCrypt_CertGetNotBefore(ZQXCryptHandle* hCert, uint32_t, char* buffer) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (buffer == nullptr) return ZQX_E_INVALID_ARG;
  return zqxCryptTimeToText(X509_get0_notBefore(static_cast<X509*>(hCert->object)), 0, buffer);
}

int ZQXCrypt_CertGetNotAfter(ZQXCryptHandle* hCert, uint32_t, char* buffer) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (buffer == nullptr) return ZQX_E_INVALID_ARG;
  return zqxCryptTimeToText(X509_get0_notAfter(static_cast<X509*>(hCert->object)), 0, buffer);
}

int ZQXCrypt_CertGetSerialNumber(ZQXCryptHandle* hCert, uint32_t, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  unsigned char* content = nullptr;
  int length = 0;
  if (!zqxCryptIntegerContent(X509_get0_serialNumber(static_cast<X509*>(hCert->object)), &content, &length))
    return ZQX_E_OPENSSL;
  int rc = ZQX_OK;
  // A null bytes pointer gets a new buffer of the content's length; otherwise the capacity in
  // length must hold the content. content is released on every path.
  if (out->bytes == nullptr) {
    auto* copy = static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<size_t>(length)));
    if (copy == nullptr) {
      rc = ZQX_E_NO_MEMORY;
    } else {
      memcpy(copy, content, static_cast<size_t>(length));
      out->bytes = copy;
      out->length = length;
    }
  } else if (out->length < length) {
    rc = ZQX_E_BUFFER_TOO_SMALL;  // the needed length is not reported here
  } else {
    memcpy(out->bytes, content, static_cast<size_t>(length));
    out->length = length;
  }
  OPENSSL_free(content);
  return rc;
}

int ZQXCrypt_CertGetVersion(ZQXCryptHandle* hCert, uint32_t, char* buffer) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (buffer == nullptr) return ZQX_E_INVALID_ARG;
  long version = X509_get_version(static_cast<X509*>(hCert->object));
  // Versions other than 0 to 2 give an empty string; buffer needs room for three bytes.
  const char* text = version == 0 ? "V1" : version == 1 ? "V2" : version == 2 ? "V3" : "";
  memcpy(buffer, text, strlen(text) + 1);
  return ZQX_OK;
}

int ZQXCrypt_CertGetDigest(ZQXCryptHandle* hCert, uint32_t flags, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptBlob der{0, nullptr};
  // The digest covers the whole certificate's DER as ZQXCrypt_EncodeObject produces it.
  int rc = ZQXCrypt_EncodeObject(hCert, ZQX_TYPE_CERT, &der, 0, nullptr);
  if (rc != ZQX_OK) return rc;
  ZQXCryptHandle* hash = nullptr;
  rc = ZQXCrypt_HashInit(&hash, flags & ZQX_DIGEST_MASK);
  if (rc == ZQX_OK) rc = ZQXCrypt_HashUpdate(hash, der.bytes, der.length, 0);
  if (rc == ZQX_OK) {
    rc = ZQXCrypt_HashFinal(hash, 0, out);
    if (rc == ZQX_OK) hash = nullptr;  // released by the final step
  }
  // This releases only a handle left by a failed step; der is freed on every path past its
  // encoding.
  ZQXCrypt_FreeHandle(hash);
  ZQXCrypt_FreeBlob(&der);
  return rc;
}

int ZQXCrypt_ValidateCertificate(ZQXCryptHandle* hCert, const char* subjectFilter, int32_t time) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  auto* cert = static_cast<X509*>(hCert->object);
  // The subject filter runs with flags 0, and a mismatch gives ZQX_E_CERT_UNTRUSTED before the
  // time is looked at.
  if (subjectFilter != nullptr && zqx_check_subject(cert, subjectFilter, 0) != 0) return ZQX_E_CERT_UNTRUSTED;
  // A negative time skips the period check, and 0 checks against the current clock.
  if (time < 0) return ZQX_OK;
  return zqxCryptCheckValidity(cert, time);
}

int ZQXCrypt_ValidateCertificateEx(ZQXCryptHandle* hCert, const char* subjectFilter, const char* issuerFilter,
                                   uint32_t flags) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  auto* cert = static_cast<X509*>(hCert->object);
  // Only the kZQXValidatePrefix bits reach both filters; subject is checked before issuer, and the
  // period only when kZQXValidateTime is set, always against the current clock.
  int filterFlags = static_cast<int>(flags & kZQXValidatePrefix);
  if (subjectFilter != nullptr && zqx_check_subject(cert, subjectFilter, filterFlags) != 0)
    return ZQX_E_CERT_UNTRUSTED;
  if (issuerFilter != nullptr && zqx_check_issuer(cert, issuerFilter, filterFlags) != 0)
    return ZQX_E_CERT_UNTRUSTED;
  if ((flags & kZQXValidateTime) != 0) return zqxCryptCheckValidity(cert, 0);
  return ZQX_OK;
}
