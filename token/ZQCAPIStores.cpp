// Certificate store sets, the certificate lookup by filter texts, and the
// choice among several matches.
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "support/ZQDialogs.h"
#include "token/ZQCAPILog.h"
#include "token/ZQCertChoice.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

// Called by chooseCertificate when the user must pick among collected certificates;
// zqxCAPISetCertChooser replaces it.
ZQCertChooserFn g_chooser = zqxCAPIChooseInSignConfirm;

// Lookup flags. kCollect gathers every distinct match for a choice, and kSingleWithoutAsking skips
// the chooser when exactly one is collected. kRankByEnd ranks by notAfter instead of notBefore,
// and kKeepEarliest keeps the smaller time instead of the larger. kValidNow drops certificates
// outside their validity, and kPartial relaxes attribute comparison.
constexpr std::uint32_t kCollect = 0x1;
constexpr std::uint32_t kSingleWithoutAsking = 0x2;
constexpr std::uint32_t kRankByEnd = 0x4;
constexpr std::uint32_t kKeepEarliest = 0x8;
constexpr std::uint32_t kValidNow = 0x10;
constexpr std::uint32_t kPartial = 0x80000;
// Also a store selection bit in kStoreRows, so zqxCAPIFindCertInUserStore passes it straight to
// ZQXCAPI_LoadStore.
constexpr std::uint32_t kStoreFile = 0x400000;
// Longest filter line accepted once its leading whitespace is dropped; a longer line gives 5003.
constexpr std::size_t kMaxLine = 1023;
// Signing flow: the verification code first (0x100000 shuffles its
// controls); the options of a named provider's store.
constexpr std::uint32_t kVerificationCode = 0x8000;
constexpr std::uint32_t kShuffledCode = 0x100000;
constexpr std::uint32_t kCspOptions = 0x20;

// One selectable store: its bit in ZQXCAPI_LoadStore's selection, the system store name, and how
// it is opened.
struct StoreRow {
  std::uint32_t bit;
  const char16_t* name;
  int how;  // 0 CertOpenSystemStoreW, 1 machine, 2 current user, 3 store file
};
// Stores are opened in this order, so the order of stores in a set, and which of two equal-time
// certificates the lookup keeps, follow it. The store file row has no name and uses storeFilePath.
constexpr StoreRow kStoreRows[] = {
    {0x1, u"Root", 0},     {0x2, u"CA", 0},     {0x4, u"My", 0},     {0x8, u"AddressBook", 0},
    {0x10, u"Root", 1},    {0x20, u"CA", 1},    {0x40, u"My", 1},    {0x80, u"AddressBook", 1},
    {0x100, u"Root", 2},   {0x200, u"CA", 2},   {0x400, u"My", 2},   {0x800, u"AddressBook", 2},
    {0x100000, u"Request", 2}, {0x400000, nullptr, 3},
};

// For example, TMPDIR "/var/t" gives "/var/t/zqys.st". An unset or empty TMPDIR uses /tmp, and a
// missing trailing slash is added.
std::u16string storeFilePath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return brix::utf8ToUtf16(dir + "zqys.st");
}

// Zero-filled by ZQXCAPI_Malloc, so count starts at 0.
ZQXCAPIStoreSet* newSet() { return static_cast<ZQXCAPIStoreSet*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIStoreSet))); }

// On success the handle owns the set, and ZQXCAPI_FreeHandle closes it by type. On failure the set
// is freed here, so callers have nothing to clean up.
int handOut(ZQXCAPIStoreSet* set, ZQXCAPIHandle** out) {
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_STORE_SET, set, nullptr, nullptr) != 0) {
    zqxCAPIFreeStoreSet(set);
    return 5002;
  }
  return 0;
}

// ---- filters -------------------------------------------------------------

std::string_view trim(std::string_view s, std::string_view front, std::string_view back) {
  // Strips characters of front from the start and characters of back from the end; for example
  // trim("  a b \r", " ", " \r") is "a b". A string made only of front characters becomes empty.
  const std::size_t a = s.find_first_not_of(front);
  if (a == std::string_view::npos) return {};
  s.remove_prefix(a);
  const std::size_t b = s.find_last_not_of(back);
  return b == std::string_view::npos ? std::string_view{} : s.substr(0, b + 1);
}
constexpr std::string_view kSpace = " \t\r\n\v\f";

