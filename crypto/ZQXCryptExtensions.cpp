/*
 * Reads a certificate's extensions for callers of the ZQXCrypt interface: each is decoded with
 * OpenSSL and turned into either a flat blob or a tree of named items. buildReading picks the
 * shape by extension NID and builds Node trees in ordinary memory. materialize then copies a
 * finished tree into ZQXCrypt_Malloc memory, and freeItems, zqxCryptFreeExtList and
 * zqxCryptFreeExtValue release it again. zqxCryptFreeExtValue tells blob readings from list
 * readings by the same NIDs for which buildReading answers with a value, so the two switches must
 * stay in step. ZQXCrypt_CertGetExtensionByType formats chosen items of these readings as text
 * through textOfReading. Other entry points read key usage bits, UTF8String extensions and subject
 * directory attributes straight from the DER.
 */
#include "crypto/ZQXCryptExtensions.h"

#include "crypto/ZQCryptLog.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kZqxSource = "ZQXCryptExtensions";
// Placeholder bytes for name forms and fields that are listed but not rendered.
constexpr char kUnsupported[] = "<UNSUPPORTED>";

// A reading is built as a tree of nodes first and copied into library
// memory only when complete, so a failure leaves nothing half-built.
struct Node {
  // kind chooses whether materialize copies this node's bytes or its children.
  int32_t kind = ZQX_EXT_ITEM_BYTES;
  std::string name;
  bool hasBytes = true;  // false: null bytes, length 0
  std::string bytes;
  std::vector<Node> children;
};

// Null data and empty data both give an empty byte string, and the node keeps hasBytes true.
Node bytesNode(std::string name, const void* data, size_t length) {
  Node n;
  n.name = std::move(name);
  if (data != nullptr && length != 0) n.bytes.assign(static_cast<const char*>(data), length);
  return n;
}
Node textNode(std::string name, const std::string& text) { return bytesNode(std::move(name), text.data(), text.size()); }
Node stringNode(std::string name, const ASN1_STRING* s) {
  return s != nullptr ? bytesNode(std::move(name), ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)))
                      : bytesNode(std::move(name), nullptr, 0);
}
Node listNode(std::string name, std::vector<Node> children) {
  Node n;
  n.kind = ZQX_EXT_ITEM_LIST;
  n.name = std::move(name);
  n.children = std::move(children);
  return n;
}

// Short name of an object, else its dotted identifier.
std::string objectName(const ASN1_OBJECT* obj) {
  // The program's own short-name table is asked first. An object without a NID, or without a name
  // there, falls back to its dotted form; a dotted form too long for 127 characters gives an empty
  // name.
  int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef) {
    const char* sn = zqxCryptObjShortName(nid);
    if (sn != nullptr) return sn;
  }
  char dotted[128];
  int n = OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
  return n > 0 && static_cast<size_t>(n) < sizeof dotted ? std::string(dotted) : std::string();
}

// Frees the name and value of each of the first count items, recursing into list items through
// zqxCryptFreeExtList, and then frees the array itself.
void freeItems(ZQXCryptExtItem* items, int count) {
  for (int i = 0; i < count; ++i) {
    ZQXCrypt_Free(items[i].name);
    if (items[i].kind == ZQX_EXT_ITEM_LIST)
      zqxCryptFreeExtList(&items[i].value.list);
    else
      ZQXCrypt_FreeBlob(&items[i].value.blob);
  }
  ZQXCrypt_Free(items);
}

int materialize(const std::vector<Node>& nodes, ZQXCryptExtList* out) {
  // The output is set empty before anything is allocated. An empty node list, or a failure,
  // therefore leaves a list that frees as nothing, and a child list that fails partway stays
  // releasable by its parent's freeItems.
  out->count = 0;
  out->items = nullptr;
  if (nodes.empty()) return ZQX_OK;
  auto* items = static_cast<ZQXCryptExtItem*>(ZQXCrypt_Malloc(nodes.size() * sizeof(ZQXCryptExtItem)));
  if (items == nullptr) return ZQX_E_NO_MEMORY;
  int built = 0;
  int rc = ZQX_OK;
  for (const Node& node : nodes) {
    ZQXCryptExtItem& item = items[built];
    item.kind = node.kind;
    item.name = zqxCryptStrDup(node.name.c_str());
    ++built;
    if (item.name == nullptr) {
      rc = ZQX_E_NO_MEMORY;
      break;
    }
    if (node.kind == ZQX_EXT_ITEM_LIST) {
      rc = materialize(node.children, &item.value.list);
    } else if (node.hasBytes) {
      // The blob starts empty, so zqxCryptAssignBlob allocates a fresh copy rather than writing
      // into whatever the allocated memory held.
      item.value.blob = {0, nullptr};
      rc = zqxCryptAssignBlob(&item.value.blob, node.bytes.data(), static_cast<int>(node.bytes.size()));
    }
    if (rc != ZQX_OK) break;
  }
  // A failure anywhere, nested lists included, releases the items this call built and returns the
  // first error code.
  if (rc != ZQX_OK) {
    freeItems(items, built);
    return rc;
  }
  out->count = built;
  out->items = items;
  return ZQX_OK;
}

