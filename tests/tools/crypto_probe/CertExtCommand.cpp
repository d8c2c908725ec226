// cert-ext --cert FILE TYPE: the text of an extension reading as the library
// returns it. TYPE 1 to 10 (CRL distribution point, policy, access location,
// authority and subject key identifiers, basic constraints, key usage,
// alternative names, the UTF8String extension), or sda:ATTRIBUTE for a
// subject-directory attribute (text values as they are, others as hex).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptExtensions.h"
#include "tests/tools/crypto_probe/CertProbeInput.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

int directoryAttribute(ZQXCryptHandle* cert, const std::string& attribute) {
  ZQXCryptBlob blob{0, nullptr};
  int rc = ZQXCrypt_CertGetSubjectDirectoryAttrs(cert, attribute.c_str(), 0, &blob);
  if (rc != 0) return fail("cert-ext", rc);
  bool printable = true;
  std::size_t textLength = strnlen(reinterpret_cast<char*>(blob.bytes), static_cast<std::size_t>(blob.length));
  for (std::size_t i = 0; i < textLength; ++i) printable = printable && blob.bytes[i] >= 0x20 && blob.bytes[i] < 0x7F;
  if (printable && textLength > 0) {
    std::printf("%.*s\n", static_cast<int>(textLength), reinterpret_cast<char*>(blob.bytes));
  } else {
    for (int i = 0; i < blob.length; ++i) std::printf("%02X", blob.bytes[i]);
    std::printf("\n");
  }
  ZQXCrypt_FreeBlob(&blob);
  return 0;
}

int runCertExt(const std::vector<std::string>& args) {
  std::string file, type;
  if (!certAndName(args, &file, &type)) return 2;
  int number = 0;
  const bool isAttribute = type.rfind("sda:", 0) == 0;
  if (!isAttribute) {
    char* end = nullptr;
    number = static_cast<int>(std::strtol(type.c_str(), &end, 10));
    if (type.empty() || *end != '\0') {
      std::fprintf(stderr, "crypto_probe: unknown extension type '%s'\n", type.c_str());
      return 2;
    }
  }
  ZQXCryptHandle* cert = nullptr;
  if (int rc = readCertificate(file, &cert); rc != 0) return fail("reading the certificate", rc);
  int status = 0;
  if (isAttribute) {
    status = directoryAttribute(cert, type.substr(4));
  } else {
    char* text = nullptr;
    int rc = ZQXCrypt_CertGetExtensionByType(cert, number, &text);
    if (rc != 0) {
      status = fail("cert-ext", rc);
    } else {
      // Texts may end in a line feed of their own; they are printed as they are.
      std::fputs(text, stdout);
      if (text[0] == '\0' || text[std::strlen(text) - 1] != '\n') std::fputc('\n', stdout);
      ZQXCrypt_Free(text);
    }
  }
  ZQXCrypt_FreeHandle(cert);
  return status;
}

[[maybe_unused]] const bool kRegistered = addCommand({"cert-ext", "--cert FILE TYPE|sda:ATTRIBUTE", runCertExt});

}  // namespace
}  // namespace brix::probe