// The attribute value's text: BMPString and UTF8String in code page 950,
// anything else its bytes.
std::string valueText(const ASN1_STRING* v) {
  const int type = ASN1_STRING_type(v);
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(v));
  const std::size_t n = static_cast<std::size_t>(ASN1_STRING_length(v));
  // A UTF8String goes through UTF-16 to the kBig5 code page. A failed conversion gives an empty
  // string, which matches only an empty filter value.
  if (type == V_ASN1_UTF8STRING) {
    auto t = brix::codepage::fromUtf16(brix::codepage::kBig5, brix::utf8ToUtf16(std::string(data, n)));
    return t ? *t : std::string();
  }
  if (type == V_ASN1_BMPSTRING) {
    std::u16string w;
    // BMPString bytes are read as big-endian pairs; an odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < n; i += 2)
      w.push_back(static_cast<char16_t>((static_cast<unsigned char>(data[i]) << 8) | static_cast<unsigned char>(data[i + 1])));
    auto t = brix::codepage::fromUtf16(brix::codepage::kBig5, w);
    return t ? *t : std::string();
  }
  return std::string(data, n);
}

// Checks every entry of the attribute, not just the first. Exact mode needs equal text. Partial
// mode on a subject needs value inside the text; on an issuer the value must start with the text,
// so entry "ABC" matches value "ABC Root".
bool attributeMatches(const X509_NAME* name, int nid, std::string_view value, bool partial, bool issuer) {
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
    const std::string text = valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (!partial) {
      if (text == value) return true;
    } else if (issuer ? value.substr(0, text.size()) == text : text.find(value) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Serial list "v1;v2": hex values, most significant first (see the lookup's
// rule for a leading zero byte of the certificate's serial).
bool serialListed(const X509* x, std::string_view list) {
  const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
  std::vector<unsigned char> serial(ASN1_STRING_get0_data(sn), ASN1_STRING_get0_data(sn) + ASN1_STRING_length(sn));
  // OpenSSL keeps the magnitude without the sign byte; the certificate's
  // encoded serial has a 0x00 in front when the top bit is set.
  std::vector<unsigned char> encoded = serial;
  if (!encoded.empty() && (encoded[0] & 0x80) != 0) encoded.insert(encoded.begin(), 0);
  // Each ';'-separated item is trimmed and read as hex. Empty items, non-hex characters, or more
  // than 1024 bytes skip the item. The loop runs while start <= size so the item after the last
  // ';' is read too.
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view v = trim(list.substr(start, end - start), kSpace, kSpace);
    start = end + 1;
    std::vector<unsigned char> bytes;
    bool ok = !v.empty() && (v.size() + 1) / 2 <= 1024;
    std::size_t i = 0;
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // An odd digit count makes the first digit a byte of its own: "1A2" gives 01 2A.
    if (ok && v.size() % 2 == 1) {
      const int h = hex(v[0]);
      ok = h >= 0;
      bytes.push_back(static_cast<unsigned char>(h));
      i = 1;
    }
    for (; ok && i < v.size(); i += 2) {
      const int hi = hex(v[i]), lo = hex(v[i + 1]);
      ok = hi >= 0 && lo >= 0;
      bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    if (!ok) continue;
    // Matches the encoded form or, when that starts with 0x00, the form without it. A magnitude 80
    // 01 is encoded 00 80 01, so both "008001" and "8001" match.
    if (bytes == encoded) return true;
    if (encoded.size() > 1 && encoded[0] == 0 && bytes == std::vector<unsigned char>(encoded.begin() + 1, encoded.end()))
      return true;
  }
  return false;
}

// Maps a filter key to the attribute it tests; S and ST test the same attribute, as do E and
// Email.
struct KeyRow {
  const char* key;
  int nid;
};
constexpr KeyRow kKeys[] = {
    {"serialNumber", NID_serialNumber}, {"CN", NID_commonName},        {"O", NID_organizationName},
    {"OU", NID_organizationalUnitName}, {"ST", NID_stateOrProvinceName}, {"S", NID_stateOrProvinceName},
    {"L", NID_localityName},            {"E", NID_pkcs9_emailAddress}, {"Email", NID_pkcs9_emailAddress},
    {"C", NID_countryName},
};

// 0 when every line of the filter holds for the name.
int checkFilter(const X509* x, std::string_view filter, std::uint32_t flags, bool issuer) {
  // Filter lines are separated by '\n', blank lines are skipped, and the first failing line
  // decides the result. A line over kMaxLine gives 5003, a line without '=' or with an unknown key
  // gives 5045, and an empty key or a name that does not match gives 5014. An empty filter returns
  // 0.
  const X509_NAME* name = issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x);
  std::size_t pos = 0;
  while (pos < filter.size()) {
    std::size_t end = filter.find('\n', pos);
    if (end == std::string_view::npos) end = filter.size();
    std::string_view line = filter.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t lead = line.find_first_not_of(kSpace);
    if (lead == std::string_view::npos) continue;
    line.remove_prefix(lead);
    if (line.size() > kMaxLine) return 5003;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return 5045;
    const std::string_view key = trim(line.substr(0, eq), kSpace, kSpace);
    if (key.empty()) return 5014;
    // Subject values lose only spaces and a trailing '\r', so a tab stays part of the value;
    // issuer values lose all whitespace.
    const std::string_view value = issuer ? trim(line.substr(eq + 1), kSpace, kSpace)
                                          : trim(line.substr(eq + 1), " ", " \r");
    // SN requires the certificate's serial to be listed, and SN! requires it not to be.
    if (key == "SN" || key == "SN!") {
      if (serialListed(x, value) != (key == "SN")) return 5014;
      continue;
    }
    // OU! exists only for subjects and fails when any OU matches. For an issuer it reaches the key
    // table, is not found there, and gives 5045.
    if (key == "OU!" && !issuer) {
      if (attributeMatches(name, NID_organizationalUnitName, value, (flags & kPartial) != 0, false)) return 5014;
      continue;
    }
    int nid = NID_undef;
    for (const auto& k : kKeys)
      if (key == k.key) nid = k.nid;
    if (nid == NID_undef) return 5045;
    if (!attributeMatches(name, nid, value, (flags & kPartial) != 0, issuer)) return 5014;
  }
  return 0;
}

// ---- the choice ------------------------------------------------------------


std::u16string widenAnsi(const std::string& s) {
  // Converts from kAcp to UTF-16; a failed conversion gives an empty string.
  auto w = brix::codepage::toUtf16(brix::codepage::kAcp, s);
  return w ? *w : std::u16string();
}

// RDNs last to first, "; " between them, as the X.500 form with the
// semicolon separator shows them.
std::u16string nameText(const X509_NAME* name) {
  std::u16string out;
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    // Email and state use E and S, like the filter keys; an attribute with no short name shows as
    // '?'.
    const char* sn = nid == NID_pkcs9_emailAddress ? "E" : nid == NID_stateOrProvinceName ? "S" : OBJ_nid2sn(nid);
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (!out.empty()) out += u"; ";
    out += brix::utf8ToUtf16(std::string(sn != nullptr ? sn : "?") + "=" +
                             (n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)) : ""));
    OPENSSL_free(utf8);
  }
  // Cut to 255 UTF-16 units for the choice list.
  return out.substr(0, 255);
}