std::vector<Node> generalNames(const GENERAL_NAMES* names) {
  std::vector<Node> nodes;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
    // One node per name, in stack order; a name type not matched below adds nothing.
    switch (gen->type) {
      case GEN_OTHERNAME: {
        const ASN1_TYPE* value = gen->d.otherName != nullptr ? gen->d.otherName->value : nullptr;
        int type = value != nullptr ? value->type : V_ASN1_NULL;
        // Only an other-name value held as a string type yields bytes, namely its raw content. A
        // NULL, BOOLEAN or OBJECT value, or a missing one, gives an empty node.
        bool isString = type != V_ASN1_NULL && type != V_ASN1_BOOLEAN && type != V_ASN1_OBJECT;
        nodes.push_back(stringNode("othername", isString ? value->value.asn1_string : nullptr));
        break;
      }
      case GEN_EMAIL: nodes.push_back(stringNode("Email", gen->d.rfc822Name)); break;
      case GEN_DNS: nodes.push_back(stringNode("DNS", gen->d.dNSName)); break;
      case GEN_X400: nodes.push_back(textNode("X400Name", kUnsupported)); break;
      case GEN_DIRNAME: {
        char line[256];
        // A directory name is rendered in OpenSSL's one-line form, cut to 255 characters; if
        // rendering fails the node is empty.
        if (X509_NAME_oneline(gen->d.directoryName, line, sizeof line) == nullptr) line[0] = '\0';
        nodes.push_back(textNode("DirName", line));
        break;
      }
      case GEN_EDIPARTY: nodes.push_back(textNode("EdiPartyName", kUnsupported)); break;
      case GEN_URI: nodes.push_back(stringNode("URI", gen->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = gen->d.iPAddress;
        if (ip != nullptr && ASN1_STRING_length(ip) == 4) {
          const unsigned char* b = ASN1_STRING_get0_data(ip);
          char text[16];
          snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
          nodes.push_back(textNode("IP Address", text));
        } else {
          nodes.push_back(stringNode("IP Address", ip));
        }
        break;
      }
      case GEN_RID: {
        char text[128];
        // With no_name 0 the identifier may come out as a known name rather than digits. Text that
        // would not fit gives an empty node.
        int n = OBJ_obj2txt(text, sizeof text, gen->d.registeredID, 0);
        nodes.push_back(textNode("Registered ID", n > 0 && static_cast<size_t>(n) < sizeof text ? text : ""));
        break;
      }
      default: break;
    }
  }
  return nodes;
}

std::vector<Node> policyQualifiers(const STACK_OF(POLICYQUALINFO) * qualifiers) {
  std::vector<Node> nodes;
  for (int i = 0; qualifiers != nullptr && i < sk_POLICYQUALINFO_num(qualifiers); ++i) {
    const POLICYQUALINFO* q = sk_POLICYQUALINFO_value(qualifiers, i);
    int nid = OBJ_obj2nid(q->pqualid);
    // A CPS qualifier gives its URI bytes. A user notice gives a nested list: an optional "Notice
    // Reference" list (the organization, then each notice number's raw INTEGER bytes) and an
    // optional "Notice Text". Any other qualifier gives a node named after its object, with
    // hasBytes false.
    if (nid == NID_id_qt_cps) {
      nodes.push_back(stringNode("CPS", q->d.cpsuri));
    } else if (nid == NID_id_qt_unotice) {
      std::vector<Node> notice;
      const USERNOTICE* un = q->d.usernotice;
      if (un != nullptr && un->noticeref != nullptr) {
        std::vector<Node> ref;
        if (un->noticeref->organization != nullptr) ref.push_back(stringNode("Organization", un->noticeref->organization));
        for (int j = 0; j < sk_ASN1_INTEGER_num(un->noticeref->noticenos); ++j)
          ref.push_back(stringNode("Number", sk_ASN1_INTEGER_value(un->noticeref->noticenos, j)));
        notice.push_back(listNode("Notice Reference", std::move(ref)));
      }
      if (un != nullptr && un->exptext != nullptr) notice.push_back(stringNode("Notice Text", un->exptext));
      nodes.push_back(listNode("UserNotice", std::move(notice)));
    } else {
      Node other = bytesNode(objectName(q->pqualid), nullptr, 0);
      other.hasBytes = false;
      nodes.push_back(std::move(other));
    }
  }
  return nodes;
}

