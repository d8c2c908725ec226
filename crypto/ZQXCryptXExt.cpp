// Extension builders over an extension list: typed values (key usage,
// names, key identifiers, purposes, ...), raw values by identifier and the
// extendedKeyUsage purpose appender. Setting an extension replaces the first
// one with the same identifier.
#include <openssl/objects.h>

#include <cstring>
#include <memory>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptX.h"
#include "crypto/openssl_modify_names.h"

namespace {

constexpr const char* kZqxSource = "ZQXCryptX";

struct Purpose {
  std::uint32_t bit;
  const char* oid;
};
// In the order the identifiers are appended.
constexpr Purpose kPurposes[] = {
    {ZQX_PURPOSE_SERVER_AUTH, "1.3.6.1.5.5.7.3.1"},
    {ZQX_PURPOSE_CLIENT_AUTH, "1.3.6.1.5.5.7.3.2"},
    {ZQX_PURPOSE_EMAIL_PROTECTION, "1.3.6.1.5.5.7.3.4"},
    {ZQX_PURPOSE_CODE_SIGNING, "1.3.6.1.5.5.7.3.3"},
    {ZQX_PURPOSE_TIME_STAMPING, "1.3.6.1.5.5.7.3.8"},
    {ZQX_PURPOSE_MS_CODE_IND, "1.3.6.1.4.1.311.2.1.21"},
    {ZQX_PURPOSE_MS_CODE_COM, "1.3.6.1.4.1.311.2.1.22"},
    {ZQX_PURPOSE_MS_CTL_SIGN, "1.3.6.1.4.1.311.10.3.1"},
    {ZQX_PURPOSE_MS_SGC, "1.3.6.1.4.1.311.10.3.3"},
    {ZQX_PURPOSE_MS_EFS, "1.3.6.1.4.1.311.10.3.4"},
    {ZQX_PURPOSE_NS_SGC, "2.16.840.1.113730.4.1"},
    {ZQX_PURPOSE_DELTA_CRL, "2.5.29.27"},
    {ZQX_PURPOSE_CRL_REASON, "2.5.29.21"},
    {ZQX_PURPOSE_INVALIDITY_DATE, "2.5.29.24"},
    {ZQX_PURPOSE_SXNET_ID, "1.3.101.1.4.1"},
    {ZQX_PURPOSE_MS_SMARTCARD_LOGIN, "1.3.6.1.4.1.311.20.2.2"},
};

// Where the desktop version shows a message box, the library logs the text.
int reportFailure(const char* text) {
  ZQX_LOG("%s", text);
  return ZQX_E_OPENSSL;
}

ASN1_OBJECT* objectOf(const char* text) {
  if (text == nullptr) return nullptr;
  ASN1_OBJECT* obj = OBJ_txt2obj(text, 0);
  return obj != nullptr ? obj : OBJ_txt2obj(text, 1);
}

void removeFirst(STACK_OF(X509_EXTENSION) * list, const ASN1_OBJECT* obj) {
  int at = X509v3_get_ext_by_OBJ(list, obj, -1);
  if (at >= 0) X509_EXTENSION_free(X509v3_delete_ext(list, at));
}

// An internal value of the method's type and how to release it.
struct Value {
  const X509V3_EXT_METHOD* method = nullptr;
  void* value = nullptr;
  ~Value() {
    if (value == nullptr) return;
    if (method->it != nullptr)
      ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
    else if (method->ext_free != nullptr)
      method->ext_free(value);
  }
};

const ZQXCryptBlob* blobOf(const void* value) { return static_cast<const ZQXCryptBlob*>(value); }
bool blobUsable(const ZQXCryptBlob* b) { return b != nullptr && b->length >= 0 && (b->bytes != nullptr || b->length == 0); }

int bitString(const void* in, void** out) {
  const ZQXCryptBlob* b = blobOf(in);
  if (!blobUsable(b)) return ZQX_E_INVALID_ARG;
  int length = b->length;
  while (length > 0 && b->bytes[length - 1] == 0) --length;
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, b->bytes, length) != 1) {
    ASN1_BIT_STRING_free(bits);
    return ZQX_E_NO_MEMORY;
  }
  *out = bits;
  return ZQX_OK;
}

int octetString(const void* in, void** out) {
  const ZQXCryptBlob* b = blobOf(in);
  if (!blobUsable(b)) return ZQX_E_INVALID_ARG;
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (s == nullptr || ASN1_OCTET_STRING_set(s, b->bytes, b->length) != 1) {
    ASN1_OCTET_STRING_free(s);
    return ZQX_E_NO_MEMORY;
  }
  *out = s;
  return ZQX_OK;
}