// Returns the first entry's text of the first listed attribute that the name has; with no CN but
// an OU, the OU's text is returned. Returns empty when none is present.
std::u16string firstOf(const X509_NAME* name, std::initializer_list<int> nids) {
  for (int nid : nids) {
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) continue;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    std::u16string w = n > 0 ? brix::utf8ToUtf16(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)))
                             : std::u16string();
    OPENSSL_free(utf8);
    return w;
  }
  return {};
}

// Reads the certificate time as UTC, turns it into epoch seconds with timegm, and prints it in
// local time as YYYY/MM/DD hh:mm:ss. An unreadable time gives an empty string.
std::u16string localTime(const ASN1_TIME* t) {
  struct tm utc{};
  if (ASN1_TIME_to_tm(t, &utc) != 1) return {};
  const time_t when = timegm(&utc);
  struct tm local{};
  localtime_r(&when, &local);
  char buf[80];  // room for any value of the fields
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return brix::utf8ToUtf16(buf);
}

// Fills ten parallel columns of n strings, one row per certificate in certs' order, so the
// chooser's index refers back into certs.
int selectCertificate(const std::vector<PCCERT_CONTEXT>& certs, ZQCertChoiceList* list) {
  const std::size_t n = certs.size();
  *list = ZQCertChoiceList{};
  char16_t*** columns[] = {&list->subject,  &list->issuer,  &list->notBefore,        &list->notAfter,
                           &list->subjectCommonName, &list->startDate, &list->endDate,
                           &list->issuerCommonName, &list->serialNumber, &list->email};
  // Zeroed allocation keeps unfilled cells null. count is set only after every column exists, so
  // on a failure zqxCAPIFreeCertChoiceList frees only the column arrays, and later the filled
  // cells along with the still-null ones.
  for (auto* col : columns) {
    *col = static_cast<char16_t**>(ZQXCAPI_Malloc(n * sizeof(char16_t*)));
    if (*col == nullptr) {
      zqxCAPIFreeCertChoiceList(list);
      return 5002;
    }
  }
  list->count = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const X509* x = certificateX509(certs[i]);
    const std::u16string from = localTime(X509_get0_notBefore(x));
    const std::u16string to = localTime(X509_get0_notAfter(x));
    const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
    // The serial is written as uppercase hex of its magnitude bytes with no separators; bytes 01
    // A0 give "01A0".
    std::string hex;
    for (int b = 0; b < ASN1_STRING_length(sn); ++b) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", ASN1_STRING_get0_data(sn)[b]);
      hex += two;
    }
    std::string email;
    const X509_NAME* subject = X509_get_subject_name(x);
    const int e = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1);
    if (e >= 0) email = valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, e)));
    // The order must match columns. Start and end dates are the first ten characters, the
    // YYYY/MM/DD part. Common names fall back to OU and then O. The email goes through valueText,
    // then the kAcp conversion.
    const std::u16string texts[] = {
        nameText(subject), nameText(X509_get_issuer_name(x)), from, to,
        firstOf(subject, {NID_commonName, NID_organizationalUnitName, NID_organizationName}),
        from.substr(0, 10), to.substr(0, 10),
        firstOf(X509_get_issuer_name(x), {NID_commonName, NID_organizationalUnitName, NID_organizationName}),
        brix::utf8ToUtf16(hex), widenAnsi(email)};
    for (std::size_t c = 0; c < std::size(columns); ++c) {
      (*columns[c])[i] = brix::token::zqxCAPIWideCopy(texts[c]);
      if ((*columns[c])[i] == nullptr) {
        zqxCAPIFreeCertChoiceList(list);
        return 5002;
      }
    }
  }
  return 0;
}

