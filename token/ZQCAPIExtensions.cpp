// Certificate extensions and names as small name/value trees: the
// alternative names, key identifiers, key usages, constraints, CRL
// distribution points, authority information and policies (RFC 5280
// section 4.2), each read from the certificate's DER by OpenSSL.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

// Placeholder text for values that are not decoded.
constexpr const char* kUnsupported = "<UNSUPPORTED>";

// A tree built in C++ first, then handed out in the library's layout.
struct Node {
  std::string name;
  // Chooses what toList hands out: the children as a list when this is set, and the bytes as a
  // blob otherwise.
  bool nested = false;
  std::string bytes;
  std::vector<Node> children;
};

Node blobNode(std::string name, std::string bytes) {
  Node n;
  n.name = std::move(name);
  n.bytes = std::move(bytes);
  return n;
}

// A text value: its bytes and the terminating zero.
Node textNode(std::string name, const std::string& text) {
  return blobNode(std::move(name), std::string(text.c_str(), text.size() + 1));
}

Node listNode(std::string name, std::vector<Node> children) {
  Node n;
  n.name = std::move(name);
  n.nested = true;
  n.children = std::move(children);
  return n;
}

// A null string gives empty bytes.
std::string bytesOf(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Gives the numeric dotted form, because the 1 forbids names; an OID that needs 128 or more
// characters, or has no text, gives an empty string.
std::string dotted(const ASN1_OBJECT* obj) {
  char text[128];
  const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
  return n > 0 && static_cast<std::size_t>(n) < sizeof text ? std::string(text) : std::string();
}

// A character string's text in the ANSI code page; false when it has none.
bool ansiText(const ASN1_STRING* s, std::string& out) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return false;
  const std::u16string wide =
      brix::utf8ToUtf16(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
  OPENSSL_free(utf8);
  // The OpenSSL buffer is already freed by the time this conversion can fail.
  auto converted = brix::codepage::fromUtf16(0, wide);
  if (!converted) return false;
  out = std::move(*converted);
  return true;
}

// A 4-byte word, most significant byte first.
std::string word(std::uint32_t v) {
  // For example, 0x09 becomes 00 00 00 09.
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}

// An INTEGER's magnitude, most significant byte first.
std::string integerBytes(const ASN1_INTEGER* i) { return bytesOf(i); }

// The value bytes of a name attribute as decoding gives them: wide text for
// BMPString and UTF8String, the raw bytes otherwise.
std::string attributeBytes(const ASN1_STRING* v) {
  const int type = ASN1_STRING_type(v);
  if (type != V_ASN1_BMPSTRING && type != V_ASN1_UTF8STRING) return bytesOf(v);
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  // A string that OpenSSL cannot convert falls back to its raw bytes.
  if (n < 0) return bytesOf(v);
  const std::u16string wide =
      brix::utf8ToUtf16(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
  OPENSSL_free(utf8);
  std::string out;
  // Each UTF-16 unit goes out low byte first, so "A" becomes 41 00.
  for (char16_t c : wide) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

struct NameKey {
  int nid;
  const char* key;
};
// The attribute kinds that x509Name keeps, each with the key it is named by; all other attributes
// are dropped.
constexpr NameKey kNameKeys[] = {
    {NID_commonName, "CN"},       {NID_organizationName, "O"},        {NID_organizationalUnitName, "OU"},
    {NID_stateOrProvinceName, "ST"}, {NID_localityName, "L"},         {NID_pkcs9_emailAddress, "Email"},
    {NID_countryName, "C"},
};

// Attributes of the known kinds, in RDN order.
std::vector<Node> x509Name(const X509_NAME* name) {
  std::vector<Node> out;
  // Each kept attribute becomes a blob named by its key, so a name with CN and serialNumber yields
  // only a CN entry, while two OU attributes stay as two entries.
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    for (const NameKey& k : kNameKeys) {
      if (k.nid == nid) out.push_back(blobNode(k.key, attributeBytes(X509_NAME_ENTRY_get_data(e))));
    }
  }
  return out;
}

// Turns one general name into a node named by its kind; kinds that are not decoded give
// "<UNSUPPORTED>" text, so the entry count still matches the source.
Node generalName(const GENERAL_NAME* g) {
  int type = 0;
  void* value = GENERAL_NAME_get0_value(g, &type);
  std::string text;
  switch (type) {
    case GEN_OTHERNAME: {
      const OTHERNAME* other = static_cast<const OTHERNAME*>(value);
      const ASN1_TYPE* v = other->value;
      // Only string-shaped values are converted, and the result reads "<oid>;<text>".
      const bool isText = v != nullptr && v->type != V_ASN1_OBJECT && v->type != V_ASN1_BOOLEAN &&
                          v->type != V_ASN1_NULL && v->type != V_ASN1_SEQUENCE && v->type != V_ASN1_SET &&
                          v->type != V_ASN1_OTHER && ansiText(v->value.asn1_string, text);
      // A value that is not a character string has no text to show.
      return textNode("othername", dotted(other->type_id) + ";" + (isText ? text : kUnsupported));
    }
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI: {
      const char* name = type == GEN_EMAIL ? "Email" : type == GEN_DNS ? "DNS" : "URI";
      // A value with no ANSI form gives empty text rather than a failure.
      if (!ansiText(static_cast<const ASN1_STRING*>(value), text)) text.clear();
      return textNode(name, text);
    }
    case GEN_X400: return textNode("X400Name", kUnsupported);
    case GEN_DIRNAME: return listNode("DirName", x509Name(static_cast<const X509_NAME*>(value)));
    case GEN_EDIPARTY: return textNode("EdiPartyName", kUnsupported);
    case GEN_IPADD: {
      const std::string raw = bytesOf(static_cast<const ASN1_OCTET_STRING*>(value));
      // Only a 4-byte IPv4 address becomes text; any other length, such as a 16-byte IPv6 address,
      // stays as raw bytes.
      if (raw.size() != 4) return blobNode("IP Address", raw);
      char ip[16];
      std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", static_cast<unsigned char>(raw[0]),
                    static_cast<unsigned char>(raw[1]), static_cast<unsigned char>(raw[2]),
                    static_cast<unsigned char>(raw[3]));
      return textNode("IP Address", ip);
    }
    case GEN_RID: return textNode("Registered ID", dotted(static_cast<const ASN1_OBJECT*>(value)));
    default: return textNode(kUnsupported, kUnsupported);
  }
}

std::vector<Node> generalNames(const GENERAL_NAMES* names) {
  std::vector<Node> out;
  // Entries keep the order of the source sequence.
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) out.push_back(generalName(sk_GENERAL_NAME_value(names, i)));
  return out;
}

