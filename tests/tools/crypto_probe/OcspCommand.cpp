// ocsp-check asks a responder for the status of a certificate and prints the
// library's result code (0 good, 5416 unknown, 5020-5028 revoked, or the
// failure); ocsp-response checks an answer read from a file.
#include <cstdio>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptHttp.h"
#include "crypto/ZQXCryptOCSP.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Always exits 0 once the arguments parse. The library result, including load failures, is printed
// as a number instead of being turned into an exit status.
int runOcspCheck(const std::vector<std::string>& args) {
  Options o;
  if (!o.parse(args, {"cert", "ca", "url", "responder", "timeout-ms", "signer-cert", "signer-key"}) ||
      !o.has("cert") || !o.has("ca") || !o.has("url"))
    return 2;
  // The timeout is set before any request is made; std::stoi throws on non-numeric text.
  if (o.has("timeout-ms")) zqxCryptHttpSetTimeout(std::stoi(o.get("timeout-ms")));
  int rc = 0;
  // loadStoreFiles reports its own code through rc. That code is kept when the store fails, and
  // other load failures become ZQX_E_INVALID_ARG.
  ZQXCryptHandle* store = loadStoreFiles(o.get("ca"), "", &rc);
  ZQXCryptHandle* subject = loadCert(o.get("cert"));
  // Optional certificates and the signer key stay null when not given, and are passed to the
  // library as null.
  ZQXCryptHandle* responder = o.has("responder") ? loadCert(o.get("responder")) : nullptr;
  ZQXCryptHandle* signerCert = o.has("signer-cert") ? loadCert(o.get("signer-cert")) : nullptr;
  ZQXCryptHandle* signerKey = o.has("signer-key") ? loadKey(o.get("signer-key")) : nullptr;
  if (store == nullptr || subject == nullptr) {
    rc = rc != 0 ? rc : ZQX_E_INVALID_ARG;
  } else {
    ZQXCryptBlob raw{0, nullptr};
    // The raw answer blob is freed without being used, so only the returned code matters.
    rc = ZQXCrypt_OCSPVerifyCert(signerCert, signerKey, subject, store, responder, o.get("url").c_str(), 0, &raw);
    ZQXCrypt_FreeBlob(&raw);
  }
  // Frees all five handles, whether or not they were loaded.
  for (ZQXCryptHandle* h : {store, subject, responder, signerCert, signerKey}) ZQXCrypt_FreeHandle(h);
  std::printf("%d\n", rc);
  return 0;
}

// Verifies a stored answer against the optional responder certificate and prints the result code.
// Like ocsp-check, it exits 0 once the input file could be read.
int runOcspResponse(const std::vector<std::string>& args) {
  Options o;
  if (!o.parse(args, {"in", "responder"}) || !o.has("in")) return 2;
  std::vector<unsigned char> der;
  if (!readFile(o.get("in"), &der)) return fail("reading the answer", 0);
  ZQXCryptHandle* responder = o.has("responder") ? loadCert(o.get("responder")) : nullptr;
  int rc = ZQXCrypt_OCSPVerifyResponse(responder, static_cast<int>(der.size()), der.data());
  ZQXCrypt_FreeHandle(responder);
  std::printf("%d\n", rc);
  return 0;
}

[[maybe_unused]] const bool kCheck = addCommand(
    {"ocsp-check",
     "--cert PEM --ca PEM --url URL [--responder PEM] [--timeout-ms N] [--signer-cert PEM --signer-key PEM]",
     runOcspCheck});
[[maybe_unused]] const bool kResponse = addCommand({"ocsp-response", "--in DER [--responder PEM]", runOcspResponse});

}  // namespace
}  // namespace brix::probe

namespace brix::probe {
namespace {

// ocsp-by-req: a request made by the library (with an extra request
// extension when asked), its extensions read back, then posted; prints
// "GETMISSING BYOIDMISSING RESULT".
int runOcspByReq(const std::vector<std::string>& args) {
  Options o;
  if (!o.parse(args, {"cert", "ca", "url", "responder", "ext"}) || !o.has("cert") || !o.has("ca") || !o.has("url"))
    return 2;
  int rc = 0;
  ZQXCryptHandle* store = loadStoreFiles(o.get("ca"), "", &rc);
  ZQXCryptHandle* subject = loadCert(o.get("cert"));
  ZQXCryptHandle* responder = o.has("responder") ? loadCert(o.get("responder")) : nullptr;
  ZQXCryptHandle* req = nullptr;
  ZQXCryptHandle* answer = nullptr;
  // Both codes stay -1 in the output when the request was never built.
  int missing = -1;
  int missingByOid = -1;
  if (store == nullptr || subject == nullptr) rc = rc != 0 ? rc : ZQX_E_INVALID_ARG;
  if (rc == 0) rc = ZQXCrypt_CreateOCSPRequest(nullptr, subject, store, o.get("url").c_str(), 0, &req);
  // Adds a request extension under a fixed OID only when --ext is given.
  if (rc == 0 && o.has("ext")) rc = ZQXCrypt_OCSPReqAddReqExtensionByOID(req, "1.2.3.4.99", o.get("ext").c_str(), 0);
  if (rc == 0) {
    ZQXCryptBlob blob{0, nullptr};
    // Both lookups ask for an OID other than the one added above, so the printed codes show how
    // each getter reports an absent extension; the same blob serves both calls.
    missing = ZQXCrypt_OCSPReqGetReqExtension(req, "1.2.3.4.98", 0, &blob, nullptr);
    missingByOid = ZQXCrypt_OCSPReqGetReqExtensionByOID(req, "1.2.3.4.98", 0, &blob, nullptr);
    ZQXCrypt_FreeBlob(&blob);
    // The request is sent with null signer certificate and key, and the answer handle is freed
    // without being read.
    rc = ZQXCrypt_OCSPVerifyCertByOCSPReq(req, nullptr, nullptr, responder, o.get("url").c_str(), 0, &answer);
  }
  for (ZQXCryptHandle* h : {store, subject, responder, req, answer}) ZQXCrypt_FreeHandle(h);
  std::printf("%d %d %d\n", missing, missingByOid, rc);
  return 0;
}

[[maybe_unused]] const bool kByReq = addCommand(
    {"ocsp-by-req", "--cert PEM --ca PEM --url URL [--responder PEM] [--ext TEXT]", runOcspByReq});

}  // namespace
}  // namespace brix::probe