int chooseCertificate(const std::vector<PCCERT_CONTEXT>& certs, PCCERT_CONTEXT* chosen) {
  ZQCertChoiceList list{};
  if (int rc = selectCertificate(certs, &list); rc != 0) return rc;
  int* indexes = nullptr;
  int count = 0;
  // Offers the list to the chooser, with the arguments 1 and 0 passed as they are; the returned
  // index array is released with std::free.
  int rc = g_chooser(&list, 1, 0, &indexes, &count);
  // A choice that names nothing (or something outside the list) is not a
  // certificate: it never indexes the array.
  if (rc == 0 && (indexes == nullptr || count < 1 || indexes[0] < 0 ||
                  static_cast<std::size_t>(indexes[0]) >= certs.size()))
    rc = 5070;
  // The chosen certificate is duplicated so the caller may release every collected context.
  if (rc == 0) *chosen = CertDuplicateCertificateContext(certs[static_cast<std::size_t>(indexes[0])]);
  std::free(indexes);
  zqxCAPIFreeCertChoiceList(&list);
  return rc;
}

// Issuer name and serial identify a certificate, so the same certificate found in two stores is
// collected once.
bool sameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  const X509* x = certificateX509(a);
  const X509* y = certificateX509(b);
  return X509_NAME_cmp(X509_get_issuer_name(x), X509_get_issuer_name(y)) == 0 &&
         ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(y)) == 0;
}

