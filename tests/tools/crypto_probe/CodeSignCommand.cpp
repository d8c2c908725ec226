// Code signing and signatures made elsewhere; DER on stdout.
//   codesign --cert C --key K --ca F --in HASHFILE [--no-store]
//   p7-external --cert C --sig F --in F [--hash H] [--flags N]
//   digest-info --digest HEX [--code N]: the DER DigestInfo in hex
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Takes ownership of p7 and of the failure code from the step before. It encodes the object as DER
// only if rc is still 0, then frees the blob and the handle on every path; a signing or encoding
// failure is reported under the given name, and a failed write returns 1.
int writeSignature(int rc, ZQXCryptHandle* p7, const char* what) {
  ZQXCryptBlob der{0, nullptr};
  if (rc == 0) rc = ZQXCrypt_EncodeObject(p7, ZQX_TYPE_PKCS7, &der, 0, nullptr);
  bool written = rc == 0 && writeOut(der.bytes, der.length);
  ZQXCrypt_FreeBlob(&der);
  ZQXCrypt_FreeHandle(p7);
  if (rc != 0) return fail(what, rc);
  return written ? 0 : 1;
}

int runCodeSign(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  // --no-store is removed from the arguments before parsing, so Options never sees it as an
  // unknown option.
  bool noStore = takeFlags(&args, {"no-store"})[0];
  Options opts;
  // --ca is required unless --no-store is given.
  if (!opts.parse(args, {"cert", "key", "ca", "in"}) || !opts.has("cert") || !opts.has("key") || !opts.has("in") ||
      (!noStore && !opts.has("ca")))
    return 2;
  std::vector<unsigned char> hash;
  if (!readFile(opts.get("in"), &hash)) return fail("reading the input", 0);
  int rc = 0;
  // With --no-store the store stays null and rc stays 0, so signing proceeds without one.
  ZQXCryptHandle* store = noStore ? nullptr : loadStoreFiles(opts.get("ca"), "", &rc);
  if (rc != 0) return fail("loading the store", rc);
  ZQXCryptHandle* cert = loadCert(opts.get("cert"));
  ZQXCryptHandle* key = loadKey(opts.get("key"));
  ZQXCryptHandle* p7 = nullptr;
  // If either the certificate or the key failed to load, rc becomes -1, and writeSignature reports
  // it under "codesign".
  rc = cert != nullptr && key != nullptr ? 0 : -1;
  if (rc == 0)
    rc = ZQXCrypt_CodeSignHash(cert, key, store, hash.data(), static_cast<int>(hash.size()), nullptr, "description",
                               "https://example.invalid/", 0, &p7);
  // The inputs are released before the signature is written, because writeSignature needs only p7.
  ZQXCrypt_FreeHandle(cert);
  ZQXCrypt_FreeHandle(key);
  ZQXCrypt_FreeHandle(store);
  return writeSignature(rc, p7, "codesign");
}

int runExternal(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "sig", "in", "hash", "flags"}) || !opts.has("cert") || !opts.has("sig") ||
      !opts.has("in"))
    return 2;
  std::vector<unsigned char> certText, sig, content;
  if (!readFile(opts.get("cert"), &certText) || !readFile(opts.get("sig"), &sig) ||
      !readFile(opts.get("in"), &content))
    return fail("reading the input", 0);
  // The digest code is 4 unless --hash names one.
  int code = opts.has("hash") ? digestCode(opts.get("hash")) : 4;
  auto flags = static_cast<uint32_t>(opts.has("flags") ? std::strtoul(opts.get("flags").c_str(), nullptr, 0) : 0);
  ZQXCryptHandle* p7 = nullptr;
  // The certificate file's bytes are passed as text with their length, not decoded into a handle
  // first.
  int rc = zqxCrypt_GeneratePKCS7WithCertText(sig.data(), static_cast<int>(sig.size()),
                                              reinterpret_cast<const char*>(certText.data()),
                                              static_cast<int>(certText.size()), content.data(),
                                              static_cast<int>(content.size()), flags, static_cast<uint32_t>(code), &p7);
  return writeSignature(rc, p7, "p7-external");
}

int runDigestInfo(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> digest;
  if (!opts.parse(args, {"digest", "code"}) || !opts.has("digest") || !parseHex(opts.get("digest"), &digest)) return 2;
  unsigned char* der = nullptr;
  int length = 0;
  int rc = zqxCrypt_EncodeDigestInfo(digest.data(), static_cast<int>(digest.size()),
                                     opts.has("code") ? std::atoi(opts.get("code").c_str()) : 0, &der, &length);
  if (rc != 0) return fail("digest-info", rc);
  printHex(der, static_cast<std::size_t>(length));
  // This DER buffer is released with OPENSSL_free, unlike the other outputs here, which are freed
  // through the library's own calls.
  OPENSSL_free(der);
  return 0;
}

// Registered at static initialization like the other commands; the usage text shows --ca, which
// --no-store makes optional.
[[maybe_unused]] const bool kCodeSign =
    addCommand({"codesign", "--cert C --key K --ca F --in HASHFILE [--no-store]", runCodeSign});
[[maybe_unused]] const bool kExternal =
    addCommand({"p7-external", "--cert C --sig F --in F [--hash H] [--flags N]", runExternal});
[[maybe_unused]] const bool kDigestInfo = addCommand({"digest-info", "--digest HEX [--code N]", runDigestInfo});

}  // namespace
}  // namespace brix::probe