// Four bytes of a 32-bit value in little-endian order.
std::string littleEndian(uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  return std::string(bytes, 4);
}

// Builds the reading of a decoded extension value. 0, 5001 or 5004.
int buildReading(int nid, void* decoded, bool& isValue, std::string& value, std::vector<Node>& nodes) {
  isValue = false;
  switch (nid) {
    case NID_netscape_cert_type:
    case NID_subject_key_identifier:
    case NID_key_usage:
    case NID_crl_number: {
      // These four are read as the raw content octets of the decoded string, e.g. the bit string
      // bytes of key usage, with no further decoding.
      const auto* s = static_cast<const ASN1_STRING*>(decoded);
      isValue = true;
      value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
      return ZQX_OK;
    }
    case NID_ext_key_usage: {
      const auto* eku = static_cast<const EXTENDED_KEY_USAGE*>(decoded);
      // Purposes outside the six known ones are ignored, so an extension naming only other
      // purposes still reads as four zero bytes.
      uint32_t bits = 0;
      for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        switch (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))) {
          case NID_server_auth: bits |= ZQX_EKU_SERVER_AUTH; break;
          case NID_client_auth: bits |= ZQX_EKU_CLIENT_AUTH; break;
          case NID_email_protect: bits |= ZQX_EKU_EMAIL_PROTECTION; break;
          case NID_code_sign: bits |= ZQX_EKU_CODE_SIGNING; break;
          case NID_ms_sgc: bits |= ZQX_EKU_MS_SGC; break;
          case NID_ns_sgc: bits |= ZQX_EKU_NS_SGC; break;
          default: break;
        }
      }
      isValue = true;
      value = littleEndian(bits);
      return ZQX_OK;
    }
    case NID_subject_alt_name:
    case NID_issuer_alt_name:
      nodes = generalNames(static_cast<const GENERAL_NAMES*>(decoded));
      return ZQX_OK;
    case NID_basic_constraints: {
      const auto* bc = static_cast<const BASIC_CONSTRAINTS*>(decoded);
      // CA is given as the four little-endian bytes of the decoded ca field. PATHLEN, when
      // present, is given as the raw content bytes of its INTEGER.
      nodes.push_back(textNode("CA", littleEndian(static_cast<uint32_t>(bc->ca))));
      if (bc->pathlen != nullptr) nodes.push_back(stringNode("PATHLEN", bc->pathlen));
      return ZQX_OK;
    }
    case NID_certificate_policies: {
      const auto* policies = static_cast<const CERTIFICATEPOLICIES*>(decoded);
      // An empty policy list is refused rather than read as empty. The same holds below for
      // distribution points and info access, and for a key identifier with none of its three
      // fields.
      if (sk_POLICYINFO_num(policies) <= 0) return ZQX_E_OPENSSL;
      for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
        const POLICYINFO* p = sk_POLICYINFO_value(policies, i);
        // Each policy becomes a list named after its policy identifier, holding the readings of
        // its qualifiers.
        nodes.push_back(listNode(objectName(p->policyid), policyQualifiers(p->qualifiers)));
      }
      return ZQX_OK;
    }
    case NID_authority_key_identifier: {
      const auto* akid = static_cast<const AUTHORITY_KEYID*>(decoded);
      if (akid->keyid == nullptr && akid->issuer == nullptr && akid->serial == nullptr) return ZQX_E_OPENSSL;
      if (akid->keyid != nullptr) nodes.push_back(stringNode("keyid", akid->keyid));
      if (akid->issuer != nullptr) nodes.push_back(listNode("issuer", generalNames(akid->issuer)));
      if (akid->serial != nullptr) nodes.push_back(stringNode("serial", akid->serial));
      return ZQX_OK;
    }
    case NID_crl_distribution_points: {
      const auto* points = static_cast<const CRL_DIST_POINTS*>(decoded);
      if (sk_DIST_POINT_num(points) <= 0) return ZQX_E_OPENSSL;
      // The nodes of every point go into one flat list, in the order full name, reasons, CRL
      // issuer, relative name, so nesting does not tell the points apart.
      for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
        if (dp->distpoint != nullptr && dp->distpoint->type == 0)
          nodes.push_back(listNode("fullname", generalNames(dp->distpoint->name.fullname)));
        if (dp->reasons != nullptr) nodes.push_back(textNode("reasons", kUnsupported));
        if (dp->CRLissuer != nullptr) nodes.push_back(listNode("CRLIssuer", generalNames(dp->CRLissuer)));
        if (dp->distpoint != nullptr && dp->distpoint->type == 1) nodes.push_back(textNode("RelativeName", kUnsupported));
      }
      return ZQX_OK;
    }
    case NID_info_access: {
      const auto* aia = static_cast<const AUTHORITY_INFO_ACCESS*>(decoded);
      if (sk_ACCESS_DESCRIPTION_num(aia) <= 0) return ZQX_E_OPENSSL;
      for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        // A one-name stack lets generalNames read the location. Each access method becomes a list
        // named after it, holding that single name.
        GENERAL_NAMES* one = sk_GENERAL_NAME_new_null();
        if (one == nullptr) return ZQX_E_NO_MEMORY;
        sk_GENERAL_NAME_push(one, ad->location);
        nodes.push_back(listNode(objectName(ad->method), generalNames(one)));
        sk_GENERAL_NAME_free(one);  // the name itself stays with the description
      }
      return ZQX_OK;
    }
    default:
      // An extension of any other NID has no reading here.
      return ZQX_E_UNAVAILABLE;
  }
}

