// libFuzzer target over the crypto library's DER, PEM and base64 readers.
// The first byte chooses the reader: its low four bits the object kind (or
// one of the text readers), bit 0x10 text input, bit 0x20 a password. A
// decoded object is written back out and, for certificates, every field and
// extension reading runs over it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sanitizer/lsan_interface.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptExtensions.h"
#include "crypto/ZQXCryptStore.h"

namespace {

constexpr uint32_t kTypes[16] = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 10, 0, 0, 0, 0, 0};

void freeText(char* text) { ZQXCrypt_Free(text); }

void readCertificate(ZQXCryptHandle* cert) {
  char* text = nullptr;
  char buffer[32];
  ZQXCryptBlob blob{0, nullptr};
  for (uint32_t flags : {0u, 0x10000u, 0x20000u, 0x40000u, 0x80000u, 0x100000u}) {
    if (ZQXCrypt_CertGetSubject(cert, flags, &text) == 0) freeText(text);
  }
  if (ZQXCrypt_CertGetIssuer(cert, 0, &text) == 0) freeText(text);
  if (ZQXCrypt_CertGetSignatureAlgorithm(cert, 0, &text) == 0) freeText(text);
  ZQXCrypt_CertGetNotBefore(cert, 0, buffer);
  ZQXCrypt_CertGetNotAfter(cert, 0, buffer);
  ZQXCrypt_CertGetVersion(cert, 0, buffer);
  if (ZQXCrypt_CertGetSerialNumber(cert, 0, &blob) == 0) ZQXCrypt_FreeBlob(&blob);
  if (ZQXCrypt_CertGetDigest(cert, 4, &blob) == 0) ZQXCrypt_FreeBlob(&blob);
  ZQXCryptHandle* key = nullptr;
  if (ZQXCrypt_CertGetPublicKey(cert, &key) == 0) ZQXCrypt_FreeHandle(key);
  ZQXCrypt_ValidateCertificate(cert, "CN=Test\nSN=0A1B;ff", 1000000000);
  ZQXCrypt_ValidateCertificateEx(cert, "O=Bank", "C=TW\nSN!=01", 0x80010);
  for (int type = 1; type <= 10; ++type) {
    if (ZQXCrypt_CertGetExtensionByType(cert, type, &text) == 0) freeText(text);
  }
  static const char* const kExtensions[] = {"keyUsage", "extendedKeyUsage", "subjectAltName", "issuerAltName",
                                            "basicConstraints", "certificatePolicies", "authorityKeyIdentifier",
                                            "crlDistributionPoints", "authorityInfoAccess", "nsCertType",
                                            "subjectKeyIdentifier"};
  for (const char* name : kExtensions) {
    ZQXCryptExtValue value{};
    if (ZQXCrypt_CertGetExtension(cert, name, 0, &value, nullptr) == 0)
      zqxCryptFreeExtValue(zqxCryptObjTextToNid(name), &value);
  }
  for (const char* attribute : {"2.16.886.1.100.2.51", "2.16.886.1.100.2.1", "2.16.886.1.100.2.102"}) {
    if (ZQXCrypt_CertGetSubjectDirectoryAttrs(cert, attribute, 0, &blob) == 0) ZQXCrypt_FreeBlob(&blob);
  }
  if (ZQXCrypt_CertGetUnknownExtension(cert, "appleMerchantID", 0, &blob) == 0) ZQXCrypt_FreeBlob(&blob);
  int bits = 0;
  ZQXCrypt_CertGetKeyUsage(cert, &bits);
}

void readTexts(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  ZQXCryptBlob blob{0, nullptr};
  if (ZQXCrypt_Decode(text, static_cast<int>(size), &blob, "CERTIFICATE;X509 CRL;PKCS7") == 0)
    ZQXCrypt_FreeBlob(&blob);
  unsigned char* bytes = nullptr;
  int length = 0;
  zqxCryptHexDecode(text, static_cast<int>(size), &bytes, &length);
  ZQXCrypt_Free(bytes);
  const unsigned char* cursor = data;
  int indefinite = 0;
  uint32_t derLength = 0;
  zqxCrypt_ASN1_getLength(&cursor, &indefinite, &derLength, static_cast<long>(size));
  // The PEM block reader wants a zero-terminated text.
  std::string copy(text, size);
  const char* pem = copy.c_str();
  // Every answer but the last moves the cursor on.
  for (int read = 0; read >= 0;) {
    const char* before = pem;
    read = zqxCryptReadPEMBlock(&pem, copy.c_str() + copy.size(), "CERTIFICATE", &bytes, &length);
    if (read == 0) ZQXCrypt_Free(bytes);
    if (read >= 0 && pem <= before) __builtin_trap();
  }
  // The same text as a store's certificates and lists.
  ZQXCryptHandle* store = nullptr;
  if (ZQXCrypt_LoadStore(&store, copy.c_str(), copy.c_str()) == 0) ZQXCrypt_FreeHandle(store);
}

}  // namespace

// OpenSSL's tables and providers are set up once, outside the inputs. The
// legacy provider's child library context outlives OpenSSL's own clean-up
// at exit, so its one-time allocations are kept out of the leak check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __lsan_disable();
  ZQXCrypt_Init();
  __lsan_enable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  const uint32_t type = kTypes[selector & 0x0F];
  if (type == 0) {
    readTexts(data, size);
    return 0;
  }
  const uint32_t flags = (selector & 0x10) != 0 ? 0x2000 : 0;
  const char* password = (selector & 0x20) != 0 ? "fuzz" : nullptr;
  ZQXCryptHandle* handle = nullptr;
  int rc = type == 10 ? zqxCryptOCSPReqMethod()->decode(&handle, data, static_cast<int>(size), flags, password)
                      : ZQXCrypt_DecodeObject(&handle, type, data, static_cast<int>(size), flags, password);
  if (rc != 0) return 0;
  ZQXCryptBlob out{0, nullptr};
  if (ZQXCrypt_EncodeObject(handle, type, &out, 0, nullptr) == 0) ZQXCrypt_FreeBlob(&out);
  uint32_t armour = 1;
  if (type != 6 && ZQXCrypt_EncodeObject(handle, type, &out, 0x1000, &armour) == 0) ZQXCrypt_FreeBlob(&out);
  if (type == 1) readCertificate(handle);
  ZQXCrypt_FreeHandle(handle);
  return 0;
}