// The alternative-name filter: items "kind:value" separated by ','; every
// item must equal the name and value text of one subjectAltName entry.
int checkAltNames(PCCERT_CONTEXT cert, std::string_view filter) {
  struct Item {
    std::string_view kind, value;
  };
  std::vector<Item> items;
  // Items are split on ',' and blank ones skipped. An item over 1023 characters gives 5003; one
  // without ':' or with an empty kind gives 5045. Values lose whitespace and commas at both ends,
  // and the views point into filter.
  for (std::size_t pos = 0; pos <= filter.size();) {
    std::size_t end = filter.find(',', pos);
    if (end == std::string_view::npos) end = filter.size();
    const std::string_view item = filter.substr(pos, end - pos);
    pos = end + 1;
    if (trim(item, kSpace, kSpace).empty()) continue;
    if (item.size() > 1023) return 5003;
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return 5045;
    const std::string_view kind = trim(item.substr(0, colon), kSpace, kSpace);
    if (kind.empty()) return 5045;
    items.push_back({kind, trim(item.substr(colon + 1), " \t\r\n\v\f,", " \t\r\n\v\f,")});
  }
  // A stack handle wraps the certificate for the extension call only; it owns nothing and is not
  // freed.
  ZQXCAPIHandle handle{};
  handle.type = ZQXCAPI_TYPE_CERT;
  handle.object = const_cast<void*>(static_cast<const void*>(cert));
  ZQXCAPINameList names{};
  // An error from reading the extension is returned as it is.
  const int rc = ZQXCAPI_CertGetExtension(&handle, "subjectAltName", 0, &names, nullptr);
  if (rc != 0) return rc;
  bool all = true;
  for (const Item& item : items) {
    bool found = false;
    for (std::uint32_t i = 0; !found && i < names.count; ++i) {
      const ZQXCAPINameEntry& e = names.entries[i];
      // Nested entries are skipped. The kind must equal the entry's name exactly, and a trailing
      // zero in the value is ignored.
      if (e.nested != 0 || item.kind != e.name) continue;
      std::string_view text(reinterpret_cast<const char*>(e.value.blob.data), e.value.blob.length);
      if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      found = text == item.value;
    }
    all = all && found;
  }
  zqxCAPIFreeNameList(&names);
  // With no items, all stays true, so any certificate whose extension could be read passes.
  return all ? 0 : 5014;
}

}  // namespace

extern "C" {

void zqxCAPISetCertChooser(ZQCertChooserFn chooser) {
  // A null chooser restores zqxCAPIChooseInSignConfirm.
  g_chooser = chooser != nullptr ? chooser : zqxCAPIChooseInSignConfirm;
}

// Frees every cell and column, then zeroes the list, so a second call does nothing.
void zqxCAPIFreeCertChoiceList(ZQCertChoiceList* list) {
  if (list == nullptr) return;
  char16_t** columns[] = {list->subject,  list->issuer,  list->notBefore,        list->notAfter,
                          list->subjectCommonName, list->startDate, list->endDate,
                          list->issuerCommonName, list->serialNumber, list->email};
  for (char16_t** col : columns) {
    if (col == nullptr) continue;
    for (std::uint32_t i = 0; i < list->count; ++i) ZQXCAPI_Free(col[i]);
    ZQXCAPI_Free(col);
  }
  *list = ZQCertChoiceList{};
}

// Closes the count stores that were opened, then frees the set.
void zqxCAPIFreeStoreSet(ZQXCAPIStoreSet* set) {
  if (set == nullptr) return;
  for (std::uint32_t i = 0; i < set->count; ++i) CertCloseStore(set->stores[i], 0);
  ZQXCAPI_Free(set);
}

// Opens each store whose bit is set, in kStoreRows order. Options bit 0x80 opens the machine and
// current-user stores writable instead of read-only. A failure frees what was opened: access
// denied gives 5206 and other errors 5001. A missing store file is skipped, so a set may end up
// empty.
int ZQXCAPI_LoadStore(ZQXCAPIHandle** out, std::uint32_t selection, std::uint32_t options) {
  if (out == nullptr) return 5005;
  bool any = false;
  for (const auto& r : kStoreRows) any = any || (selection & r.bit) != 0;
  // A selection with no known bit gives 5005 before any store is opened.
  if (!any) return 5005;
  brix::token::zqxCAPIInitOnce();
  ZQXCAPIStoreSet* set = newSet();
  if (set == nullptr) return 5002;
  const DWORD access = (options & 0x80) != 0 ? 0 : CERT_STORE_READONLY_FLAG;
  for (const auto& r : kStoreRows) {
    if ((selection & r.bit) == 0) continue;
    if (set->count == std::size(set->stores)) break;  // nine stores at most; the rest are left out
    HCERTSTORE s = 0;
    if (r.how == 0) s = CertOpenSystemStoreW(0, r.name);
    else if (r.how == 1) s = CertOpenStore(StoreProvider::System, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | access, r.name);
    else if (r.how == 2) s = CertOpenStore(StoreProvider::System, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | access, r.name);
    else s = CertOpenStore(StoreProvider::File, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, storeFilePath().c_str());
    if (s == 0) {
      const DWORD e = GetLastError();
      if (r.how == 3 && (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)) continue;
      ZQXCAPI_LOG_CALL("CertOpenStore", e);
      zqxCAPIFreeStoreSet(set);
      return e == ERROR_ACCESS_DENIED ? 5206 : 5001;
    }
    set->stores[set->count] = s;
    // The request store and the store file are both recorded as kind 0x800; every other store
    // keeps its selection bit.
    set->kinds[set->count] = r.bit == 0x100000 || r.bit == 0x400000 ? 0x800 : r.bit;
    ++set->count;
  }
  return handOut(set, out);
}

// Opens only the store file. Unlike ZQXCAPI_LoadStore, any failure to open it, a missing file
// included, gives 5010.
int ZQXCAPI_LoadStoreFromStoreFile(ZQXCAPIHandle** out, void*) {
  if (out == nullptr) return 5005;
  brix::token::zqxCAPIInitOnce();
  ZQXCAPIStoreSet* set = newSet();
  if (set == nullptr) return 5002;
  const HCERTSTORE s =
      CertOpenStore(StoreProvider::File, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, storeFilePath().c_str());
  if (s == 0) {
    ZQXCAPI_LOG_LASTERROR("CertOpenStore");
    zqxCAPIFreeStoreSet(set);
    return 5010;
  }
  set->stores[0] = s;
  set->kinds[0] = 8;
  set->count = 1;
  return handOut(set, out);
}

// Returns 5012 when whenSeconds falls before notBefore, 5011 when it falls after notAfter, and 0
// otherwise.
int zqxCAPICheckTimeValidity(PCCERT_CONTEXT cert, long long whenSeconds) {
  std::time_t when = static_cast<std::time_t>(whenSeconds);
  const X509* x = certificateX509(cert);
  if (x == nullptr) return 5005;
  if (X509_cmp_time(X509_get0_notBefore(x), &when) > 0) return 5012;
  if (X509_cmp_time(X509_get0_notAfter(x), &when) < 0) return 5011;
  return 0;
}

// Returns 5050 when the certificate has no key usage extension; zqxCAPIGetCertificate lets such a
// certificate pass any key usage demand.
int zqxCAPICheckKeyUsage(PCCERT_CONTEXT cert, std::uint32_t* bits) {
  X509* x = const_cast<X509*>(certificateX509(cert));
  if (x == nullptr || bits == nullptr) return 5005;
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) return 5050;
  const std::uint32_t ku = X509_get_key_usage(x);
  // The first byte holds the bits digitalSignature (0x80) to encipherOnly
  // (0x01), decipherOnly is 0x8000: the DER bit string read little-endian.
  *bits = ku & 0xFFFF;
  return 0;
}

