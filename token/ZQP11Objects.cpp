// Token objects: search, listing and reading (PKCS#11 v2.40 section 5.7 for
// the two-call attribute read).
#include "token/ZQP11Objects.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/core/Wipe.h"
#include "support/ZQLog.h"
#include "token/P11Call.h"
#include "token/P11ObjectAccess.h"

namespace brix::token {

namespace {

// One row per supported kind, mapping it to a PKCS#11 object class and, for secret-key kinds, the
// key type that separates them; secretKeyType is 0 for the other classes.
struct KindRow {
  std::uint32_t kind;
  CK_OBJECT_CLASS cls;
  CK_KEY_TYPE secretKeyType;  // secret-key kinds only
};

// Lookups in both directions scan this table in order, so a kind or a secret key type that appears
// twice resolves to its first row.
constexpr KindRow kKinds[] = {
    {ZQXP11_KIND_DATA, CKO_DATA, 0},
    {ZQXP11_KIND_CERT, CKO_CERTIFICATE, 0},
    {ZQXP11_KIND_PUBLIC_KEY, CKO_PUBLIC_KEY, 0},
    {ZQXP11_KIND_PRIVATE_KEY, CKO_PRIVATE_KEY, 0},
    {ZQXP11_KIND_DES, CKO_SECRET_KEY, CKK_DES},
    {ZQXP11_KIND_DES2, CKO_SECRET_KEY, CKK_DES2},
    {ZQXP11_KIND_DES3, CKO_SECRET_KEY, CKK_DES3},
    {ZQXP11_KIND_AES, CKO_SECRET_KEY, CKK_AES},
    {ZQXP11_KIND_RC4, CKO_SECRET_KEY, CKK_RC4},
};

// Linear scan; nullptr for a kind with no row, which callers turn into CKR_FUNCTION_NOT_SUPPORTED
// or a false result.
const KindRow* rowOfKind(std::uint32_t kind) {
  for (const KindRow& r : kKinds) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// Only rows of class CKO_SECRET_KEY are matched, so a type such as CKK_RSA returns 0, and
// readListed skips an object whose kind comes back 0.
std::uint32_t secretKindOf(CK_KEY_TYPE type) {
  for (const KindRow& r : kKinds) {
    if (r.cls == CKO_SECRET_KEY && r.secretKeyType == type) return r.kind;
  }
  return 0;
}

// Lets an AttributesPtr release a half-filled record through ZQXP11_FreeAttributes, so every value
// read so far is wiped before it is freed.
struct AttributesDeleter {
  void operator()(ZQXP11Attributes* a) const { ZQXP11_FreeAttributes(a); }
};
using AttributesPtr = std::unique_ptr<ZQXP11Attributes, AttributesDeleter>;

// calloc zeroes the record, so each value starts with null data and length 0, which freeValue and
// ZQXP11_FreeAttributes accept; an allocation failure yields an empty pointer.
AttributesPtr newAttributes() {
  return AttributesPtr(static_cast<ZQXP11Attributes*>(std::calloc(1, sizeof(ZQXP11Attributes))));
}

// Either code means the token will not reveal the value; callers then read CKA_ID alone instead of
// failing.
bool sensitiveRefusal(CK_RV rv) { return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_INFORMATION_SENSITIVE; }

void logValue(const char* title, const ZQXP11Value& v) {
  ZQLogHex(ZQLOG_DEBUG, title, v.data, static_cast<unsigned int>(v.length));
}

// Sets the record's label from the token's answer (at most 255 chars, always
// terminated) and keeps the reported length.
void setLabel(ZQXP11Object* o, const ZQXP11Value& label) {
  std::memset(o->label, 0, sizeof o->label);
  // Example: a reported length of 300 copies 255 bytes and leaves the last byte zero from the
  // memset, while labelLength below still records 300.
  const CK_ULONG n = label.length < sizeof o->label - 1 ? label.length : sizeof o->label - 1;
  if (n != 0) std::memcpy(o->label, label.data, n);
  o->labelLength = static_cast<std::uint32_t>(label.length);
}

// The key attributes of a key-pair object into `a`: key type, then ID and
// modulus/exponent (RSA) or, for EC, ID and the parameters and point of
// `ecSource` (the object itself, or the private key's public twin).
CK_RV readKeyAttributes(ZQXP11Session* s, CK_OBJECT_HANDLE h, ZQXP11Attributes* a, CK_ULONG keyType,
                        CK_OBJECT_HANDLE ecSource) {
  // Callers pass only CKK_RSA or CKK_EC, so every other type reaching this point is handled as EC.
  if (keyType == CKK_RSA) {
    a->keyType = ZQXP11_KEY_RSA;
    return readAttributes(s, h, {{CKA_ID, &a->id}, {CKA_MODULUS, &a->modulus}, {CKA_PUBLIC_EXPONENT, &a->exponent}});
  }
  a->keyType = ZQXP11_KEY_EC;
  CK_RV rv = readAttributes(s, h, {{CKA_ID, &a->id}});
  if (rv != CKR_OK) return rv;
  // The ID always comes from `h`, but the EC parameters and point come from `ecSource`, which for
  // a private key is the matching public object.
  rv = readAttributes(s, ecSource, {{CKA_EC_PARAMS, &a->ecParams}, {CKA_EC_POINT, &a->ecPoint}});
  if (rv == CKR_OK) {
    logValue("EC_PARAMS", a->ecParams);
    logValue("EC_POINT", a->ecPoint);
  }
  return rv;
}

// The public key object that carries a private EC key's parameters and point.
int findEcPublicTwin(ZQXP11Session* s, const ZQXP11Object& priv, const ZQXP11Value* byId,
                     CK_OBJECT_HANDLE* twin) {
  // A search record built from the private key's label, with the public-key class and CKA_PRIVATE
  // false; findOne matches on `byId` instead of the label when it is given.
  ZQXP11Object pub{};
  std::memcpy(pub.label, priv.label, sizeof pub.label);
  pub.kind = ZQXP11_KIND_PUBLIC_KEY;
  pub.isPrivate = CK_FALSE;
  // findOne sets the handle only on success, so on any failure *twin receives 0 from the
  // zero-initialised record.
  const int status = findOne(s, &pub, CKO_PUBLIC_KEY, byId);
  *twin = pub.handle;
  return status;
}

// ---- Listing ----------------------------------------------------------------

// Reads one listed object into `o`. False when the object is to be skipped.
bool readListed(ZQXP11Session* s, CK_OBJECT_HANDLE h, ZQXP11Object* o) {
  // `label` owns a heap buffer between the two calls and must go through freeValue on every exit
  // after that.
  ZQXP11Value label{};
  CK_ULONG cls = 0;
  CK_BBOOL isPrivate = CK_FALSE;
  CK_RV rv;
  {
    // CKA_CLASS, CKA_LABEL and CKA_PRIVATE in one two-call read.
    std::lock_guard lock(s->library->lock());
    // The braces release the library lock before the later readAttributes, readUlong and findOne
    // calls, each of which takes the same lock itself.
    const CK_FUNCTION_LIST& f = *s->library->functions;
    CK_ATTRIBUTE common[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, nullptr, 0}, {CKA_PRIVATE, &isPrivate, sizeof isPrivate}};
    rv = ZQXP11_CALL(f, C_GetAttributeValue, s->handle, h, common, 3);
    if (rv == CKR_OK) {
      // The first call fills the fixed-size class and private flag and reports only the label's
      // length, because its pValue is null.
      label.length = common[1].ulValueLen;
      // One extra zeroed byte keeps the label terminated; a zero length still gets a one-byte
      // buffer.
      label.data = static_cast<unsigned char*>(std::calloc(label.length + 1, 1));
      if (label.data == nullptr) return false;
      common[1].pValue = label.data;
      rv = ZQXP11_CALL(f, C_GetAttributeValue, s->handle, h, common, 3);
    }
  }
  // A failure of either call skips the object instead of listing it with an empty label.
  if (rv != CKR_OK) {
    freeValue(&label);
    ZQLOG(ZQLOG_ERROR, "C_GetAttributeValue ulErr %lX", static_cast<unsigned long>(rv));
    return false;
  }
  setLabel(o, label);
  freeValue(&label);
  o->handle = h;
  o->isPrivate = isPrivate;

  // Failing to allocate the record skips the object.
  AttributesPtr a = newAttributes();
  if (!a) return false;
  // Data and secret-key read failures skip the object, while certificates and key-pair objects
  // stay listed with null attributes when their details cannot be read.
  switch (cls) {
    case CKO_DATA:
      o->kind = ZQXP11_KIND_DATA;
      rv = readAttributes(s, h, {{CKA_VALUE, &a->value}});
      if (rv != CKR_OK) {
        ZQLOG(ZQLOG_ERROR, "Get DATA Value ulErr %lX", static_cast<unsigned long>(rv));
        return false;
      }
      break;
    case CKO_CERTIFICATE:
      o->kind = ZQXP11_KIND_CERT;
      rv = readAttributes(s, h, {{CKA_SUBJECT, &a->subject}, {CKA_ID, &a->id}, {CKA_ISSUER, &a->issuer},
                                 {CKA_SERIAL_NUMBER, &a->serial}, {CKA_VALUE, &a->value}});
      if (rv != CKR_OK) a.reset();  // listed without attributes
      break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
      CK_ULONG keyType = 0;
      rv = readUlong(s, h, CKA_KEY_TYPE, &keyType);
      if (rv != CKR_OK) {
        // A public key whose type cannot be read keeps kind 0.
        o->kind = cls == CKO_PRIVATE_KEY ? std::uint32_t{ZQXP11_KIND_PRIVATE_KEY} : 0u;
        a.reset();
        break;
      }
      o->kind = cls == CKO_PRIVATE_KEY ? ZQXP11_KIND_PRIVATE_KEY : ZQXP11_KIND_PUBLIC_KEY;
      // Key types other than RSA and EC are listed with their kind but without attributes.
      if (keyType != CKK_RSA && keyType != CKK_EC) {
        a.reset();
        break;
      }
      // An EC private key does not expose its parameters and point here, so they are read from the
      // public object with the same label; without that twin the key is listed without attributes.
      CK_OBJECT_HANDLE ecSource = h;
      if (keyType == CKK_EC && cls == CKO_PRIVATE_KEY && findEcPublicTwin(s, *o, nullptr, &ecSource) != 0) {
        a.reset();
        break;
      }
      if (readKeyAttributes(s, h, a.get(), keyType, ecSource) != CKR_OK) a.reset();
      break;
    }
    case CKO_SECRET_KEY: {
      CK_ULONG keyType = 0;
      rv = readUlong(s, h, CKA_KEY_TYPE, &keyType);
      // A readable but unknown secret key type also maps to 0 and skips the object; the log then
      // shows rv as CKR_OK.
      o->kind = rv == CKR_OK ? secretKindOf(keyType) : 0;
      if (o->kind == 0) {
        ZQLOG(ZQLOG_ERROR, "Get SECRET_KEY Value ulErr %lX", static_cast<unsigned long>(rv));
        return false;
      }
      // If the token refuses CKA_VALUE as sensitive, the ID is read alone and the object is listed
      // with a null value.
      rv = readAttributes(s, h, {{CKA_ID, &a->id}, {CKA_VALUE, &a->value}});
      if (sensitiveRefusal(rv)) {
        ZQLOG(ZQLOG_DEBUG, "Secret Key Object '%s' is sensitive.", o->label);
        rv = readAttributes(s, h, {{CKA_ID, &a->id}});
      }
      if (rv != CKR_OK) {
        ZQLOG(ZQLOG_ERROR, "Get SECRET_KEY Value ulErr %lX", static_cast<unsigned long>(rv));
        return false;
      }
      break;
    }
    default:
      ZQLOG(ZQLOG_DEBUG, "Not support class %lX", static_cast<unsigned long>(cls));
      return false;
  }
  // Ownership of the attributes passes to the object; ZQXP11_ReleaseObjectList or
  // ZQXP11_FreeObject frees them later.
  o->attributes = a.release();
  return true;
}

// ---- Reading one object -------------------------------------------------------

// Certificates and private keys: by handle, by label, or (empty label and an
// ID in the old block) by ID with the label read back.
int locate(ZQXP11Session* s, ZQXP11Object* o, CK_OBJECT_CLASS cls, ZQXP11Value* searchedId) {
  // A nonzero handle is used as given, without checking its class or label.
  if (o->handle != 0) return 0;
  // The ID search applies only when the label is empty and the caller supplied an ID through a
  // prior attributes record.
  const bool byId = o->label[0] == '\0' && o->attributes != nullptr && o->attributes->id.data != nullptr;
  if (!byId) return findOne(s, o, cls);
  *searchedId = o->attributes->id;
  // The ID buffer moves to `searchedId`, and clearing it here keeps the later
  // ZQXP11_FreeAttributes from freeing the same buffer; the caller must free `searchedId`.
  o->attributes->id = ZQXP11Value{};
  const int status = findOne(s, o, cls, searchedId);
  if (status != 0) return status;
  ZQXP11Value label{};
  const CK_RV rv = readAttributes(s, o->handle, {{CKA_LABEL, &label}});
  if (rv == CKR_OK) setLabel(o, label);
  freeValue(&label);
  // After an ID search the label is read back into the record; a failed read leaves the label
  // empty and returns that error even though the handle was found.
  return ZQXP11_ErrorCode("ZQXP11_ReadObject", rv);
}

// The old attributes are freed only after locate, because locate may take the search ID out of
// them.
int readCertificate(ZQXP11Session* s, ZQXP11Object* o) {
  ZQXP11Value searchedId{};
  int status = locate(s, o, CKO_CERTIFICATE, &searchedId);
  freeValue(&searchedId);
  // On every path the caller's old attributes are dropped, so a failed read leaves the object with
  // null attributes.
  ZQXP11_FreeAttributes(o->attributes);
  o->attributes = nullptr;
  if (status != 0) return status;
  AttributesPtr a = newAttributes();
  if (!a) return ZQXP11_NO_MEMORY;
  const CK_RV rv = readAttributes(s, o->handle, {{CKA_SUBJECT, &a->subject}, {CKA_ID, &a->id}, {CKA_ISSUER, &a->issuer},
                                                 {CKA_SERIAL_NUMBER, &a->serial}, {CKA_VALUE, &a->value}});
  if (rv != CKR_OK) return ZQXP11_ErrorCode("ZQXP11_ReadCertificateObject", rv);
  logValue("Get Cert", a->value);
  o->attributes = a.release();
  return 0;
}

// Public keys skip locate's ID search and use the handle or a label search; private keys can also
// be found by ID.
int readKey(ZQXP11Session* s, ZQXP11Object* o, CK_OBJECT_CLASS cls) {
  ZQXP11Value searchedId{};
  // `searchedId` is kept until the EC twin search below, so the public key is looked up by the
  // same ID as the private key.
  int status = cls == CKO_PRIVATE_KEY ? locate(s, o, cls, &searchedId) : (o->handle != 0 ? 0 : findOne(s, o, cls));
  ZQXP11_FreeAttributes(o->attributes);
  o->attributes = nullptr;
  AttributesPtr a = newAttributes();
  if (status == 0 && !a) status = ZQXP11_NO_MEMORY;
  CK_ULONG keyType = 0;
  if (status == 0) status = ZQXP11_ErrorCode("ZQXP11_ReadObject", readUlong(s, o->handle, CKA_KEY_TYPE, &keyType));
  if (status == 0) {
    ZQLOG(ZQLOG_DEBUG, "Key Type %lX", static_cast<unsigned long>(keyType));
    CK_OBJECT_HANDLE ecSource = o->handle;
    // Only EC private keys need the twin, and it is found by ID when the key itself was, otherwise
    // by label.
    if (keyType == CKK_EC && cls == CKO_PRIVATE_KEY) {
      status = findEcPublicTwin(s, *o, searchedId.data != nullptr ? &searchedId : nullptr, &ecSource);
    }
    if (status == 0) {
      // Key types other than RSA and EC get only their ID.
      CK_RV rv = (keyType == CKK_RSA || keyType == CKK_EC) ? readKeyAttributes(s, o->handle, a.get(), keyType, ecSource)
                                                           : readAttributes(s, o->handle, {{CKA_ID, &a->id}});
      status = ZQXP11_ErrorCode("ZQXP11_ReadObject", rv);
    }
  }
  // Freed on every path, whether or not locate filled it.
  freeValue(&searchedId);
  if (status != 0) return status;
  o->attributes = a.release();
  return 0;
}

// A data object is found by label unless a handle is given, and only CKA_VALUE is read.
int readData(ZQXP11Session* s, ZQXP11Object* o) {
  int status = o->handle != 0 ? 0 : findOne(s, o, CKO_DATA);
  ZQXP11_FreeAttributes(o->attributes);
  o->attributes = nullptr;
  if (status != 0) return status;
  AttributesPtr a = newAttributes();
  if (!a) return ZQXP11_NO_MEMORY;
  const CK_RV rv = readAttributes(s, o->handle, {{CKA_VALUE, &a->value}});
  if (rv != CKR_OK) return ZQXP11_ErrorCode("ZQXP11_ReadObject", rv);
  o->attributes = a.release();
  return 0;
}

int readSecretKey(ZQXP11Session* s, ZQXP11Object* o) {
  // Always searched again; the key type is not part of the search.
  o->handle = 0;
  int status = findOne(s, o, CKO_SECRET_KEY);
  ZQXP11_FreeAttributes(o->attributes);
  o->attributes = nullptr;
  if (status != 0) return status;
  AttributesPtr a = newAttributes();
  if (!a) return ZQXP11_NO_MEMORY;
  CK_RV rv;
  if (o->kind == ZQXP11_KIND_RC4) {
    // The length query names CKA_VALUE_LEN too; a token without it fails the read.
    ZQXP11Value valueLen{};
    rv = readAttributes(s, o->handle, {{CKA_ID, &a->id}, {CKA_VALUE, &a->value}, {CKA_VALUE_LEN, &valueLen}});
    freeValue(&valueLen);
  } else {
    rv = readAttributes(s, o->handle, {{CKA_ID, &a->id}, {CKA_VALUE, &a->value}});
  }
  // A sensitive secret key still succeeds, returning its ID with a null value.
  if (sensitiveRefusal(rv)) {
    ZQLOG(ZQLOG_DEBUG, "Secret Key Object '%s' is sensitive.", o->label);
    rv = readAttributes(s, o->handle, {{CKA_ID, &a->id}});
  }
  if (rv != CKR_OK) return ZQXP11_ErrorCode("ZQXP11_ReadObject", rv);
  o->attributes = a.release();
  return 0;
}

}  // namespace