int integer(const void* in, void** out) {
  const ZQXCryptBlob* b = blobOf(in);
  if (!blobUsable(b) || b->length == 0) return ZQX_E_INVALID_ARG;
  ASN1_INTEGER* n = ASN1_INTEGER_new();
  if (n == nullptr || zqxCryptSetInteger(n, b->bytes, b->length, 1) != ZQX_OK) {
    ASN1_INTEGER_free(n);
    return ZQX_E_NO_MEMORY;
  }
  *out = n;
  return ZQX_OK;
}

int generalNames(const void* in, void** out) {
  GENERAL_NAMES* names = zqx_str_to_GENERAL_NAMES(static_cast<const char*>(in));
  if (in == nullptr || names == nullptr) {
    GENERAL_NAMES_free(names);
    return ZQX_E_BAD_ENCODING;
  }
  *out = names;
  return ZQX_OK;
}

int basicConstraints(const X509V3_EXT_METHOD* method, const void* in, void** out) {
  if (in == nullptr || method->v2i == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(CONF_VALUE)* list = X509V3_parse_list(static_cast<const char*>(in));
  if (list == nullptr) return -1;
  void* value = method->v2i(method, nullptr, list);
  sk_CONF_VALUE_pop_free(list, X509V3_conf_free);
  if (value == nullptr) return ZQX_E_OPENSSL;
  *out = value;
  return ZQX_OK;
}

int authorityKeyId(const void* in, void** out) {
  const auto* id = static_cast<const ZQXCryptAuthorityKeyId*>(in);
  if (id == nullptr) return ZQX_E_INVALID_ARG;
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  if (akid == nullptr) return ZQX_E_NO_MEMORY;
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> guard(akid, AUTHORITY_KEYID_free);
  if (id->keyId != nullptr) {
    void* keyId = nullptr;
    if (int rc = octetString(id->keyId, &keyId); rc != ZQX_OK) return rc;
    akid->keyid = static_cast<ASN1_OCTET_STRING*>(keyId);
  }
  if (id->issuer != nullptr) {
    void* names = nullptr;
    if (int rc = generalNames(id->issuer, &names); rc != ZQX_OK) return rc;
    akid->issuer = static_cast<GENERAL_NAMES*>(names);
  }
  if (id->serial != nullptr) {
    unsigned char bytes[1024];
    int n = zqxCryptHexToBytes(id->serial, static_cast<int>(std::strlen(id->serial)), bytes, sizeof bytes);
    if (n == -1) return ZQX_E_BUFFER_TOO_SMALL;
    if (n < 1) return ZQX_E_BAD_ENCODING;
    akid->serial = ASN1_INTEGER_new();
    if (akid->serial == nullptr || zqxCryptSetInteger(akid->serial, bytes, n, 1) != ZQX_OK) return ZQX_E_NO_MEMORY;
  }
  *out = guard.release();
  return ZQX_OK;
}

int distributionPoints(const void* in, void** out) {
  void* names = nullptr;
  if (int rc = generalNames(in, &names); rc != ZQX_OK) return rc;
  CRL_DIST_POINTS* points = CRL_DIST_POINTS_new();
  DIST_POINT* point = DIST_POINT_new();
  DIST_POINT_NAME* name = DIST_POINT_NAME_new();
  if (points == nullptr || point == nullptr || name == nullptr) {
    GENERAL_NAMES_free(static_cast<GENERAL_NAMES*>(names));
    CRL_DIST_POINTS_free(points);
    DIST_POINT_free(point);
    DIST_POINT_NAME_free(name);
    return ZQX_E_NO_MEMORY;
  }
  name->type = 0;
  name->name.fullname = static_cast<GENERAL_NAMES*>(names);
  point->distpoint = name;
  if (sk_DIST_POINT_push(points, point) == 0) {
    DIST_POINT_free(point);
    CRL_DIST_POINTS_free(points);
    return ZQX_E_NO_MEMORY;
  }
  *out = points;
  return ZQX_OK;
}

int purposes(const void* in, void** out) {
  const ZQXCryptBlob* b = blobOf(in);
  if (!blobUsable(b)) return ZQX_E_INVALID_ARG;
  std::uint32_t bits = 0;
  for (int i = 0; i < b->length && i < 4; ++i) bits |= static_cast<std::uint32_t>(b->bytes[i]) << (8 * i);
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  if (eku == nullptr) return ZQX_E_NO_MEMORY;
  for (const Purpose& p : kPurposes) {
    if ((bits & p.bit) == 0) continue;
    ASN1_OBJECT* obj = OBJ_txt2obj(p.oid, 1);
    if (obj == nullptr || sk_ASN1_OBJECT_push(eku, obj) == 0) {
      ASN1_OBJECT_free(obj);
      sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
      return ZQX_E_NO_MEMORY;
    }
  }
  *out = eku;
  return ZQX_OK;
}

int makeValue(int nid, const X509V3_EXT_METHOD* method, const void* in, void** out) {
  switch (nid) {
    case NID_netscape_cert_type:
    case NID_key_usage:
      return bitString(in, out);
    case NID_subject_key_identifier:
      return octetString(in, out);
    case NID_crl_number:
      return integer(in, out);
    case NID_subject_alt_name:
    case NID_issuer_alt_name:
      return generalNames(in, out);
    case NID_basic_constraints:
      return basicConstraints(method, in, out);
    case NID_authority_key_identifier:
      return authorityKeyId(in, out);
    case NID_crl_distribution_points:
      return distributionPoints(in, out);
    case NID_ext_key_usage:
      return purposes(in, out);
    default:
      return ZQX_E_UNAVAILABLE;
  }
}

// DER of an internal value through the method's encoder; length or <= 0.
int encodeValue(const X509V3_EXT_METHOD* method, void* value, unsigned char** der) {
  if (method->it != nullptr) return ASN1_item_i2d(static_cast<ASN1_VALUE*>(value), der, ASN1_ITEM_ptr(method->it));
  if (method->i2d == nullptr) return -1;
  int size = method->i2d(value, nullptr);
  if (size <= 0) return size;
  *der = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size)));
  if (*der == nullptr) return -1;
  unsigned char* p = *der;
  return method->i2d(value, &p);
}