int zqxCAPIValidateCertSubjectA(PCCERT_CONTEXT cert, const char* filter, std::uint32_t flags) {
  if (cert == nullptr || filter == nullptr) return 5005;
  return checkFilter(certificateX509(cert), filter, flags, false);
}

int zqxCAPIValidateCertIssuer(PCCERT_CONTEXT cert, const char* filter, std::uint32_t flags) {
  if (cert == nullptr || filter == nullptr) return 5005;
  return checkFilter(certificateX509(cert), filter, flags, true);
}

// Tab-separated issuer filters are tried in order; the first that passes gives 0, otherwise the
// last one's code is returned. "CN=A\tCN=B" accepts an issuer with CN=B. An empty string passes,
// being checked as one empty filter.
int zqxCAPIValidateCertIssuerList(PCCERT_CONTEXT cert, const char* filter, std::uint32_t flags) {
  if (cert == nullptr || filter == nullptr) return 5005;
  const std::string_view all(filter);
  int rc = 5014;
  for (std::size_t pos = 0; pos <= all.size();) {
    std::size_t end = all.find('\t', pos);
    if (end == std::string_view::npos) end = all.size();
    rc = checkFilter(certificateX509(cert), all.substr(pos, end - pos), flags, true);
    if (rc == 0) return 0;
    pos = end + 1;
  }
  return rc;
}

// Returns 0 when the serial appears in the ';' list, and 5014 otherwise.
int zqxCAPIValidateCertSerial(PCCERT_CONTEXT cert, const char* list) {
  if (cert == nullptr || list == nullptr) return 5005;
  return serialListed(certificateX509(cert), list) ? 0 : 5014;
}