// ---- Shared pieces --------------------------------------------------------------

bool isLoggedIn(const ZQXP11Session* session) {
  // Only the two user-function session states count; security-officer and public sessions do not.
  return session->info.state == CKS_RO_USER_FUNCTIONS || session->info.state == CKS_RW_USER_FUNCTIONS;
}

// Writes *cls only when the kind has a table row and reports whether it did.
bool classOfKind(std::uint32_t kind, CK_OBJECT_CLASS* cls) {
  const KindRow* row = rowOfKind(kind);
  if (row == nullptr) return false;
  *cls = row->cls;
  return true;
}

// The buffer is zeroed before it is freed, and the value is reset to null/0 even when it was
// already empty, so calling this twice is harmless.
void freeValue(ZQXP11Value* value) {
  if (value->data != nullptr) {
    brix::secureZero(value->data, value->length);
    std::free(value->data);
  }
  *value = ZQXP11Value{};
}

// Searches on-token objects with the record's class and CKA_PRIVATE flag plus either the given ID
// or the label, and succeeds only on exactly one match.
int findOne(ZQXP11Session* session, ZQXP11Object* object, CK_OBJECT_CLASS cls, const ZQXP11Value* byId) {
  if (!session->library) return ZQXP11_NO_MODULE;
  // A private object cannot be searched for outside a user session, so the search is refused
  // before reaching the token.
  if (object->isPrivate == CK_TRUE && !isLoggedIn(session)) return ZQXP11_ErrorCode("findOne", CKR_USER_NOT_LOGGED_IN);
  // Forcing the last byte to zero bounds the strlen below even if the caller filled the whole
  // label array.
  object->label[sizeof object->label - 1] = '\0';
  CK_BBOOL token = CK_TRUE;
  CK_BBOOL isPrivate = object->isPrivate;
  // An empty label becomes a zero-length CKA_LABEL, which is still sent as part of the template.
  CK_ATTRIBUTE templ[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_TOKEN, &token, sizeof token},
      {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
      byId != nullptr ? CK_ATTRIBUTE{CKA_ID, byId->data, byId->length}
                      : CK_ATTRIBUTE{CKA_LABEL, object->label, std::strlen(object->label)},
  };
  CK_OBJECT_HANDLE handles[kZQXP11MaxObjects];
  CK_ULONG found = 0;
  const int status = ZQXP11_FindObject(session, handles, templ, 4, &found);
  if (status != 0) return status;
  // Example: two matching objects give ZQXP11_SEVERAL_OBJECTS and leave object->handle unchanged.
  if (found == 0) return ZQXP11_NO_OBJECT;
  if (found > 1) return ZQXP11_SEVERAL_OBJECTS;
  object->handle = handles[0];
  return 0;
}