// Object of an extension or attribute name (short or long name, alias, or
// dotted identifier); null when unknown. The caller frees it.
ASN1_OBJECT* resolveName(const char* name) {
  if (name == nullptr) return nullptr;
  // The program's own name table is tried first, and the object found is duplicated so the caller
  // can free every result the same way. Text that table does not know goes to OBJ_txt2obj, first
  // allowing names, then numeric form only.
  int nid = zqxCryptObjTextToNid(name);
  if (nid != NID_undef) return OBJ_dup(OBJ_nid2obj(nid));
  ASN1_OBJECT* obj = OBJ_txt2obj(name, 0);
  if (obj == nullptr) obj = OBJ_txt2obj(name, 1);
  return obj;
}

// The text of a kind-0 item.
std::string itemText(const ZQXCryptExtItem& item) {
  // List items and items without bytes read as empty text.
  if (item.kind != ZQX_EXT_ITEM_BYTES || item.value.blob.bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(item.value.blob.bytes), static_cast<size_t>(item.value.blob.length));
}

// Sixteen hexadecimal digits of the first eight bytes; false when shorter.
bool keyIdText(const ZQXCryptBlob& id, std::string& text) {
  // Shorter ids fail. Longer ones, such as a 20-byte SHA-1 key id, show only their first eight
  // bytes, in upper case.
  if (id.bytes == nullptr || id.length < 8) return false;
  char hex[17];
  snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X%02X%02X", id.bytes[0], id.bytes[1], id.bytes[2],
           id.bytes[3], id.bytes[4], id.bytes[5], id.bytes[6], id.bytes[7]);
  text = hex;
  return true;
}