// A user notice (RFC 5280 4.2.1.4): the notice reference first when there
// is one, then the explicit text in a place without a name.
std::vector<Node> userNotice(const USERNOTICE* notice) {
  // The notice reference becomes a list holding its organization text and the bytes of each notice
  // number.
  std::vector<Node> places;
  std::string text;
  if (notice->noticeref != nullptr) {
    std::vector<Node> ref;
    if (notice->noticeref->organization != nullptr && ansiText(notice->noticeref->organization, text)) {
      ref.push_back(textNode("Organization", text));
    }
    for (int i = 0; i < sk_ASN1_INTEGER_num(notice->noticeref->noticenos); ++i) {
      ref.push_back(blobNode("Number", integerBytes(sk_ASN1_INTEGER_value(notice->noticeref->noticenos, i))));
    }
    places.push_back(listNode("Notice Reference", std::move(ref)));
  }
  // The unnamed text entry comes last, after any notice reference.
  if (notice->exptext != nullptr && ansiText(notice->exptext, text)) places.push_back(textNode("", text));
  return places;
}

std::vector<Node> policyQualifiers(const STACK_OF(POLICYQUALINFO) * qualifiers) {
  std::vector<Node> out;
  std::string text;
  for (int i = 0; i < sk_POLICYQUALINFO_num(qualifiers); ++i) {
    const POLICYQUALINFO* q = sk_POLICYQUALINFO_value(qualifiers, i);
    switch (OBJ_obj2nid(q->pqualid)) {
      case NID_id_qt_cps:
        if (!ansiText(q->d.cpsuri, text)) text.clear();
        out.push_back(textNode("CPS", text));
        break;
      case NID_id_qt_unotice: out.push_back(listNode("UserNotice", userNotice(q->d.usernotice))); break;
      // An unknown qualifier keeps its OID as the name, with empty bytes.
      default: out.push_back(blobNode(dotted(q->pqualid), {})); break;
    }
  }
  return out;
}

