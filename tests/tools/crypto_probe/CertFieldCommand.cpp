// cert-field --cert FILE FIELD: one field of a certificate as the library
// returns it. FIELD: subject, issuer, subject-cn, subject-email, subject-o,
// subject-ou, subject-c (name texts, CR LF kept); notbefore, notafter (time
// texts); serial (upper-case hex of the content bytes); version; sigalg;
// md5 ... sha512 (upper-case hex of the certificate's digest).
#include <cstdio>
#include <map>

#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "tests/tools/crypto_probe/CertProbeInput.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Takes the text by address: the call that fills it is an argument too.
int printText(int rc, char** text) {
  if (rc != 0) return fail("cert-field", rc);
  std::printf("%s\n", *text);
  ZQXCrypt_Free(*text);
  return 0;
}

// Bytes as the library's hexadecimal text.
int printHex(int rc, ZQXCryptBlob* blob) {
  if (rc != 0) return fail("cert-field", rc);
  char* hex = nullptr;
  int length = 0;
  rc = zqxCryptHexEncode(blob->bytes, blob->length, &hex, &length);
  ZQXCrypt_FreeBlob(blob);
  if (rc != 0) return fail("hex encoding", rc);
  std::printf("%s\n", hex);
  ZQXCrypt_Free(hex);
  return 0;
}

int field(ZQXCryptHandle* cert, const std::string& name) {
  static const std::map<std::string, std::uint32_t> kSubjectFields = {
      {"subject", 0},          {"subject-cn", 0x10000},  {"subject-email", 0x20000},
      {"subject-o", 0x40000},  {"subject-ou", 0x80000},  {"subject-c", 0x100000},
  };
  char* text = nullptr;
  char buffer[32] = {0};
  ZQXCryptBlob blob{0, nullptr};
  if (auto it = kSubjectFields.find(name); it != kSubjectFields.end())
    return printText(ZQXCrypt_CertGetSubject(cert, it->second, &text), &text);
  if (name == "issuer") return printText(ZQXCrypt_CertGetIssuer(cert, 0, &text), &text);
  if (name == "sigalg") return printText(ZQXCrypt_CertGetSignatureAlgorithm(cert, 0, &text), &text);
  if (name == "notbefore" || name == "notafter" || name == "version") {
    int rc = name == "notbefore"  ? ZQXCrypt_CertGetNotBefore(cert, 0, buffer)
             : name == "notafter" ? ZQXCrypt_CertGetNotAfter(cert, 0, buffer)
                                  : ZQXCrypt_CertGetVersion(cert, 0, buffer);
    if (rc != 0) return fail("cert-field", rc);
    std::printf("%s\n", buffer);
    return 0;
  }
  if (name == "serial") return printHex(ZQXCrypt_CertGetSerialNumber(cert, 0, &blob), &blob);
  if (int code = digestCode(name); code >= 0)
    return printHex(ZQXCrypt_CertGetDigest(cert, static_cast<std::uint32_t>(code), &blob), &blob);
  std::fprintf(stderr, "crypto_probe: unknown field '%s'\n", name.c_str());
  return 2;
}

int runCertField(const std::vector<std::string>& args) {
  std::string file, name;
  if (!certAndName(args, &file, &name)) return 2;
  ZQXCryptHandle* cert = nullptr;
  if (int rc = readCertificate(file, &cert); rc != 0) return fail("reading the certificate", rc);
  int rc = field(cert, name);
  ZQXCrypt_FreeHandle(cert);
  return rc;
}

[[maybe_unused]] const bool kRegistered = addCommand({"cert-field", "--cert FILE FIELD", runCertField});

}  // namespace
}  // namespace brix::probe
