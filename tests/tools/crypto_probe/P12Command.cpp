// p12-info --in F [--pass P]: "keys N ca N user N" of an unpacked PKCS#12.
// p12-sign --in F --pass P --data D [--flags N] [--code N]: base64 SignedData.
// p12-create --key K --cert C [--ca CA] --pass P: PKCS#12 DER on stdout.
#include <cstdio>
#include <cstdlib>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptKeys.h"
#include "crypto/ZQXCryptP12.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Returns null when --pass is absent, so the library gets no password rather than an empty one;
// the pointer stays valid only while opts lives.
const char* passwordOf(const Options& opts) { return opts.has("pass") ? opts.get("pass").c_str() : nullptr; }

int runP12Info(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"in", "pass"}) || !opts.has("in")) return 2;
  std::vector<unsigned char> der;
  if (!readFile(opts.get("in"), &der)) return fail("reading the input", 0);
  ZQXCryptHandle* p12 = nullptr;
  // Decoding, unpacking and the three counts run only while rc stays 0, so the first failing call
  // stops the rest and its code is the one reported.
  int rc = ZQXCrypt_DecodeObject(&p12, ZQX_TYPE_PKCS12, der.data(), static_cast<int>(der.size()), 0, nullptr);
  if (rc == 0) rc = ZQXCrypt_P12Unpack(p12, passwordOf(opts));
  int keys = 0, ca = 0, user = 0;
  if (rc == 0) rc = ZQXCrypt_P12GetPrivateKeyCount(p12, nullptr, &keys);
  if (rc == 0) rc = ZQXCrypt_P12GetCACertificateCount(p12, nullptr, &ca);
  if (rc == 0) rc = ZQXCrypt_P12GetUserCertificateCount(p12, nullptr, &user);
  // The handle is released before the result is checked, so the success path and the failure path
  // both free it.
  ZQXCrypt_FreeHandle(p12);
  if (rc != 0) return fail("p12-info", rc);
  std::printf("keys %d ca %d user %d\n", keys, ca, user);
  return 0;
}

int runP12Sign(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"in", "pass", "data", "flags", "code"}) || !opts.has("in") || !opts.has("data")) return 2;
  std::vector<unsigned char> der, data;
  if (!readFile(opts.get("in"), &der) || !readFile(opts.get("data"), &data)) return fail("reading the input", 0);
  // strtoul with base 0 takes decimal, 0x hex or leading-zero octal, so "0x10" and "16" both give
  // 16.
  uint32_t flags = opts.has("flags") ? std::strtoul(opts.get("flags").c_str(), nullptr, 0) : 0;
  // The default code 4 is the one digestCode gives for sha256.
  uint32_t code = opts.has("code") ? std::strtoul(opts.get("code").c_str(), nullptr, 0) : 4;
  char* text = nullptr;
  int rc = ZQXCrypt_P12Sign(der.data(), static_cast<int>(der.size()), passwordOf(opts), data.data(),
                            static_cast<int>(data.size()), flags, nullptr, code, &text);
  if (rc != 0) return fail("p12-sign", rc);
  std::printf("%s", text);
  ZQXCrypt_Free(text);
  return 0;
}

int runP12Create(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"key", "cert", "ca", "pass"}) || !opts.has("key") || !opts.has("cert")) return 2;
  ZQXCryptHandle* key = loadKey(opts.get("key"));
  ZQXCryptHandle* cert = loadCert(opts.get("cert"));
  ZQXCryptHandle* ca = opts.has("ca") ? loadCert(opts.get("ca")) : nullptr;
  unsigned char* out = nullptr;
  int length = 0;
  // When --ca was given but failed to load, rc becomes -1 instead of building a file without the
  // CA; &ca serves as a one-element array whose count is 1 or 0.
  int rc = key != nullptr && cert != nullptr && (ca != nullptr || !opts.has("ca"))
               ? ZQXCrypt_CreatePKCS12(key, cert, &ca, ca != nullptr ? 1 : 0, &out, &length, passwordOf(opts))
               : -1;
  // Output is written only after a successful create; a failed write leaves rc at 0 but makes the
  // exit code 1.
  bool written = rc == 0 && writeOut(out, length);
  ZQXCrypt_Free(out);
  ZQXCrypt_FreeHandle(ca);
  ZQXCrypt_FreeHandle(cert);
  ZQXCrypt_FreeHandle(key);
  if (rc != 0) return fail("p12-create", rc);
  return written ? 0 : 1;
}

// Registration runs during static initialization; addCommand returns false for an already taken
// name, and the value is otherwise unused.
[[maybe_unused]] const bool kInfo = addCommand({"p12-info", "--in F [--pass P]", runP12Info});
[[maybe_unused]] const bool kSign =
    addCommand({"p12-sign", "--in F --data D [--pass P] [--flags N] [--code N]", runP12Sign});
[[maybe_unused]] const bool kCreate =
    addCommand({"p12-create", "--key K --cert C [--ca CA] [--pass P]", runP12Create});

}  // namespace
}  // namespace brix::probe
