// Certificate fields for the web page: issuer and subject texts, validity
// times, version, serial number and one subject attribute, from handles
// or from certificate text.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/capi/Store.h"
#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

// X.500 keys of the name texts; other attributes show their identifier.
struct KeyName {
  int nid;
  const char* key;
};
// Searched front to back by keyOf; for example, an entry whose NID is NID_stateOrProvinceName
// shows as "S=" in the name text.
constexpr KeyName kKeyNames[] = {
    {NID_commonName, "CN"},           {NID_organizationalUnitName, "OU"},
    {NID_organizationName, "O"},      {NID_localityName, "L"},
    {NID_stateOrProvinceName, "S"},   {NID_countryName, "C"},
    {NID_pkcs9_emailAddress, "E"},    {NID_streetAddress, "STREET"},
    {NID_title, "T"},                 {NID_givenName, "G"},
    {NID_initials, "I"},              {NID_surname, "SN"},
    {NID_domainComponent, "DC"},      {NID_serialNumber, "SERIALNUMBER"},
    {NID_description, "Description"}, {NID_postalCode, "PostalCode"},
};

// Returns the short key from kKeyNames when the NID matches. Otherwise it returns the numeric
// dotted identifier, because the last argument 1 to OBJ_obj2txt forbids long or short names. That
// text is cut to fit the 128-byte buffer.
std::string keyOf(const ASN1_OBJECT* obj) {
  const int nid = OBJ_obj2nid(obj);
  for (const auto& k : kKeyNames)
    if (k.nid == nid) return k.key;
  char dotted[128];
  OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
  return dotted;
}

// Converts any ASN.1 string type to UTF-8 through OpenSSL, then to UTF-16. A failed conversion
// returns an empty string, so in the name text it looks like an empty value.
std::u16string valueWide(const ASN1_STRING* v) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  if (n < 0) return {};
  std::u16string w = brix::utf8ToUtf16(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
  // The UTF-8 buffer is allocated by ASN1_STRING_to_UTF8 and must be released with OPENSSL_free
  // once it has been copied.
  OPENSSL_free(utf8);
  return w;
}

// One RDN per line in the certificate's order, "\r\n" between lines, the
// attributes of a multi-valued RDN joined by " + ", values never quoted.
std::u16string nameText(const X509_NAME* name) {
  std::u16string out;
  // X509_NAME_ENTRY_set gives the RDN index of each entry. Neighbouring entries with the same
  // index belong to one RDN. For example, CN=a (set 0), OU=b (set 1) and OU=c (set 1) give
  // "CN=a\r\nOU=b + OU=c".
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    if (i != 0) out += set == lastSet ? u" + " : u"\r\n";
    lastSet = set;
    out += brix::utf8ToUtf16(keyOf(X509_NAME_ENTRY_get_object(e)) + "=");
    out += valueWide(X509_NAME_ENTRY_get_data(e));
  }
  return out;
}


// Only valid after check has confirmed the handle's type, because the object is cast to a
// certificate context without testing.
const X509* x509Of(ZQXCAPIHandle* h) { return certificateX509(static_cast<PCCERT_CONTEXT>(h->object)); }

// Checks in order: a null handle, object or output gives 5005; a handle that is not a certificate
// gives 5006; a certificate context with no X509 behind it gives 5005.
int check(ZQXCAPIHandle* h, const void* out) {
  if (h == nullptr || h->object == nullptr || out == nullptr) return 5005;
  if (h->type != ZQXCAPI_TYPE_CERT) return 5006;
  return x509Of(h) != nullptr ? 0 : 5005;
}

// A failed copy leaves *out null and returns 5002.
int nameOut(const X509_NAME* name, char16_t** out) {
  *out = brix::token::zqxCAPIWideCopy(nameText(name));
  return *out != nullptr ? 0 : 5002;
}

