/*
 * Reads holder attributes from a certificate given as text. Each exported getter passes a fixed
 * attribute identifier to readAttribute, which decodes the certificate and returns that
 * attribute's value as a new zero-terminated buffer. The caller owns that buffer and frees it with
 * ZQGPKI_CertFreeText. ZQGPKI_CertGetType matches the type-identifier text against kCertTypes to
 * get a type number, then frees the text itself.
 */
#include "gpki_component/ZQGPKICertFields.h"

#include <cstring>
#include <memory>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptExtensions.h"
#include "crypto/ZQXCryptTypes.h"

namespace {

constexpr int kStatusFailed = 5001;
constexpr int kStatusMissingArgument = 5005;
constexpr uint32_t kDecodeText = 0x2000;  // PEM or base64 text

struct TypeRow {
  const char* oid;
  int type;
};

// Compared exactly, in this order.
constexpr TypeRow kCertTypes[] = {
    {"2.16.886.1.100.3.1.1", 101},     {"2.16.886.1.100.3.2.1.1", 102},
    {"2.16.886.1.100.3.2.1.2", 103},   {"2.16.886.1.100.3.2.11", 104},
    {"2.16.886.1.100.3.2.2.1.1", 105}, {"2.16.886.1.100.3.2.2.2.1", 106},
    {"2.16.886.1.100.3.2.2.2.2", 107}, {"2.16.886.1.100.3.2.3.1", 108},
    {"2.16.886.1.100.3.2.3.3.1", 109}, {"2.16.886.1.100.3.3.1", 110},
    {"2.16.886.1.100.3.1.7", 111},     {"2.16.886.1.100.3.2.21", 112},
    {"2.16.886.1.100.3.2.3.4", 113},   {"2.16.886.1.100.3.2.49", 114},
    {"2.16.886.1.100.3.1.9", 115},     {"2.16.886.1.100.3.2.2.1.3", 116},
    {"2.16.886.1.100.3.2.3.3.2", 117}, {"2.16.886.1.100.3.2.2.3", 118},
};
// Reported when the certificate has a type attribute whose text matches no row.
constexpr int kOtherType = 70;

struct HandleFree {
  void operator()(ZQXCryptHandle* h) const { ZQXCrypt_FreeHandle(h); }
};

int readAttribute(const char* cert, const char* attribute, char** out) {
  // out is checked first so it can be cleared, which leaves it null on every failure that follows.
  if (out == nullptr) return kStatusMissingArgument;
  *out = nullptr;
  if (cert == nullptr) return kStatusMissingArgument;
  ZQXCryptHandle* raw = nullptr;
  // The length comes from strlen, so the certificate text must be zero-terminated.
  const int decoded = ZQXCrypt_DecodeObject(&raw, ZQX_TYPE_CERT,
                                            reinterpret_cast<const unsigned char*>(cert),
                                            static_cast<int>(std::strlen(cert)), kDecodeText, nullptr);
  // The handle is wrapped before the status is checked, so a handle left by a failing decode is
  // still freed.
  std::unique_ptr<ZQXCryptHandle, HandleFree> handle(raw);
  if (decoded != 0) return decoded;
  // A zero status with no handle still fails, with the generic code 5001.
  if (!handle) return kStatusFailed;
  // A new buffer with a zero byte after the value; an identifier comes as
  // its dotted text, itself zero-terminated.
  ZQXCryptBlob value{0, nullptr};
  const int rc = ZQXCrypt_CertGetSubjectDirectoryAttrs(handle.get(), attribute, 0, &value);
  if (rc != 0) return rc;
  *out = reinterpret_cast<char*>(value.bytes);
  return 0;
}

}  // namespace

extern "C" {

int ZQGPKI_CertGetTypeOID(const char* cert, uint32_t, char** out) {
  return readAttribute(cert, "2.16.886.1.100.2.1", out);
}
int ZQGPKI_CertGetCardHolderRank(const char* cert, uint32_t, char** out) {
  return readAttribute(cert, "2.16.886.1.100.2.2", out);
}
int ZQGPKI_CertGetTailOfCitizenID(const char* cert, uint32_t, char** out) {
  return readAttribute(cert, "2.16.886.1.100.2.51", out);
}
int ZQGPKI_CertGetOrganizationID(const char* cert, uint32_t, char** out) {
  return readAttribute(cert, "2.16.886.1.100.2.101", out);
}
int ZQGPKI_CertGetEntityOID(const char* cert, uint32_t, char** out) {
  return readAttribute(cert, "2.16.886.1.100.2.102", out);
}

int ZQGPKI_CertGetType(const char* cert, uint32_t flags, int* type) {
  // -1 stays there on any failure, and a null type pointer still runs the lookup.
  if (type != nullptr) *type = -1;
  char* oid = nullptr;
  const int rc = ZQGPKI_CertGetTypeOID(cert, flags, &oid);
  if (rc != 0) return rc;
  // The first exact match wins: 2.16.886.1.100.3.2.1.2 gives 103, while 2.16.886.1.100.3.2.1
  // matches no row and gives 70.
  int found = kOtherType;
  for (const TypeRow& row : kCertTypes) {
    if (std::strcmp(oid, row.oid) == 0) {
      found = row.type;
      break;
    }
  }
  ZQGPKI_CertFreeText(oid);
  if (type != nullptr) *type = found;
  return 0;
}

void ZQGPKI_CertFreeText(char* text) {
  // Null is ignored, so whatever a failed getter left in *out can be passed.
  if (text != nullptr) ZQXCrypt_Free(text);
}

}  // extern "C"
