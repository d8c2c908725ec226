// pkcs7-sign --cert C --key K --in F [--hash ALG] [--detached] [--attrs]
// [--pss] [--chain CA]: SignedData DER on stdout (SHA-256 unless --hash).
#include <cstdio>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

int runPkcs7Sign(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  // f holds the flags in the order they are named: f[0] detached, f[1] attrs, f[2] pss.
  std::vector<bool> f = takeFlags(&args, {"detached", "attrs", "pss"});
  Options opts;
  if (!opts.parse(args, {"cert", "key", "in", "hash", "chain"}) || !opts.has("cert") || !opts.has("key") ||
      !opts.has("in"))
    return 2;
  int code = opts.has("hash") ? digestCode(opts.get("hash")) : 4;
  if (code < 0) return 2;
  std::vector<unsigned char> data;
  if (!readFile(opts.get("in"), &data)) return fail("reading the input", 0);
  ZQXCryptHandle* cert = loadCert(opts.get("cert"));
  ZQXCryptHandle* key = loadKey(opts.get("key"));
  ZQXCryptHandle* store = nullptr;
  uint32_t flags = (f[0] ? ZQX_SIGN_DETACHED : 0u) | (f[1] ? ZQX_SIGN_ATTRIBUTES : 0u);
  // rc becomes -1 when either load failed; the loaders have already printed the reason.
  int rc = cert != nullptr && key != nullptr ? 0 : -1;
  if (rc == 0 && opts.has("chain")) {
    // The chain store takes no CRL; loadStoreFiles sets rc, so a store that fails to load also
    // skips the signing.
    store = loadStoreFiles(opts.get("chain"), "", &rc);
    flags |= ZQX_SIGN_CHAIN;
  }
  ZQXCryptHandle* sig = nullptr;
  if (rc == 0)
    rc = ZQXCrypt_Sign(cert, key, store, data.data(), static_cast<int>(data.size()), flags,
                       static_cast<uint32_t>(code) | (f[2] ? 0x80u : 0u), &sig);
  ZQXCryptBlob der{0, nullptr};
  // The signature handle is turned into a DER blob, which is what ends up on stdout.
  if (rc == 0) rc = ZQXCrypt_EncodeObject(sig, ZQX_TYPE_PKCS7, &der, 0, nullptr);
  bool written = rc == 0 && writeOut(der.bytes, der.length);
  // Every resource is released on both the success path and the failure path before the exit code
  // is chosen.
  ZQXCrypt_FreeBlob(&der);
  ZQXCrypt_FreeHandle(sig);
  ZQXCrypt_FreeHandle(store);
  ZQXCrypt_FreeHandle(key);
  ZQXCrypt_FreeHandle(cert);
  if (rc != 0) return fail("pkcs7-sign", rc);
  return written ? 0 : 1;
}

[[maybe_unused]] const bool kRegistered = addCommand(
    {"pkcs7-sign", "--cert C --key K --in F [--hash ALG] [--detached] [--attrs] [--pss] [--chain CA]", runPkcs7Sign});

}  // namespace
}  // namespace brix::probe
