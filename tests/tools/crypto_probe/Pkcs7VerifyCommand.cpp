// pkcs7-verify --in F [--content F] --ca C [--crl L] [--time SECONDS]:
// prints the verification result code. The signer's chain is checked
// against the CA file, with the CRL walk when a CRL file is given.
#include <cstdio>
#include <cstdlib>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

int runPkcs7Verify(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"in", "content", "ca", "crl", "time"}) || !opts.has("in") || !opts.has("ca")) return 2;
  std::vector<unsigned char> der;
  std::vector<unsigned char> content;
  if (!readFile(opts.get("in"), &der)) return fail("reading the input", 0);
  bool detached = opts.has("content");
  if (detached && !readFile(opts.get("content"), &content)) return fail("reading the content", 0);
  int rc = 0;
  ZQXCryptHandle* store = loadStoreFiles(opts.get("ca"), opts.has("crl") ? opts.get("crl") : "", &rc);
  if (store == nullptr) {
    // A store that cannot be loaded is the answer too (a CRL without its
    // issuer, for example).
    std::printf("%d\n", rc);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  ZQXCryptHandle* sig = nullptr;
  rc = ZQXCrypt_DecodeObject(&sig, ZQX_TYPE_PKCS7, der.data(), static_cast<int>(der.size()), 0, nullptr);
  if (rc == 0) {
    uint32_t flags = (opts.has("crl") ? ZQX_VERIFY_CHAIN_CRL : ZQX_VERIFY_CHAIN) | (detached ? ZQX_VERIFY_DETACHED : 0u);
    int64_t when = opts.has("time") ? std::strtoll(opts.get("time").c_str(), nullptr, 10) : 0;
    rc = ZQXCrypt_Verify(store, sig, detached ? content.data() : nullptr, static_cast<int>(content.size()), nullptr, 0,
                         flags, when, nullptr, nullptr);
  }
  std::printf("%d\n", rc);
  ZQXCrypt_FreeHandle(sig);
  ZQXCrypt_FreeHandle(store);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

[[maybe_unused]] const bool kRegistered =
    addCommand({"pkcs7-verify", "--in F [--content F] --ca C [--crl L] [--time SECONDS]", runPkcs7Verify});

}  // namespace
}  // namespace brix::probe