int textOfReading(int type, const ZQXCryptExtValue& v, std::string& text) {
  const ZQXCryptExtList& list = v.list;
  // The first item inside the first item, when the first item is a non-empty list: for a
  // distribution-point reading, the first name of the first full name; for info access, the first
  // location.
  auto firstNested = [](const ZQXCryptExtList& l) -> const ZQXCryptExtItem* {
    if (l.count < 1 || l.items[0].kind != ZQX_EXT_ITEM_LIST || l.items[0].value.list.count < 1) return nullptr;
    return &l.items[0].value.list.items[0];
  };
  switch (type) {
    case ZQX_EXT_TEXT_CRL_DP:
    case ZQX_EXT_TEXT_AIA: {
      const ZQXCryptExtItem* gen = firstNested(list);
      if (gen == nullptr || gen->kind != ZQX_EXT_ITEM_BYTES) return ZQX_E_BAD_ENCODING;
      text = itemText(*gen);
      return ZQX_OK;
    }
    case ZQX_EXT_TEXT_POLICIES: {
      // Only the first policy is read. Its text has three lines: the policy name, the bytes of the
      // second qualifier, and the first child of the first qualifier when that qualifier is a
      // list.
      if (list.count < 1 || list.items[0].kind != ZQX_EXT_ITEM_LIST) return ZQX_E_BAD_ENCODING;
      const ZQXCryptExtItem& policy = list.items[0];
      const ZQXCryptExtList& qualifiers = policy.value.list;
      // Parts a policy does not carry are left empty.
      std::string cps;
      std::string notice;
      if (qualifiers.count >= 2) cps = itemText(qualifiers.items[1]);
      if (qualifiers.count >= 1 && qualifiers.items[0].kind == ZQX_EXT_ITEM_LIST &&
          qualifiers.items[0].value.list.count >= 1)
        notice = itemText(qualifiers.items[0].value.list.items[0]);
      text = std::string(policy.name) + "\n" + cps + "\n" + notice + "\n";
      return ZQX_OK;
    }
    case ZQX_EXT_TEXT_AKID:
      // The first item must be the keyid bytes, so a reading that starts with issuer or serial
      // fails.
      if (list.count < 1 || strcmp(list.items[0].name, "keyid") != 0 ||
          !keyIdText(list.items[0].value.blob, text))
        return ZQX_E_BAD_ENCODING;
      return ZQX_OK;
    case ZQX_EXT_TEXT_SKID:
      return keyIdText(v.blob, text) ? ZQX_OK : ZQX_E_BAD_ENCODING;
    case ZQX_EXT_TEXT_BASIC_CONSTRAINTS: {
      if (list.count < 1 || list.items[0].kind != ZQX_EXT_ITEM_BYTES || list.items[0].value.blob.length != 4)
        return ZQX_E_BAD_ENCODING;
      const unsigned char* ca = list.items[0].value.blob.bytes;
      char caText[40];
      // The four CA bytes, written as unpadded hex, are compared with "0000", so any non-zero byte
      // makes the flag "1". E.g. FF 00 00 00 gives "ff000".
      snprintf(caText, sizeof caText, "%x%x%x%x", ca[0], ca[1], ca[2], ca[3]);
      const char* flag = strcmp(caText, "0000") != 0 ? "1" : "0";
      // Without PATHLEN the second line is "0".
      if (list.count < 2) {
        text = std::string(flag) + "\n0\n";
        return ZQX_OK;
      }
      const ZQXCryptBlob& pathlen = list.items[1].value.blob;
      std::string digits;
      // An INTEGER of more than four content bytes leaves the line empty. E.g. a path length of
      // 10, byte 0A, gives "A", and bytes 01 02 give "102".
      if (pathlen.length == 0) {
        digits = "0";
      } else if (pathlen.length <= 4) {
        // Hexadecimal: the first byte without leading zeros, the others with two digits.
        for (int i = 0; i < pathlen.length; ++i) {
          char b[4];
          snprintf(b, sizeof b, i == 0 ? "%X" : "%02X", pathlen.bytes[i]);
          digits += b;
        }
      }
      text = std::string(flag) + "\n" + digits + "\n";
      return ZQX_OK;
    }
    case ZQX_EXT_TEXT_SAN_ALL:
      if (list.count < 1) return ZQX_E_BAD_ENCODING;
      for (int i = 0; i < list.count; ++i) {
        if (i != 0) text += ",";
        text += std::string(list.items[i].name) + "=" + itemText(list.items[i]);
      }
      return ZQX_OK;
    case ZQX_EXT_TEXT_SAN_REST:
      // Values only, from the second name on; fewer than two names fail.
      if (list.count < 2) return ZQX_E_BAD_ENCODING;
      for (int i = 1; i < list.count; ++i) {
        if (i != 1) text += ",";
        text += itemText(list.items[i]);
      }
      return ZQX_OK;
    default:
      return ZQX_E_INVALID_ARG;
  }
}

// The extension each text type reads, named in a form resolveName accepts. The caller reads key
// usage and merchant ID by other means.
const char* extensionNameOfType(int type) {
  switch (type) {
    case ZQX_EXT_TEXT_CRL_DP: return "crlDistributionPoints";
    case ZQX_EXT_TEXT_POLICIES: return "certificatePolicies";
    case ZQX_EXT_TEXT_AIA: return "authorityInfoAccess";
    case ZQX_EXT_TEXT_AKID: return "authorityKeyIdentifier";
    case ZQX_EXT_TEXT_SKID: return "subjectKeyIdentifier";
    case ZQX_EXT_TEXT_BASIC_CONSTRAINTS: return "basicConstraints";
    case ZQX_EXT_TEXT_SAN_ALL:
    case ZQX_EXT_TEXT_SAN_REST: return "subjectAltName";
    default: return nullptr;
  }
}

int nidOfExtension(X509_EXTENSION* ext) { return OBJ_obj2nid(X509_EXTENSION_get_object(ext)); }

