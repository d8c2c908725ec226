#pragma once
// Certificate extensions: readings into a small tree of named values, the
// short texts of the fixed extension types, key-usage bits, the UTF8String
// extension reader and the subject-directory attribute reader.

#include "crypto/ZQCryptLib.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

struct ZQXCryptExtItem;

// A list of named values.
struct ZQXCryptExtList {
  int32_t count;
  ZQXCryptExtItem* items;
};

// A reading is a list, or for some extensions a single value; both have the
// same two fields.
union ZQXCryptExtValue {
  ZQXCryptBlob blob;
  ZQXCryptExtList list;
};

enum : int32_t { ZQX_EXT_ITEM_BYTES = 0, ZQX_EXT_ITEM_LIST = 1 };

// One named value: kind 0 a byte string (allocated with one zero byte after
// the data), kind 1 a nested list.
struct ZQXCryptExtItem {
  int32_t kind;
  char* name;
  ZQXCryptExtValue value;
};

// Key-usage bits.
enum : int {
  ZQX_KU_DIGITAL_SIGNATURE = 0x80,
  ZQX_KU_NON_REPUDIATION = 0x40,
  ZQX_KU_KEY_ENCIPHERMENT = 0x20,
  ZQX_KU_DATA_ENCIPHERMENT = 0x10,
  ZQX_KU_KEY_AGREEMENT = 0x08,
  ZQX_KU_KEY_CERT_SIGN = 0x04,
  ZQX_KU_CRL_SIGN = 0x02,
  ZQX_KU_ENCIPHER_ONLY = 0x01,
  ZQX_KU_DECIPHER_ONLY = 0x8000,
};

// Extended-key-usage bits of the extendedKeyUsage reading.
enum : uint32_t {
  ZQX_EKU_SERVER_AUTH = 0x01,
  ZQX_EKU_CLIENT_AUTH = 0x02,
  ZQX_EKU_EMAIL_PROTECTION = 0x04,
  ZQX_EKU_CODE_SIGNING = 0x08,
  ZQX_EKU_MS_SGC = 0x10,
  ZQX_EKU_NS_SGC = 0x20,
};

// Types of ZQXCrypt_CertGetExtensionByType.
enum : int {
  ZQX_EXT_TEXT_CRL_DP = 1,
  ZQX_EXT_TEXT_POLICIES = 2,
  ZQX_EXT_TEXT_AIA = 3,
  ZQX_EXT_TEXT_AKID = 4,
  ZQX_EXT_TEXT_SKID = 5,
  ZQX_EXT_TEXT_BASIC_CONSTRAINTS = 6,
  ZQX_EXT_TEXT_KEY_USAGE = 7,
  ZQX_EXT_TEXT_SAN_ALL = 8,
  ZQX_EXT_TEXT_SAN_REST = 9,
  ZQX_EXT_TEXT_MERCHANT_ID = 10,
};

extern "C" {

int ZQXCrypt_CertGetExtension(ZQXCryptHandle* hCert, const char* name, uint32_t reserved, ZQXCryptExtValue* out,
                              int* critical);
int ZQXCrypt_CertGetExtensionByType(ZQXCryptHandle* hCert, int type, char** out);
int ZQXCrypt_CertGetKeyUsage(ZQXCryptHandle* hCert, int* out);
int ZQXCrypt_CertGetUnknownExtension(ZQXCryptHandle* hCert, const char* name, uint32_t reserved,
                                     ZQXCryptBlob* out);
int ZQXCrypt_CertGetSubjectDirectoryAttrs(ZQXCryptHandle* hCert, const char* attribute, uint32_t reserved,
                                          ZQXCryptBlob* out);

int zqxCryptExtensionToList(X509_EXTENSION* ext, ZQXCryptExtValue* out, int* critical);
int zqxCryptGeneralNamesToList(const GENERAL_NAMES* names, ZQXCryptExtList* out);
int zqxCryptPolicyQualifiersToList(const STACK_OF(POLICYQUALINFO) * qualifiers, ZQXCryptExtList* out);
void zqxCryptFreeExtList(ZQXCryptExtList* list);
// Releases the reading of an extension of the given type (list or value).
void zqxCryptFreeExtValue(int nid, ZQXCryptExtValue* value);
int zqxCryptExtensionRawValue(X509_EXTENSION* ext, ZQXCryptBlob* out, int* critical);
int zqxCryptGetKeyUsageBits(X509* cert, int* out);
int zqxCryptGetDirectoryAttribute(X509_EXTENSION* ext, const char* attribute, ZQXCryptBlob* out);
// bytes null: a new buffer of length + 1 (zero byte after the data); a
// caller buffer below length: 5003 without the needed length.
int zqxCryptAssignBlob(ZQXCryptBlob* blob, const void* bytes, int length);
char* zqxCryptStrDup(const char* text);

}  // extern "C"