// Extended key usages that become bits; a purpose not listed here adds no bit.
constexpr struct {
  int nid;
  std::uint32_t bit;
} kPurposes[] = {
    {NID_server_auth, 0x01}, {NID_client_auth, 0x02}, {NID_code_sign, 0x04}, {NID_email_protect, 0x08},
    {NID_ms_sgc, 0x10},      {NID_ns_sgc, 0x20},
};

enum class Shape { Blob, List };

// Maps a name accepted by ZQXCAPI_CertGetExtension to its NID and to whether `out` is a
// ZQXCAPIBlob or a ZQXCAPINameList.
struct ExtensionRow {
  const char* name;
  int nid;
  Shape shape;
};
constexpr ExtensionRow kExtensions[] = {
    {"subjectKeyIdentifier", NID_subject_key_identifier, Shape::Blob},
    {"keyUsage", NID_key_usage, Shape::Blob},
    {"extendedKeyUsage", NID_ext_key_usage, Shape::Blob},
    {"basicConstraints", NID_basic_constraints, Shape::List},
    {"subjectAltName", NID_subject_alt_name, Shape::List},
    {"issuerAltName", NID_issuer_alt_name, Shape::List},
    {"crlDistributionPoints", NID_crl_distribution_points, Shape::List},
    {"crlNumber", NID_crl_number, Shape::Blob},
    {"authorityKeyIdentifier", NID_authority_key_identifier, Shape::List},
    {"authorityInfoAccess", NID_info_access, Shape::List},
    {"certificatePolicies", NID_certificate_policies, Shape::List},
};