// "%04d%02d%02d%02d%02d%02d%c%02d%02d"; local: the standard offset of the
// time zone (daylight saving not counted).
int formatTime(const ASN1_TIME* t, int local, char* out) {
  struct tm utc{};
  // ASN1_TIME_to_tm fills the fields in UTC. A time it cannot parse returns 5001 and leaves out
  // untouched.
  if (ASN1_TIME_to_tm(t, &utc) != 1) return 5001;
  long offsetMinutes = 0;
  if (local != 0) {
    tzset();
    // Example: with timezone = -3600 (one hour east), offsetMinutes is 60, so 12:00:00 UTC becomes
    // 13:00:00 with the suffix "+0100".
    offsetMinutes = -timezone / 60;  // `timezone`: seconds west of UTC, standard time
    time_t when = timegm(&utc) + offsetMinutes * 60;
    if (gmtime_r(&when, &utc) == nullptr) return 5001;
  }
  // The sign is written separately and the absolute offset is split into hours and minutes; for
  // example, -330 minutes gives '-', "05" and "30".
  const long a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  // Every field is in its calendar range; the text is cut at 19 characters
  // as before should a year ever need more than four digits.
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%c%02ld%02ld", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  // 14 date-time digits plus a sign plus 4 offset digits make 19 characters, so out must hold at
  // least 20 bytes.
  const std::size_t length = std::min<std::size_t>(std::strlen(text), 19);
  std::memcpy(out, text, length);
  out[length] = '\0';
  return 0;
}

// Decodes the text into a temporary certificate handle, runs the getter on it and frees the handle
// whatever the getter returns. A decoding error comes back unchanged and the getter is not called.
template <typename F>
int fromText(const char* text, F&& call) {
  if (text == nullptr) return 5005;
  ZQXCAPIHandle* h = nullptr;
  const int rc = ZQXCAPI_DecodeObject(&h, ZQXCAPI_TYPE_CERT, reinterpret_cast<const unsigned char*>(text),
                                      static_cast<int>(std::strlen(text)), 0x2000, nullptr);
  if (rc != 0) return rc;
  const int result = call(h);
  ZQXCAPI_FreeHandle(h);
  return result;
}

}  // namespace