// Subject alternatives are split on tabs, with empty pieces dropped. Each alternative is tested
// against every certificate in every store, so a certificate can pass more than once; collect
// mode's duplicate check absorbs that. Without a subject, one pass runs with the subject test
// skipped.
int zqxCAPIGetCertificate(ZQXCAPIStoreSet* set, const char* subject, const char* issuer, const char* altName,
                          std::uint32_t flags, std::uint32_t keyUsage, ZQXCAPIHandle** out) {
  if (set == nullptr || out == nullptr) return 5005;
  const std::time_t now = std::time(nullptr);
  std::vector<std::string_view> alternatives;
  const std::string_view subjects = subject != nullptr ? subject : "";
  for (std::size_t pos = 0; pos < subjects.size();) {
    std::size_t end = subjects.find('\t', pos);
    if (end == std::string_view::npos) end = subjects.size();
    if (end > pos) alternatives.push_back(subjects.substr(pos, end - pos));
    pos = end + 1;
  }
  const bool noSubject = alternatives.empty();
  if (noSubject) alternatives.push_back({});
  std::vector<PCCERT_CONTEXT> collected;
  collected.reserve(8);
  PCCERT_CONTEXT kept = nullptr;
  bool expired = false, notYet = false;
  for (const std::string_view alt : alternatives) {
    for (std::uint32_t s = 0; s < set->count; ++s) {
      PCCERT_CONTEXT c = nullptr;
      // Passing the previous context back to CertEnumCertificatesInStore advances the enumeration;
      // contexts kept beyond the loop are duplicated first.
      while ((c = CertEnumCertificatesInStore(set->stores[s], c)) != nullptr) {
        const X509* x = certificateX509(c);
        if (x == nullptr) continue;
        if (!noSubject && checkFilter(x, alt, flags, false) != 0) continue;
        if (issuer != nullptr && *issuer != '\0' && zqxCAPIValidateCertIssuerList(c, issuer, flags) != 0) continue;
        if (altName != nullptr && *altName != '\0' && checkAltNames(c, altName) != 0) continue;
        // Remembers why validity rejected certificates, so the error below can tell expiry apart
        // from not-yet-valid.
        if ((flags & kValidNow) != 0) {
          const int v = zqxCAPICheckTimeValidity(c, now);
          if (v == 5011) expired = true;
          if (v == 5012) notYet = true;
          if (v != 0) continue;
        }
        if (keyUsage != 0) {
          std::uint32_t bits = 0;
          const int k = zqxCAPICheckKeyUsage(c, &bits);
          // keyUsage holds the bits every match must have; 0x80 demands digitalSignature. Errors
          // other than 5050 drop the certificate.
          if (k != 0 && k != 5050) continue;
          if (k == 0 && (bits & keyUsage) != keyUsage) continue;
        }
        if ((flags & kCollect) != 0) {
          bool seen = false;
          for (PCCERT_CONTEXT have : collected) seen = seen || sameCertificate(have, c);
          if (!seen) collected.push_back(CertDuplicateCertificateContext(c));
          continue;
        }
        // Keeps one best match: by default the latest notBefore, with kRankByEnd the latest
        // notAfter, and with kKeepEarliest the earliest instead. An equal time keeps the
        // certificate found first.
        bool take = kept == nullptr;
        if (!take) {
          const bool byEnd = (flags & kRankByEnd) != 0;
          const X509* k = certificateX509(kept);
          const int cmp = ASN1_TIME_compare(byEnd ? X509_get0_notAfter(x) : X509_get0_notBefore(x),
                                            byEnd ? X509_get0_notAfter(k) : X509_get0_notBefore(k));
          take = (flags & kKeepEarliest) != 0 ? cmp < 0 : cmp > 0;
        }
        if (take) {
          CertFreeCertificateContext(kept);
          kept = CertDuplicateCertificateContext(c);
        }
      }
    }
  }
  int rc = 0;
  PCCERT_CONTEXT result = nullptr;
  // A single collected certificate still goes to the chooser unless kSingleWithoutAsking is set.
  if ((flags & kCollect) != 0 && !collected.empty()) {
    if ((flags & kSingleWithoutAsking) != 0 && collected.size() == 1) {
      result = CertDuplicateCertificateContext(collected[0]);
    } else {
      rc = chooseCertificate(collected, &result);
    }
  } else if ((flags & kCollect) == 0 && kept != nullptr) {
    result = kept;
    kept = nullptr;
  } else {
    // When nothing matched, the result is 5013 if some certificates had expired and others were
    // not yet valid, 5011 or 5012 for one reason only, and 5010 otherwise. A collect that found
    // nothing lands here too.
    rc = expired && notYet ? 5013 : expired ? 5011 : notYet ? 5012 : 5010;
  }
  // result holds its own reference, so every collected certificate and any kept one are released
  // here.
  for (PCCERT_CONTEXT c : collected) CertFreeCertificateContext(c);
  CertFreeCertificateContext(kept);
  if (rc != 0) return rc;
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_CERT, const_cast<CERT_CONTEXT*>(result), brix::token::zqxCAPICertificateMethods(), nullptr) !=
      0) {
    CertFreeCertificateContext(result);
    return 5002;
  }
  return 0;
}