// Reads the SEQUENCE OF Attribute of a subject-directory extension value.
STACK_OF(X509_ATTRIBUTE) * unpackAttributes(X509_EXTENSION* ext) {
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  const unsigned char* p = ASN1_STRING_get0_data(data);
  long total = ASN1_STRING_length(data);
  if (p == nullptr || total <= 0) return nullptr;
  long length = 0;
  int tag = 0;
  int cls = 0;
  // The value must open with one definite-length universal SEQUENCE. An error result carries 0x80,
  // and an indefinite length would add 1 to V_ASN1_CONSTRUCTED, so both fail the test.
  int ret = ASN1_get_object(&p, &length, &tag, &cls, total);
  if ((ret & 0x80) != 0 || ret != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL)
    return nullptr;
  // Attributes are read up to the end that the SEQUENCE header gives; bytes after it in the
  // extension are not looked at.
  const unsigned char* end = p + length;
  STACK_OF(X509_ATTRIBUTE)* attrs = sk_X509_ATTRIBUTE_new_null();
  if (attrs == nullptr) return nullptr;
  while (p < end) {
    X509_ATTRIBUTE* attr = d2i_X509_ATTRIBUTE(nullptr, &p, end - p);
    // An attribute that fails to parse or to be pushed discards the whole stack, so no partial
    // list is returned.
    if (attr == nullptr || sk_X509_ATTRIBUTE_push(attrs, attr) == 0) {
      X509_ATTRIBUTE_free(attr);
      sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free);
      return nullptr;
    }
  }
  return attrs;
}

}  // namespace

char* zqxCryptStrDup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text);
  auto* copy = static_cast<char*>(ZQXCrypt_Malloc(n + 1));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

int zqxCryptAssignBlob(ZQXCryptBlob* blob, const void* bytes, int length) {
  // An empty blob (null bytes) receives a new buffer of length plus one byte, which the caller
  // then owns. A given buffer must already hold length bytes; otherwise it is left as it is and
  // ZQX_E_BUFFER_TOO_SMALL is returned. Null bytes with length 0 are accepted.
  if (blob == nullptr || length < 0 || (bytes == nullptr && length > 0)) return ZQX_E_INVALID_ARG;
  if (blob->bytes == nullptr) {
    auto* copy = static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr) return ZQX_E_NO_MEMORY;
    if (length > 0) memcpy(copy, bytes, static_cast<size_t>(length));
    blob->bytes = copy;
    blob->length = length;
    return ZQX_OK;
  }
  if (blob->length < length) return ZQX_E_BUFFER_TOO_SMALL;
  if (length > 0) memcpy(blob->bytes, bytes, static_cast<size_t>(length));
  blob->length = length;
  return ZQX_OK;
}

void zqxCryptFreeExtList(ZQXCryptExtList* list) {
  if (list == nullptr) return;
  // Resetting to empty makes a second free of the same list do nothing.
  if (list->items != nullptr) freeItems(list->items, list->count);
  list->items = nullptr;
  list->count = 0;
}

void zqxCryptFreeExtValue(int nid, ZQXCryptExtValue* value) {
  if (value == nullptr) return;
  // Must list exactly the NIDs for which buildReading answers with a value; every other reading is
  // a list.
  switch (nid) {
    case NID_netscape_cert_type:
    case NID_subject_key_identifier:
    case NID_key_usage:
    case NID_crl_number:
    case NID_ext_key_usage:
      ZQXCrypt_FreeBlob(&value->blob);
      break;
    default:
      zqxCryptFreeExtList(&value->list);
      break;
  }
}

int zqxCryptGeneralNamesToList(const GENERAL_NAMES* names, ZQXCryptExtList* out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  return materialize(generalNames(names), out);
}

int zqxCryptPolicyQualifiersToList(const STACK_OF(POLICYQUALINFO) * qualifiers, ZQXCryptExtList* out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  return materialize(policyQualifiers(qualifiers), out);
}

int zqxCryptExtensionToList(X509_EXTENSION* ext, ZQXCryptExtValue* out, int* critical) {
  if (ext == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  // An extension that OpenSSL has no method for cannot be decoded, and fails before critical is
  // written.
  const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
  if (method == nullptr) return ZQX_E_OPENSSL;
  void* decoded = X509V3_EXT_d2i(ext);
  if (decoded == nullptr) return ZQX_E_BAD_ENCODING;
  // critical is written before the reading is built, so it is set even when the reading then
  // fails.
  if (critical != nullptr) *critical = X509_EXTENSION_get_critical(ext);
  bool isValue = false;
  std::string value;
  std::vector<Node> nodes;
  int rc = buildReading(method->ext_nid, decoded, isValue, value, nodes);
  // The decoded structure is released through its method, by its item template when it has one,
  // before rc is looked at, so it is freed on every path.
  if (method->it != nullptr)
    ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(method->it));
  else
    method->ext_free(decoded);
  if (rc != ZQX_OK) return rc;
  if (isValue) {
    out->blob = {0, nullptr};
    return zqxCryptAssignBlob(&out->blob, value.data(), static_cast<int>(value.size()));
  }
  return materialize(nodes, &out->list);
}