// The extension's decoded value as blob bytes or list entries; 5001 when
// it does not decode.
int decodeExtension(const X509_EXTENSION* ext, int nid, std::string& blob, std::vector<Node>& list) {
  // X509V3_EXT_d2i returns a newly decoded structure of the extension's type, which each case
  // casts and frees itself.
  void* decoded = X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext));
  if (decoded == nullptr) return 5001;
  switch (nid) {
    case NID_subject_key_identifier:
    case NID_key_usage: {
      auto* s = static_cast<ASN1_STRING*>(decoded);
      // For a key identifier these are the identifier bytes; for key usage they are the BIT
      // STRING's bytes.
      blob = bytesOf(s);
      ASN1_STRING_free(s);
      break;
    }
    case NID_ext_key_usage: {
      auto* eku = static_cast<EXTENDED_KEY_USAGE*>(decoded);
      // serverAuth together with emailProtection gives 0x01 | 0x08 = 0x09, handed out as 00 00 00
      // 09.
      std::uint32_t bits = 0;
      for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        const int p = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
        for (const auto& row : kPurposes) {
          if (row.nid == p) bits |= row.bit;
        }
      }
      blob = word(bits);
      EXTENDED_KEY_USAGE_free(eku);
      break;
    }
    case NID_basic_constraints: {
      auto* bc = static_cast<BASIC_CONSTRAINTS*>(decoded);
      // CA is always given, as word 1 or 0; PATHLEN is given only when the extension has one.
      list.push_back(blobNode("CA", word(bc->ca ? 1 : 0)));
      if (bc->pathlen != nullptr) {
        list.push_back(blobNode("PATHLEN", word(static_cast<std::uint32_t>(ASN1_INTEGER_get(bc->pathlen)))));
      }
      BASIC_CONSTRAINTS_free(bc);
      break;
    }
    case NID_subject_alt_name:
    case NID_issuer_alt_name: {
      auto* names = static_cast<GENERAL_NAMES*>(decoded);
      list = generalNames(names);
      GENERAL_NAMES_free(names);
      break;
    }
    case NID_crl_distribution_points: {
      auto* points = static_cast<CRL_DIST_POINTS*>(decoded);
      for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* p = sk_DIST_POINT_value(points, i);
        // Type 0 is a full name, and a point given relative to the issuer adds nothing; the
        // entries of all points go into one flat list.
        if (p->distpoint != nullptr && p->distpoint->type == 0) {
          list.push_back(listNode("fullname", generalNames(p->distpoint->name.fullname)));
        }
        // Reasons appear only as a placeholder and are not decoded.
        if (p->reasons != nullptr) list.push_back(textNode("reasons", kUnsupported));
        if (p->CRLissuer != nullptr) list.push_back(listNode("CRLIssuer", generalNames(p->CRLissuer)));
      }
      CRL_DIST_POINTS_free(points);
      break;
    }
    case NID_crl_number: {
      auto* n = static_cast<ASN1_INTEGER*>(decoded);
      // The cast keeps only the low 32 bits of ASN1_INTEGER_get's result.
      blob = word(static_cast<std::uint32_t>(ASN1_INTEGER_get(n)));
      ASN1_INTEGER_free(n);
      break;
    }
    case NID_authority_key_identifier: {
      auto* akid = static_cast<AUTHORITY_KEYID*>(decoded);
      if (akid->keyid != nullptr) list.push_back(blobNode("keyid", bytesOf(akid->keyid)));
      if (akid->issuer != nullptr) list.push_back(listNode("issuer", generalNames(akid->issuer)));
      if (akid->serial != nullptr) list.push_back(blobNode("serial", integerBytes(akid->serial)));
      AUTHORITY_KEYID_free(akid);
      break;
    }
    case NID_info_access: {
      auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(decoded);
      for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
        const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(aia, i);
        // Each access description is a list named by its method OID, holding its single location.
        list.push_back(listNode(dotted(d->method), {generalName(d->location)}));
      }
      AUTHORITY_INFO_ACCESS_free(aia);
      break;
    }
    case NID_certificate_policies: {
      auto* policies = static_cast<CERTIFICATEPOLICIES*>(decoded);
      for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
        const POLICYINFO* p = sk_POLICYINFO_value(policies, i);
        // Each policy is a list named by its OID, holding its qualifiers, and the list is empty
        // when the policy has none.
        list.push_back(listNode(dotted(p->policyid), policyQualifiers(p->qualifiers)));
      }
      CERTIFICATEPOLICIES_free(policies);
      break;
    }
    default: return 5001;
  }
  return 0;
}