int ZQXCAPI_FindCertificate(ZQXCAPIHandle* set, const char* subject, const char* issuer, const char* altName,
                            std::uint32_t flags, std::uint32_t keyUsage, ZQXCAPIHandle** out) {
  // Checks that the handle is a store set before the lookup: 5005 for null, 5006 for another type.
  if (set == nullptr || set->object == nullptr) return 5005;
  if (set->type != ZQXCAPI_TYPE_STORE_SET) return 5006;
  return zqxCAPIGetCertificate(static_cast<ZQXCAPIStoreSet*>(set->object), subject, issuer, altName, flags, keyUsage,
                               out);
}

// With kStoreFile the lookup searches only the store file, otherwise the current-user My store
// (bit 0x400). The set is freed afterwards, while the found certificate keeps its own reference.
int zqxCAPIFindCertInUserStore(const char* subject, const char* issuer, const char* altName, std::uint32_t flags,
                               std::uint32_t keyUsage, ZQXCAPIHandle** out) {
  ZQXCAPIHandle* set = nullptr;
  int rc = (flags & kStoreFile) != 0 ? ZQXCAPI_LoadStore(&set, kStoreFile, 0) : ZQXCAPI_LoadStore(&set, 0x400, 0);
  if (rc != 0) return rc;
  rc = ZQXCAPI_FindCertificate(set, subject, issuer, altName, flags, keyUsage, out);
  // The page's text belongs to this lookup's confirmation only.
  UI_SetSignData(nullptr, 0);
  ZQXCAPI_FreeHandle(set);
  return rc;
}

// Signs content with a certificate found by subject and issuer, and returns the PKCS #7 message as
// text in *out, whose buffer passes to the caller. When a provider is named, that provider's store
// is searched instead of the user's store.
int ZQXCAPI_Sign(const unsigned char* content, int length, const char* subject, const char* issuer,
                 const char* provider, const char* pin, std::uint32_t flags, std::uint32_t hashCode,
                 std::uint32_t keyUsage, char** out) {
  if (out == nullptr) return 5005;
  *out = nullptr;
  ZQXCAPIHandle* cert = nullptr;
  int rc = 0;
  if ((flags & kVerificationCode) != 0) {
    // With kVerificationCode set, the code dialog runs first, and any nonzero result ends signing
    // before the lookup.
    rc = UI_CaptchaDlg(static_cast<int>(flags & kShuffledCode), 0);
    if (rc != 0) return rc;
  }
  if (provider != nullptr && *provider != '\0') {
    ZQXCAPIHandle* set = nullptr;
    // kCspOptions goes to the provider store's loading and is cleared from the lookup flags.
    rc = ZQXCAPI_LoadStoreFromCSP(&set, provider, flags & kCspOptions);
    if (rc == 0) rc = ZQXCAPI_FindCertificate(set, subject, issuer, nullptr, flags & ~kCspOptions, keyUsage, &cert);
    ZQXCAPI_FreeHandle(set);
  } else {
    rc = zqxCAPIFindCertInUserStore(subject, issuer, nullptr, flags, keyUsage, &cert);
  }
  if (rc != 0) return rc;
  ZQXCAPIHandle* p7 = nullptr;
  rc = zqxCAPISignWithCertificate(cert, content, length, pin, flags, hashCode, &p7);
  ZQXCAPI_FreeHandle(cert);
  if (rc != 0) return rc;
  ZQXCAPIBlob text{0, nullptr};
  int armour = 0;
  // Flag 0x1000 selects the text form, and armour 0 leaves out the PKCS7 label.
  rc = ZQXCAPI_EncodeObject(p7, ZQXCAPI_TYPE_PKCS7, &text, 0x1000, &armour);
  ZQXCAPI_FreeHandle(p7);
  if (rc != 0) return rc;
  *out = reinterpret_cast<char*>(text.data);
  return 0;
}

}  // extern "C"