// Reads every target in the same two-call pattern, committing nothing to a target unless both
// calls succeed for all of them.
CK_RV readAttributes(ZQXP11Session* session, CK_OBJECT_HANDLE handle, std::initializer_list<AttributeTarget> targets) {
  std::vector<CK_ATTRIBUTE> templ;
  templ.reserve(targets.size());
  // The structured binding pairs an attribute type with the ZQXP11Value that receives it; only the
  // types are used for the length query.
  for (const auto& [type, value] : targets) templ.push_back({type, nullptr, 0});
  std::lock_guard lock(session->library->lock());
  const CK_FUNCTION_LIST& f = *session->library->functions;
  // With every pValue null, this call only reports each attribute's length.
  CK_RV rv = ZQXP11_CALL(f, C_GetAttributeValue, session->handle, handle, templ.data(), templ.size());
  if (rv != CKR_OK) return rv;
  std::vector<ZQXP11Value> fresh(templ.size());
  auto release = [&] {
    for (ZQXP11Value& v : fresh) freeValue(&v);
  };
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // A missing or unreadable attribute in any slot fails the whole read, and the targets keep
    // their earlier contents.
    if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      release();
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    fresh[i].length = templ[i].ulValueLen;
    // Example: a 20-byte CKA_ID gets a 21-byte zeroed buffer, so data[20] is 0 and text values can
    // be used as C strings.
    fresh[i].data = static_cast<unsigned char*>(std::calloc(templ[i].ulValueLen + 1, 1));
    if (fresh[i].data == nullptr) {
      release();
      return CKR_HOST_MEMORY;
    }
    templ[i].pValue = fresh[i].data;
  }
  // The lock taken above is held across both calls, so the lengths reported by the first still
  // describe the buffers handed to the second.
  rv = ZQXP11_CALL(f, C_GetAttributeValue, session->handle, handle, templ.data(), templ.size());
  if (rv != CKR_OK) {
    release();
    return rv;
  }
  // Targets are replaced only now, each old buffer wiped and freed first, and in the same order as
  // the template.
  std::size_t i = 0;
  for (const auto& [type, value] : targets) {
    freeValue(value);
    *value = fresh[i];
    // The length comes from the second call, which may report fewer bytes than the first.
    value->length = templ[i].ulValueLen;
    ++i;
  }
  return CKR_OK;
}