extern "C" {

// The untyped second argument is not used. The same holds for the subject, version and serial
// number getters.
int ZQXCAPI_CertGetIssuer(ZQXCAPIHandle* cert, void*, char16_t** out) {
  if (int rc = check(cert, out); rc != 0) return rc;
  return nameOut(X509_get_issuer_name(x509Of(cert)), out);
}

int ZQXCAPI_CertGetSubject(ZQXCAPIHandle* cert, void*, char16_t** out) {
  if (int rc = check(cert, out); rc != 0) return rc;
  return nameOut(X509_get_subject_name(x509Of(cert)), out);
}

int ZQXCAPI_CertGetNotBefore(ZQXCAPIHandle* cert, int local, char* out) {
  if (int rc = check(cert, out); rc != 0) return rc;
  return formatTime(X509_get0_notBefore(x509Of(cert)), local, out);
}

int ZQXCAPI_CertGetNotAfter(ZQXCAPIHandle* cert, int local, char* out) {
  if (int rc = check(cert, out); rc != 0) return rc;
  return formatTime(X509_get0_notAfter(x509Of(cert)), local, out);
}

int ZQXCAPI_CertGetVersion(ZQXCAPIHandle* cert, void*, char* out) {
  if (int rc = check(cert, out); rc != 0) return rc;
  // X509_get_version counts from zero, so 2 is written as "V3". Any value outside 0..2 leaves out
  // empty and still returns 0. out must hold 3 bytes.
  const long v = X509_get_version(x509Of(cert));
  out[0] = '\0';
  if (v >= 0 && v <= 2) std::snprintf(out, 3, "V%ld", v + 1);
  return 0;
}

// Copies the content bytes of the DER INTEGER, sign byte included. For example, serial 128 encodes
// as 02 02 00 80, and the blob receives 00 80.
int ZQXCAPI_CertGetSerialNumber(ZQXCAPIHandle* cert, void*, ZQXCAPIBlob* out) {
  if (int rc = check(cert, out); rc != 0) return rc;
  // The serial number's bytes as the certificate encodes them.
  const ASN1_INTEGER* sn = X509_get0_serialNumber(x509Of(cert));
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_INTEGER(sn, &der);
  // A DER INTEGER needs at least a tag byte, a length byte and one content byte, so fewer than 3
  // bytes is treated as failure.
  if (n < 3) {
    OPENSSL_free(der);
    return 5001;
  }
  const unsigned char* p = der;
  long len = 0;
  int tag = 0, cls = 0;
  // Parses the tag and length header only to learn the content length. The content is always the
  // last len bytes of the encoding, which is why the copy starts at der + (n - len).
  ASN1_get_object(&p, &len, &tag, &cls, n);
  const std::uint32_t count = static_cast<std::uint32_t>(len);
  int rc = 0;
  // A caller buffer that is too short gives 5003 and its length is not updated. A null data
  // pointer makes this function allocate the buffer with ZQXCAPI_Malloc.
  if (out->data != nullptr && out->length < count) {
    rc = 5003;
  } else if (out->data == nullptr) {
    out->data = static_cast<unsigned char*>(ZQXCAPI_Malloc(count));
    if (out->data == nullptr) rc = 5002;
  }
  if (rc == 0) {
    std::memcpy(out->data, der + (n - len), count);
    out->length = count;
  }
  OPENSSL_free(der);
  return rc;
}

int ZQXCAPI_CertGetSubjectCNU(ZQXCAPIHandle* cert, std::uint32_t flags, char16_t** out) {
  if (int rc = check(cert, out); rc != 0) return rc;
  struct Pick {
    std::uint32_t flag;
    int nid;
  } constexpr picks[] = {{0x10000, NID_commonName},         {0x20000, NID_pkcs9_emailAddress},
                         {0x40000, NID_organizationName},   {0x80000, NID_organizationalUnitName},
                         {0x100000, NID_countryName},       {0x200000, NID_serialNumber}};
  int nid = NID_undef;
  // Flags are tried in table order and the first set flag wins; for example, 0x30000 selects the
  // common name, not the e-mail address.
  for (const auto& p : picks) {
    if ((flags & p.flag) != 0) {
      nid = p.nid;
      break;
    }
  }
  if (nid == NID_undef) return 5005;
  const X509_NAME* subject = X509_get_subject_name(x509Of(cert));
  // Starting at -1 finds the first matching attribute in the subject. Any later attribute of the
  // same kind is ignored.
  const int i = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (i < 0) return 5001;
  const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  const int type = ASN1_STRING_type(v);
  std::u16string w;
  // Unicode string types go through UTF-8. Every other type has its raw bytes decoded with the
  // kAcp code page.
  if (type == V_ASN1_BMPSTRING || type == V_ASN1_UTF8STRING || type == V_ASN1_UNIVERSALSTRING) {
    w = valueWide(v);
  } else {
    auto t = brix::codepage::toUtf16(brix::codepage::kAcp,
                                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                                 static_cast<std::size_t>(ASN1_STRING_length(v))));
    // A conversion that fails, or that turns non-empty bytes into nothing, is reported as 5002.
    if (!t || (t->empty() && ASN1_STRING_length(v) != 0)) return 5002;
    w = *t;
  }
  *out = brix::token::zqxCAPIWideCopy(w);
  return *out != nullptr ? 0 : 5002;
}

// Each text variant decodes the certificate again on every call. No decoded handle is kept between
// calls.
int ZQXCAPI_CertTextGetIssuer(const char* text, void* ignored, char16_t** out) {
  return fromText(text, [&](ZQXCAPIHandle* h) { return ZQXCAPI_CertGetIssuer(h, ignored, out); });
}
int ZQXCAPI_CertTextGetSubject(const char* text, void* ignored, char16_t** out) {
  return fromText(text, [&](ZQXCAPIHandle* h) { return ZQXCAPI_CertGetSubject(h, ignored, out); });
}
int ZQXCAPI_CertTextGetNotBefore(const char* text, int local, char* out) {
  return fromText(text, [&](ZQXCAPIHandle* h) { return ZQXCAPI_CertGetNotBefore(h, local, out); });
}
int ZQXCAPI_CertTextGetNotAfter(const char* text, int local, char* out) {
  return fromText(text, [&](ZQXCAPIHandle* h) { return ZQXCAPI_CertGetNotAfter(h, local, out); });
}
int ZQXCAPI_CertTextGetSubjectCNU(const char* text, std::uint32_t flags, char16_t** out) {
  return fromText(text, [&](ZQXCAPIHandle* h) { return ZQXCAPI_CertGetSubjectCNU(h, flags, out); });
}

}  // extern "C"