int ZQXCrypt_CertGetExtension(ZQXCryptHandle* hCert, const char* name, uint32_t, ZQXCryptExtValue* out,
                              int* critical) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  ASN1_OBJECT* obj = resolveName(name);
  if (obj == nullptr) return ZQX_E_INVALID_ARG;
  auto* cert = static_cast<X509*>(hCert->object);
  int rc = ZQX_E_NOT_FOUND;
  int haveNid = NID_undef;  // type of the reading held in *out
  // Every occurrence of the extension is read in turn. Each successful reading replaces the one
  // before, and an OpenSSL error stops the walk.
  for (int i = X509_get_ext_by_OBJ(cert, obj, -1); i >= 0; i = X509_get_ext_by_OBJ(cert, obj, i)) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    ZQXCryptExtValue reading{};
    rc = zqxCryptExtensionToList(ext, &reading, critical);
    if (rc == ZQX_OK) {
      // A repeated extension replaces the earlier reading.
      if (haveNid != NID_undef) zqxCryptFreeExtValue(haveNid, out);
      *out = reading;
      // The NID comes from the extension itself, so the later free picks the right shape even when
      // the name was given as text.
      haveNid = nidOfExtension(ext);
    }
    if (rc == ZQX_E_OPENSSL) break;
  }
  ASN1_OBJECT_free(obj);
  // A failed last reading answers; nothing is handed out with it.
  if (rc != ZQX_OK && haveNid != NID_undef) zqxCryptFreeExtValue(haveNid, out);
  return rc;
}

int ZQXCrypt_CertGetKeyUsage(ZQXCryptHandle* hCert, int* out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  return zqxCryptGetKeyUsageBits(static_cast<X509*>(hCert->object), out);
}

int zqxCryptGetKeyUsageBits(X509* cert, int* out) {
  if (cert == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  *out = 0;
  // KeyUsage bytes keep their DER bit order: the first byte fills bits 0 to 7 of the result and
  // the second bits 8 to 15. E.g. digitalSignature with keyEncipherment is byte A0, giving 160,
  // and decipherOnly gives 0x8000.
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr));
  // A missing or undecodable extension gives ZQX_E_NOT_FOUND with *out left at 0.
  if (usage == nullptr) return ZQX_E_NOT_FOUND;
  int length = ASN1_STRING_length(usage);
  const unsigned char* bytes = ASN1_STRING_get0_data(usage);
  int bits = 0;
  if (length > 0) bits = bytes[0];
  if (length > 1) bits |= bytes[1] << 8;
  ASN1_BIT_STRING_free(usage);
  *out = bits;
  return ZQX_OK;
}

int ZQXCrypt_CertGetUnknownExtension(ZQXCryptHandle* hCert, const char* name, uint32_t, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  ASN1_OBJECT* obj = resolveName(name);
  if (obj == nullptr) return ZQX_E_INVALID_ARG;
  auto* cert = static_cast<X509*>(hCert->object);
  int rc = ZQX_E_NOT_FOUND;
  for (int i = X509_get_ext_by_OBJ(cert, obj, -1); i >= 0; i = X509_get_ext_by_OBJ(cert, obj, i)) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, i));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    // The value is read as a DER UTF8String. An occurrence encoded any other way is skipped, and
    // the first one that decodes answers.
    ASN1_UTF8STRING* text = d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(data));
    if (text == nullptr) continue;
    rc = zqxCryptBlobPut(out, ASN1_STRING_get0_data(text), ASN1_STRING_length(text), true);
    ASN1_UTF8STRING_free(text);
    break;
  }
  // Errors queued by failed decodes are cleared, so they are not left in OpenSSL's error queue.
  ERR_clear_error();
  ASN1_OBJECT_free(obj);
  return rc;
}