// The value is written only by the second call and only when the token reports exactly
// sizeof(CK_ULONG) bytes.
CK_RV readUlong(ZQXP11Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  // The same two-call read as for any attribute, into a fixed-size value.
  CK_ATTRIBUTE a{type, nullptr, 0};
  std::lock_guard lock(session->library->lock());
  const CK_FUNCTION_LIST& f = *session->library->functions;
  CK_RV rv = ZQXP11_CALL(f, C_GetAttributeValue, session->handle, handle, &a, 1);
  if (rv != CKR_OK) return rv;
  // Any other reported size is rejected before the token writes into the fixed-size value.
  if (a.ulValueLen != sizeof *value) return CKR_ATTRIBUTE_VALUE_INVALID;
  a.pValue = value;
  return ZQXP11_CALL(f, C_GetAttributeValue, session->handle, handle, &a, 1);
}

}  // namespace brix::token

using namespace brix::token;

// Runs one search and collects at most kZQXP11MaxObjects handles; further matches are not
// reported.
int ZQXP11_FindObject(ZQXP11Session* session, CK_OBJECT_HANDLE* handles, CK_ATTRIBUTE* templ, CK_ULONG templateCount,
                      CK_ULONG* found) {
  if (session == nullptr || handles == nullptr || found == nullptr) return ZQXP11_BAD_ARGUMENT;
  *found = 0;
  if (!session->library) return ZQXP11_NO_MODULE;
  std::lock_guard lock(session->library->lock());
  const CK_FUNCTION_LIST& f = *session->library->functions;
  CK_RV rv = ZQXP11_CALL(f, C_FindObjectsInit, session->handle, templ, templateCount);
  if (rv != CKR_OK) return ZQXP11_ErrorCode("ZQXP11_FindObject", rv);
  // `handles` must hold kZQXP11MaxObjects entries, because that is the count passed to the token.
  rv = ZQXP11_CALL(f, C_FindObjects, session->handle, handles, kZQXP11MaxObjects, found);
  // A failed fetch or an impossible count leaves *found at 0, so callers never read past the
  // array.
  if (rv != CKR_OK || *found > kZQXP11MaxObjects) *found = 0;
  // The search is always finalised, even after a failed fetch, and its own result is not checked.
  ZQXP11_CALL(f, C_FindObjectsFinal, session->handle);
  return ZQXP11_ErrorCode("ZQXP11_FindObject", rv);
}