// Appends the DER value as a new extension; 0 or 5001.
int appendDer(STACK_OF(X509_EXTENSION) * list, ASN1_OBJECT* obj, const unsigned char* der, int length,
              int critical) {
  X509_EXTENSION* ext = zqxCryptExtensionFromDER(obj, der, length, critical);
  if (ext == nullptr) return ZQX_E_OPENSSL;
  if (sk_X509_EXTENSION_push(list, ext) == 0) {
    X509_EXTENSION_free(ext);
    return ZQX_E_OPENSSL;
  }
  return ZQX_OK;
}

using ObjectPtr = std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)>;

// The new extension with the octets, appended to the list; 0 or 5001 (logged).
int appendOctets(STACK_OF(X509_EXTENSION) * list, int nid, OctetPtr octets, int critical) {
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, critical, octets.get());
  if (ext == nullptr) return reportFailure("X509_EXTENSION_create_by_NID == NULL");
  if (sk_X509_EXTENSION_push(list, ext) == 0) {
    X509_EXTENSION_free(ext);
    return ZQX_E_OPENSSL;
  }
  return ZQX_OK;
}

// OBJ_create refuses an identifier that is already known; the known NID
// serves then.
int registerOid(const char* oid, const char* shortName, const char* longName) {
  int nid = OBJ_txt2nid(oid);
  if (nid != NID_undef) return nid;
  return OBJ_create(oid, shortName, longName);
}

}  // namespace

