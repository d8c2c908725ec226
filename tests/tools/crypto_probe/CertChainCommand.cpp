// cert-chain --cert F --ca C [--crl L] [--add-crl L] [--time SECONDS]: the
// chain verification code of the certificate against a store loaded from
// the CA file (and the CRL file, which selects the CRL walk); --add-crl adds
// one more CRL file to that store first, as a later update would.
// cert-signature --cert F --issuer I: the code of checking the certificate's
// signature with the issuer certificate's public key.
// cert-validate --cert F [--time SECONDS]: the validity-time code.
// Each prints the code on stdout. Certificates may be PEM or DER.
#include <cstdio>
#include <cstdlib>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptStore.h"
#include "tests/tools/crypto_probe/CertProbeInput.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

int printCode(int rc) {
  std::printf("%d\n", rc);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int64_t timeOption(const Options& opts) {
  return opts.has("time") ? std::strtoll(opts.get("time").c_str(), nullptr, 10) : 0;
}

// Moves the CRL of a PEM file into the store.
int addCrl(ZQXCryptHandle* store, const std::string& path) {
  std::vector<unsigned char> pem;
  if (!readFile(path, &pem)) return fail("reading the CRL", 0);
  ZQXCryptHandle* crl = nullptr;
  int rc = ZQXCrypt_DecodeObject(&crl, ZQX_TYPE_CRL, pem.data(), static_cast<int>(pem.size()), ZQX_FLAG_TEXT_INPUT,
                                 nullptr);
  if (rc == 0) rc = ZQXCrypt_AddCRLToStore(store, crl);
  ZQXCrypt_FreeHandle(crl);
  return rc;
}

int runCertChain(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "ca", "crl", "add-crl", "time"}) || !opts.has("cert") || !opts.has("ca")) return 2;
  ZQXCryptHandle* cert = nullptr;
  if (int rc = readCertificate(opts.get("cert"), &cert); rc != 0) return fail("reading the certificate", rc);
  int rc = 0;
  ZQXCryptHandle* store = loadStoreFiles(opts.get("ca"), opts.has("crl") ? opts.get("crl") : "", &rc);
  if (store != nullptr && opts.has("add-crl")) {
    rc = addCrl(store, opts.get("add-crl"));
    if (rc != 0) rc = fail("adding the CRL", rc);
  }
  int result = 1;
  if (store != nullptr && rc == 0) {
    uint32_t flags = opts.has("crl") || opts.has("add-crl") ? 0x2u : 0u;
    result = printCode(ZQXCrypt_VerifyCertChain(cert, store, flags, static_cast<int32_t>(timeOption(opts))));
  } else if (store == nullptr) {
    result = fail("loading the store", rc);
  }
  ZQXCrypt_FreeHandle(store);
  ZQXCrypt_FreeHandle(cert);
  return result;
}

int runCertSignature(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "issuer"}) || !opts.has("cert") || !opts.has("issuer")) return 2;
  ZQXCryptHandle* cert = nullptr;
  ZQXCryptHandle* issuer = nullptr;
  ZQXCryptHandle* key = nullptr;
  int rc = readCertificate(opts.get("cert"), &cert);
  if (rc == 0) rc = readCertificate(opts.get("issuer"), &issuer);
  if (rc == 0) rc = ZQXCrypt_CertGetPublicKey(issuer, &key);
  int result = rc != 0 ? fail("reading the certificates", rc) : printCode(cert->objectMethods->verify(cert, key));
  ZQXCrypt_FreeHandle(key);
  ZQXCrypt_FreeHandle(issuer);
  ZQXCrypt_FreeHandle(cert);
  return result;
}

int runCertValidate(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "time"}) || !opts.has("cert")) return 2;
  ZQXCryptHandle* cert = nullptr;
  if (int rc = readCertificate(opts.get("cert"), &cert); rc != 0) return fail("reading the certificate", rc);
  int result = printCode(ZQXCrypt_ValidateCertificate(cert, nullptr, static_cast<int32_t>(timeOption(opts))));
  ZQXCrypt_FreeHandle(cert);
  return result;
}

[[maybe_unused]] const bool kChain =
    addCommand({"cert-chain", "--cert F --ca C [--crl L] [--add-crl L] [--time SECONDS]", runCertChain});
[[maybe_unused]] const bool kSignature = addCommand({"cert-signature", "--cert F --issuer I", runCertSignature});
[[maybe_unused]] const bool kValidate = addCommand({"cert-validate", "--cert F [--time SECONDS]", runCertValidate});

}  // namespace
}  // namespace brix::probe