// Copies the text with its terminator, and gives null when allocation fails.
char* copyText(const std::string& s) {
  auto* p = static_cast<char*>(ZQXCAPI_Malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Hands the tree out in the library's layout; on failure nothing is left
// allocated.
int toList(const std::vector<Node>& nodes, ZQXCAPINameList* out) {
  // An empty input leaves an empty list and allocates nothing.
  out->count = 0;
  out->entries = nullptr;
  if (nodes.empty()) return 0;
  auto* entries = static_cast<ZQXCAPINameEntry*>(ZQXCAPI_Malloc(sizeof(ZQXCAPINameEntry) * nodes.size()));
  if (entries == nullptr) {
    ZQXCAPI_LOG_MALLOC();
    return 5002;
  }
  // Zeroed so that unfilled entries, including the one being filled, have null pointers when
  // zqxCAPIFreeNameList walks them.
  std::memset(entries, 0, sizeof(ZQXCAPINameEntry) * nodes.size());
  out->entries = entries;
  for (const Node& n : nodes) {
    // count grows before the entry is filled, so on failure this entry is freed together with the
    // ones before it.
    ZQXCAPINameEntry& e = entries[out->count++];
    e.nested = n.nested ? 1 : 0;
    e.name = copyText(n.name);
    int rc = e.name == nullptr ? 5002 : 0;
    if (rc == 0 && n.nested) {
      // A failing child list frees itself and resets to empty, so the parent's free below finds
      // nothing more to release there.
      rc = toList(n.children, &e.value.list);
    } else if (rc == 0) {
      e.value.blob.data = nullptr;
      rc = zqxCAPIAssignBlob(&e.value.blob, reinterpret_cast<const unsigned char*>(n.bytes.data()),
                             static_cast<std::uint32_t>(n.bytes.size()));
    }
    if (rc != 0) {
      zqxCAPIFreeNameList(out);
      return rc;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Frees names and values depth-first, then resets the list to empty, so freeing it a second time
// does nothing.
void zqxCAPIFreeNameList(ZQXCAPINameList* list) {
  if (list == nullptr) return;
  for (std::uint32_t i = 0; list->entries != nullptr && i < list->count; ++i) {
    ZQXCAPINameEntry& e = list->entries[i];
    ZQXCAPI_Free(e.name);
    if (e.nested == 1) {
      zqxCAPIFreeNameList(&e.value.list);
    } else {
      ZQXCAPI_Free(e.value.blob.data);
    }
  }
  ZQXCAPI_Free(list->entries);
  list->entries = nullptr;
  list->count = 0;
}

// Finds `name` in kExtensions by exact match, decodes the certificate's first extension of that
// kind, and writes it to `out` as a ZQXCAPIBlob or ZQXCAPINameList according to the row's shape;
// the unnamed number is not read.
int ZQXCAPI_CertGetExtension(ZQXCAPIHandle* cert, const char* name, std::uint32_t, void* out, int* critical) {
  if (cert == nullptr || cert->object == nullptr || name == nullptr || out == nullptr) return 5005;
  if (cert->type != ZQXCAPI_TYPE_CERT) return 5006;
  const X509* x = certificateX509(static_cast<PCCERT_CONTEXT>(cert->object));
  // A certificate that gives no OpenSSL view returns 5005.
  if (x == nullptr) return 5005;
  const ExtensionRow* row = nullptr;
  for (const ExtensionRow& r : kExtensions) {
    if (std::strcmp(r.name, name) == 0) row = &r;
  }
  // An unknown name gives 5005, and a known extension that the certificate lacks gives 5050.
  if (row == nullptr) return 5005;
  const int at = X509_get_ext_by_NID(x, row->nid, -1);
  if (at < 0) return 5050;
  const X509_EXTENSION* ext = X509_get_ext(x, at);
  std::string blob;
  std::vector<Node> list;
  int rc = decodeExtension(ext, row->nid, blob, list);
  if (rc != 0) return rc;
  if (row->shape == Shape::List) {
    rc = toList(list, static_cast<ZQXCAPINameList*>(out));
  } else {
    rc = zqxCAPIAssignBlob(static_cast<ZQXCAPIBlob*>(out), reinterpret_cast<const unsigned char*>(blob.data()),
                           static_cast<std::uint32_t>(blob.size()));
  }
  // critical is written only on success, and only when the caller asks for it.
  if (rc == 0 && critical != nullptr) *critical = X509_EXTENSION_get_critical(ext) ? 1 : 0;
  return rc;
}

}  // extern "C"