int zqxCryptGetDirectoryAttribute(X509_EXTENSION* ext, const char* attribute, ZQXCryptBlob* out) {
  if (ext == nullptr || out == nullptr) return ZQX_E_INVALID_ARG;
  ASN1_OBJECT* obj = resolveName(attribute);
  // An unknown attribute name and an extension that does not parse both give ZQX_E_OPENSSL.
  STACK_OF(X509_ATTRIBUTE)* attrs = obj != nullptr ? unpackAttributes(ext) : nullptr;
  if (attrs == nullptr) {
    ASN1_OBJECT_free(obj);
    return ZQX_E_OPENSSL;
  }
  int rc = ZQX_E_NOT_FOUND;
  // Only the first attribute of that type, and its first value, is read. An object identifier
  // gives its dotted text in the zero-filled field, a UTF8 or printable string gives its bytes,
  // and any other type gives the extension's whole raw value.
  int index = X509at_get_attr_by_OBJ(attrs, obj, -1);
  if (index >= 0) {
    X509_ATTRIBUTE* attr = X509at_get_attr(attrs, index);
    ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(attr, 0);
    int type = first != nullptr ? first->type : -1;
    if (type == V_ASN1_OBJECT) {
      char field[128] = {0};
      OBJ_obj2txt(field, sizeof field, first->value.object, 1);
      rc = zqxCryptAssignBlob(out, field, sizeof field);
    } else if (type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING) {
      const ASN1_STRING* s = first->value.asn1_string;
      rc = zqxCryptAssignBlob(out, ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    } else {
      const ASN1_OCTET_STRING* whole = X509_EXTENSION_get_data(ext);
      rc = zqxCryptAssignBlob(out, ASN1_STRING_get0_data(whole), ASN1_STRING_length(whole));
    }
  }
  sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free);
  ASN1_OBJECT_free(obj);
  return rc;
}

int ZQXCrypt_CertGetSubjectDirectoryAttrs(ZQXCryptHandle* hCert, const char* attribute, uint32_t,
                                          ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  auto* cert = static_cast<X509*>(hCert->object);
  // A certificate with no extensions at all is reported as not found before the attribute name is
  // resolved.
  if (X509_get_ext_count(cert) <= 0) return ZQX_E_NOT_FOUND;
  int rc = ZQX_E_NOT_FOUND;
  for (int i = X509_get_ext_by_NID(cert, NID_subject_directory_attributes, -1); i >= 0;
       i = X509_get_ext_by_NID(cert, NID_subject_directory_attributes, i)) {
    rc = zqxCryptGetDirectoryAttribute(X509_get_ext(cert, i), attribute, out);
    // The first match answers; a later one would only replace it.
    if (rc == ZQX_OK || rc == ZQX_E_OPENSSL) break;
  }
  return rc;
}

int zqxCryptExtensionRawValue(X509_EXTENSION* ext, ZQXCryptBlob* out, int* critical) {
  if (ext == nullptr) return ZQX_E_OPENSSL;
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  if (critical != nullptr) *critical = X509_EXTENSION_get_critical(ext);
  int nid = nidOfExtension(ext);
  // These two OCSP extensions are refused; any other, known or not, gives its DER value bytes.
  if (nid == NID_id_pkix_OCSP_CrlID || nid == NID_id_pkix_OCSP_acceptableResponses) return ZQX_E_OPENSSL;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  return zqxCryptAssignBlob(out, ASN1_STRING_get0_data(data), ASN1_STRING_length(data));
}

int ZQXCrypt_CertGetExtensionByType(ZQXCryptHandle* hCert, int type, char** out) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  std::string text;
  // Key usage text is the decimal form of the bits from zqxCryptGetKeyUsageBits, e.g. "160".
  if (type == ZQX_EXT_TEXT_KEY_USAGE) {
    int bits = 0;
    int rc = ZQXCrypt_CertGetKeyUsage(hCert, &bits);
    if (rc != ZQX_OK) return rc;
    text = std::to_string(bits);
  } else if (type == ZQX_EXT_TEXT_MERCHANT_ID) {
    ZQXCryptBlob blob{0, nullptr};
    // The merchant ID is the UTF8String value of the extension of that name.
    int rc = ZQXCrypt_CertGetUnknownExtension(hCert, "appleMerchantID", 0, &blob);
    if (rc != ZQX_OK) return rc;
    text.assign(reinterpret_cast<const char*>(blob.bytes), static_cast<size_t>(blob.length));
    ZQXCrypt_FreeBlob(&blob);
  } else {
    const char* name = extensionNameOfType(type);
    if (name == nullptr) return ZQX_E_INVALID_ARG;
    ZQXCryptExtValue reading{};
    int rc = ZQXCrypt_CertGetExtension(hCert, name, 0, &reading, nullptr);
    if (rc != ZQX_OK) return rc;
    rc = textOfReading(type, reading, text);
    // The NID for the free comes from the same name the reading was made with, so the blob or list
    // shape matches.
    zqxCryptFreeExtValue(zqxCryptObjTextToNid(name), &reading);
    if (rc != ZQX_OK) return rc;
  }
  // The text is handed out in ZQXCrypt_Malloc memory, which the caller owns.
  char* copy = zqxCryptStrDup(text.c_str());
  if (copy == nullptr) return ZQX_E_NO_MEMORY;
  *out = copy;
  return ZQX_OK;
}