// Lists on-token objects, optionally narrowed by a filter record; on success *objects is either
// null with *count 0 or a calloc'd array of *count read objects.
int ZQXP11_GetObjectList(ZQXP11Session* session, ZQXP11Object* filter, ZQXP11Object** objects,
                         std::uint32_t* count) try {
  if (session == nullptr || objects == nullptr || count == nullptr) return ZQXP11_BAD_ARGUMENT;
  *objects = nullptr;
  *count = 0;
  if (!session->library) return ZQXP11_NO_MODULE;

  CK_BBOOL token = CK_TRUE;
  CK_BBOOL isPrivate = CK_FALSE;
  CK_OBJECT_CLASS cls = 0;
  CK_KEY_TYPE keyType = 0;
  // Without a filter only CKA_TOKEN is matched, so public and private objects of every class are
  // listed.
  std::vector<CK_ATTRIBUTE> templ{{CKA_TOKEN, &token, sizeof token}};
  if (filter != nullptr) {
    const KindRow* row = rowOfKind(filter->kind);
    if (row == nullptr) return ZQXP11_ErrorCode("ZQXP11_GetObjectList", CKR_FUNCTION_NOT_SUPPORTED);
    // The filter is changed in place: private-key kinds are forced private and the label is
    // terminated.
    if (filter->kind == ZQXP11_KIND_PRIVATE_KEY) filter->isPrivate = CK_TRUE;
    filter->label[sizeof filter->label - 1] = '\0';
    cls = row->cls;
    templ.push_back({CKA_CLASS, &cls, sizeof cls});
    if (filter->label[0] != '\0') templ.push_back({CKA_LABEL, filter->label, std::strlen(filter->label)});
    if (filter->isPrivate == CK_TRUE) {
      if (!isLoggedIn(session)) return ZQXP11_ErrorCode("ZQXP11_GetObjectList", CKR_USER_NOT_LOGGED_IN);
      isPrivate = CK_TRUE;
    }
    // CKA_PRIVATE is always sent with a filter, so a filter with isPrivate false lists only public
    // objects.
    templ.push_back({CKA_PRIVATE, &isPrivate, sizeof isPrivate});
    // Secret-key kinds add the key type so that, for example, an AES filter does not list DES
    // keys.
    if (row->cls == CKO_SECRET_KEY) {
      keyType = row->secretKeyType;
      templ.push_back({CKA_KEY_TYPE, &keyType, sizeof keyType});
    }
  }

  CK_OBJECT_HANDLE handles[kZQXP11MaxObjects];
  CK_ULONG found = 0;
  const int status = ZQXP11_FindObject(session, handles, templ.data(), templ.size(), &found);
  // No matches is a success with no list allocated.
  if (status != 0 || found == 0) return status;

  // Room for every handle, although skipped objects leave unused entries at the end.
  auto* list = static_cast<ZQXP11Object*>(std::calloc(found, sizeof(ZQXP11Object)));
  if (list == nullptr) return ZQXP11_NO_MEMORY;
  std::uint32_t kept = 0;
  for (CK_ULONG i = 0; i < found; ++i) {
    // Filled slots stay packed: a skipped object is cleared and its slot reused by the next
    // handle.
    ZQXP11Object& slot = list[kept];
    if (readListed(session, handles[i], &slot)) {
      ++kept;
    } else {
      ZQXP11_FreeObject(&slot);
      slot = ZQXP11Object{};
    }
  }
  // If every object was skipped, the array is freed and the result is the same as no matches.
  if (kept == 0) {
    std::free(list);
    return 0;
  }
  *objects = list;
  *count = kept;
  return 0;
} catch (const std::bad_alloc&) {
  return ZQXP11_NO_MEMORY;
}

