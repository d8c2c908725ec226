// Bundle commands; binary output on stdout.
//   bundle-cert --in F [--index N]: the certificate DER
//   bundle-p12 --in F --pass P --cert PEM [--index N]: PKCS#12 DER
//   tdes-decrypt --key HEX --iv HEX --in F: two-key triple-DES CBC, no padding
#include <cstdlib>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptBundle.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// An absent --index selects entry 0, and so does text that atoi cannot read as a number, so
// "--index abc" also picks the first entry.
int indexOf(const Options& opts) { return opts.has("index") ? std::atoi(opts.get("index").c_str()) : 0; }

// Takes ownership of a buffer the library allocated and frees it whether or not the write
// succeeded, so callers must not free it again; returns 0 on a full write, otherwise 1.
int emit(unsigned char* bytes, int length) {
  bool written = writeOut(bytes, length);
  ZQXCrypt_Free(bytes);
  return written ? 0 : 1;
}

int runBundleCert(const std::vector<std::string>& args) {
  Options opts;
  // Exit status 2 marks a usage error: an unknown option or a missing --in.
  if (!opts.parse(args, {"in", "index"}) || !opts.has("in")) return 2;
  std::vector<unsigned char> bundle;
  // A read failure carries no library code, so 0 is reported with the message.
  if (!readFile(opts.get("in"), &bundle)) return fail("reading the input", 0);
  unsigned char* out = nullptr;
  int length = 0;
  int rc = ZQXCrypt_CertBundleGetCertificate(bundle.data(), static_cast<int>(bundle.size()), indexOf(opts), &out,
                                             &length);
  // The output buffer reaches emit only when rc is 0; on failure the library's code is reported
  // instead.
  return rc != 0 ? fail("bundle-cert", rc) : emit(out, length);
}

int runBundleP12(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"in", "pass", "cert", "index"}) || !opts.has("in") || !opts.has("pass") ||
      !opts.has("cert"))
    return 2;
  std::vector<unsigned char> bundle;
  if (!readFile(opts.get("in"), &bundle)) return fail("reading the input", 0);
  // A certificate that cannot be loaded ends the command with status 1 before the bundle is
  // touched.
  ZQXCryptHandle* cert = loadCert(opts.get("cert"));
  if (cert == nullptr) return 1;
  unsigned char* out = nullptr;
  int length = 0;
  int rc = ZQXCrypt_KeyBundleToPKCS12(bundle.data(), static_cast<int>(bundle.size()), opts.get("pass").c_str(), cert,
                                      indexOf(opts), &out, &length);
  // The certificate handle is released before rc is checked, so both the success and failure paths
  // free it exactly once.
  ZQXCrypt_FreeHandle(cert);
  return rc != 0 ? fail("bundle-p12", rc) : emit(out, length);
}

int runTdesDecrypt(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> key, iv, in;
  // The key must decode to exactly 16 bytes (two 8-byte DES keys) and the IV to 8 bytes; any other
  // size, like a malformed hex text, is a usage error with status 2.
  if (!opts.parse(args, {"key", "iv", "in"}) || !opts.has("key") || !opts.has("iv") || !opts.has("in") ||
      !parseHex(opts.get("key"), &key) || !parseHex(opts.get("iv"), &iv) || key.size() != 16 || iv.size() != 8)
    return 2;
  if (!readFile(opts.get("in"), &in)) return fail("reading the input", 0);
  // CBC without padding keeps the length, so the output is sized to the input: a 24-byte input
  // yields 24 bytes.
  std::vector<unsigned char> out(in.size());
  int rc = zqxCryptTripleDESDecrypt(key.data(), iv.data(), out.data(), in.data(), static_cast<int>(in.size()));
  if (rc != 0) return fail("tdes-decrypt", rc);
  return writeOut(out.data(), static_cast<int>(out.size())) ? 0 : 1;
}

// Each command registers during static initialization; the bool only holds addCommand's result so
// that the call is made.
[[maybe_unused]] const bool kCert = addCommand({"bundle-cert", "--in F [--index N]", runBundleCert});
[[maybe_unused]] const bool kP12 =
    addCommand({"bundle-p12", "--in F --pass P --cert PEM [--index N]", runBundleP12});
[[maybe_unused]] const bool kTdes = addCommand({"tdes-decrypt", "--key HEX --iv HEX --in F", runTdesDecrypt});

}  // namespace
}  // namespace brix::probe
