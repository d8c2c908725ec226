// envelope --cert C --in F [--cipher N] [--padding N]: CMS EnvelopedData DER
// on stdout (AES-256-CBC and PKCS#1 v1.5 unless told otherwise).
// decrypt-envelope --cert C --key K --in F: the decrypted content on stdout.
#include <cstdio>
#include <cstdlib>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Reads the whole input and encrypts it to the one certificate in certs. --cipher and --padding
// are parsed with strtoul base 0, so "16", "0x10" and "020" are equal. The defaults 7 and 0 are
// passed to the library as plain numbers.
int runEnvelope(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "in", "cipher", "padding"}) || !opts.has("cert") || !opts.has("in")) return 2;
  std::vector<unsigned char> data;
  if (!readFile(opts.get("in"), &data)) return fail("reading the input", 0);
  uint32_t cipher = opts.has("cipher") ? static_cast<uint32_t>(std::strtoul(opts.get("cipher").c_str(), nullptr, 0)) : 7;
  uint32_t padding = opts.has("padding") ? static_cast<uint32_t>(std::strtoul(opts.get("padding").c_str(), nullptr, 0)) : 0;
  ZQXCryptHandle* cert = loadCert(opts.get("cert"));
  // A certificate that fails to load exits 1 without going through fail.
  if (cert == nullptr) return 1;
  ZQXCryptBlob out{0, nullptr};
  ZQXCryptHandle* certs[] = {cert};
  int rc = ZQXCrypt_Encrypt(certs, 1, data.data(), static_cast<int>(data.size()), cipher, padding, &out);
  // Output is written only on success. A write failure gives exit 1, while an encryption failure
  // is reported through fail.
  bool written = rc == 0 && writeOut(out.bytes, out.length);
  ZQXCrypt_FreeBlob(&out);
  ZQXCrypt_FreeHandle(cert);
  if (rc != 0) return fail("envelope", rc);
  return written ? 0 : 1;
}

// Only --key and --in are checked. Without --cert, cert stays null and is passed to
// ZQXCrypt_Decrypt as null.
int runDecryptEnvelope(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "key", "in"}) || !opts.has("key") || !opts.has("in")) return 2;
  std::vector<unsigned char> der;
  if (!readFile(opts.get("in"), &der)) return fail("reading the input", 0);
  ZQXCryptHandle* cert = opts.has("cert") ? loadCert(opts.get("cert")) : nullptr;
  ZQXCryptHandle* key = loadKey(opts.get("key"));
  // rc -1 covers a key that did not load, or a --cert that was given but did not load, and it is
  // reported through fail.
  int rc = key != nullptr && (cert != nullptr || !opts.has("cert")) ? 0 : -1;
  ZQXCryptBlob out{0, nullptr};
  if (rc == 0) rc = ZQXCrypt_Decrypt(cert, key, der.data(), static_cast<int>(der.size()), 0, &out);
  bool written = rc == 0 && writeOut(out.bytes, out.length);
  ZQXCrypt_FreeBlob(&out);
  ZQXCrypt_FreeHandle(key);
  ZQXCrypt_FreeHandle(cert);
  if (rc != 0) return fail("decrypt-envelope", rc);
  return written ? 0 : 1;
}

[[maybe_unused]] const bool kEnvelope =
    addCommand({"envelope", "--cert C --in F [--cipher N] [--padding N]", runEnvelope});
[[maybe_unused]] const bool kDecrypt =
    addCommand({"decrypt-envelope", "--cert C --key K --in F", runDecryptEnvelope});

}  // namespace
}  // namespace brix::probe