// Frees each object's attributes and then the array from ZQXP11_GetObjectList; a null array is
// accepted and succeeds.
int ZQXP11_ReleaseObjectList(ZQXP11Object* objects, std::uint32_t count) {
  if (objects == nullptr) return 0;
  for (std::uint32_t i = 0; i < count; ++i) ZQXP11_FreeAttributes(objects[i].attributes);
  std::free(objects);
  return 0;
}

// Dispatches on the record's kind; each reader finds the object by handle, label or ID and
// replaces its attributes.
int ZQXP11_ReadObject(ZQXP11Session* session, ZQXP11Object* object) try {
  if (session == nullptr || object == nullptr) return ZQXP11_BAD_ARGUMENT;
  if (!session->library) return ZQXP11_NO_MODULE;
  object->label[sizeof object->label - 1] = '\0';
  int status;
  switch (object->kind) {
    case ZQXP11_KIND_DATA: status = readData(session, object); break;
    case ZQXP11_KIND_CERT: status = readCertificate(session, object); break;
    case ZQXP11_KIND_PUBLIC_KEY: status = readKey(session, object, CKO_PUBLIC_KEY); break;
    case ZQXP11_KIND_PRIVATE_KEY: status = readKey(session, object, CKO_PRIVATE_KEY); break;
    case ZQXP11_KIND_DES:
    case ZQXP11_KIND_DES2:
    case ZQXP11_KIND_DES3:
    case ZQXP11_KIND_AES:
    case ZQXP11_KIND_RC4: status = readSecretKey(session, object); break;
    default: return ZQXP11_ErrorCode("ZQXP11_ReadObject", CKR_FUNCTION_NOT_SUPPORTED);
  }
  // On failure the object keeps its label and kind but loses its handle and attributes.
  if (status != 0) ZQXP11_FreeObject(object);
  return status;
} catch (const std::bad_alloc&) {
  return ZQXP11_NO_MEMORY;
}

// Each value buffer is wiped and freed through freeValue before the record itself is freed; a null
// record is accepted.
void ZQXP11_FreeAttributes(ZQXP11Attributes* a) {
  if (a == nullptr) return;
  for (ZQXP11Value* v : {&a->subject, &a->id, &a->issuer, &a->serial, &a->value, &a->modulus, &a->exponent,
                         &a->ecParams, &a->ecPoint, &a->iv}) {
    freeValue(v);
  }
  std::free(a);
}

// Clears only the handle and attributes, so the label, kind and private flag stay usable for
// another search.
int ZQXP11_FreeObject(ZQXP11Object* object) {
  if (object == nullptr) return 0;
  ZQXP11_FreeAttributes(object->attributes);
  object->attributes = nullptr;
  object->handle = 0;
  return 0;
}