X509_EXTENSION* zqxCryptExtensionFromDER(ASN1_OBJECT* object, const unsigned char* der, int length, int critical) {
  if (object == nullptr || der == nullptr || length <= 0) return nullptr;
  OctetPtr octets(ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
  if (octets == nullptr || ASN1_OCTET_STRING_set(octets.get(), der, length) != 1) return nullptr;
  return X509_EXTENSION_create_by_OBJ(nullptr, object, critical, octets.get());
}

int zqxCryptSetExtension(STACK_OF(X509_EXTENSION) * list, const char* name, const void* value, int critical) {
  zqxCryptEnsureInit();
  if (list == nullptr) return ZQX_E_INVALID_ARG;
  ObjectPtr obj(objectOf(name), ASN1_OBJECT_free);
  if (obj == nullptr) return ZQX_E_INVALID_ARG;
  removeFirst(list, obj.get());
  const int nid = OBJ_obj2nid(obj.get());
  if (nid == NID_undef) return ZQX_E_INVALID_ARG;
  const X509V3_EXT_METHOD* method = X509V3_EXT_get_nid(nid);
  if (method == nullptr) return ZQX_E_UNAVAILABLE;
  Value internal;
  internal.method = method;
  if (int rc = makeValue(nid, method, value, &internal.value); rc != ZQX_OK) return rc;
  unsigned char* der = nullptr;
  int length = encodeValue(method, internal.value, &der);
  int rc = length > 0 ? appendDer(list, obj.get(), der, length, critical) : ZQX_E_OPENSSL;
  OPENSSL_free(der);
  return rc;
}

int zqxCryptSetExtensionByOID(STACK_OF(X509_EXTENSION) * list, const char* oid, const char* hexValue,
                              int critical) {
  zqxCryptEnsureInit();
  if (list == nullptr || oid == nullptr || hexValue == nullptr) return ZQX_E_INVALID_ARG;
  int nid = registerOid(oid, "OID_example", "Our example OID");
  if (nid == NID_undef) return reportFailure("X509_EXTENSION_create_by_NID == NULL");
  long length = 0;
  unsigned char* bytes = OPENSSL_hexstr2buf(hexValue, &length);
  if (bytes == nullptr) return reportFailure("error zqxCryptSetExtensionByOID string_to_hex");
  OctetPtr octets(ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
  if (octets == nullptr || ASN1_OCTET_STRING_set(octets.get(), bytes, static_cast<int>(length)) != 1) {
    OPENSSL_free(bytes);
    return reportFailure("error zqxCryptSetExtensionByOID M_ASN1_OCTET_STRING_new");
  }
  OPENSSL_free(bytes);
  return appendOctets(list, nid, std::move(octets), critical);
}

int zqxCryptAddTextExtensionByOID(STACK_OF(X509_EXTENSION) * list, const char* oid, const char* value,
                                  int critical) {
  zqxCryptEnsureInit();
  if (list == nullptr || oid == nullptr || value == nullptr) return ZQX_E_INVALID_ARG;
  int nid = registerOid(oid, oid, oid);
  if (nid == NID_undef) return reportFailure("fail when OBJ_create invalid oid");
  OctetPtr octets(ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
  if (octets == nullptr) return reportFailure("error zqxCryptSetExtensionByOID M_ASN1_OCTET_STRING_new");
  if (ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(value),
                            static_cast<int>(std::strlen(value))) != 1)
    return reportFailure("ASN1_OCTET_STRING_set == NULL");
  return appendOctets(list, nid, std::move(octets), critical);
}

int zqxCryptAddKeyPurpose(STACK_OF(X509_EXTENSION) * list, const char* name, const char* purpose, int critical) {
  zqxCryptEnsureInit();
  if (list == nullptr || purpose == nullptr) return ZQX_E_INVALID_ARG;
  ObjectPtr obj(objectOf(name), ASN1_OBJECT_free);
  if (obj == nullptr) return ZQX_E_INVALID_ARG;
  const int nid = OBJ_obj2nid(obj.get());
  if (nid == NID_undef) return ZQX_E_INVALID_ARG;
  if (X509V3_EXT_get_nid(nid) == nullptr) return ZQX_E_UNAVAILABLE;
  EXTENDED_KEY_USAGE* eku = nullptr;
  int at = X509v3_get_ext_by_OBJ(list, obj.get(), -1);
  if (at >= 0) {
    X509_EXTENSION* old = X509v3_delete_ext(list, at);
    eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(old));
    X509_EXTENSION_free(old);
  }
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> guard(eku, EXTENDED_KEY_USAGE_free);
  if (nid != NID_ext_key_usage) return ZQX_E_UNAVAILABLE;
  if (guard == nullptr) {
    guard.reset(sk_ASN1_OBJECT_new_null());
    if (guard == nullptr) return ZQX_E_NO_MEMORY;
  }
  int purposeNid = registerOid(purpose, purpose, purpose);
  ASN1_OBJECT* purposeObj = purposeNid != NID_undef ? OBJ_nid2obj(purposeNid) : nullptr;
  purposeObj = purposeObj != nullptr ? OBJ_dup(purposeObj) : nullptr;
  if (purposeObj == nullptr || sk_ASN1_OBJECT_push(guard.get(), purposeObj) == 0) {
    ASN1_OBJECT_free(purposeObj);
    return ZQX_E_OPENSSL;
  }
  unsigned char* der = nullptr;
  int length = i2d_EXTENDED_KEY_USAGE(guard.get(), &der);
  int rc = length > 0 ? appendDer(list, obj.get(), der, length, critical) : ZQX_E_OPENSSL;
  OPENSSL_free(der);
  return rc;
}
