// Builders: req-build makes a certificate request, cert-build a certificate
// signed with a CA key, object-recode decodes a certificate, request or CRL
// and writes it again as DER. Output: PEM (requests, certificates) or DER.
#include <cstdio>
#include <cstring>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptX.h"
#include "tests/tools/crypto_probe/BuildKit.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {

// Shared with the CRL builder subcommand.
int decodeFile(const std::string& path, std::uint32_t type, ZQXCryptHandle** out) {
  std::vector<unsigned char> bytes;
  // Any failure to read the file is reported as ZQX_E_FILE_NOT_FOUND, before decoding is tried.
  if (!readFile(path, &bytes)) return ZQX_E_FILE_NOT_FOUND;
  // Input that starts with five dashes is taken as PEM text: a NUL is appended after it, and the
  // length passed below leaves that NUL out, so the decoder sees exactly the file's bytes followed
  // by a terminator.
  const bool text = bytes.size() > 5 && std::memcmp(bytes.data(), "-----", 5) == 0;
  if (text) bytes.push_back(0);
  return ZQXCrypt_DecodeObject(out, type, bytes.data(), static_cast<int>(bytes.size()) - (text ? 1 : 0),
                               text ? std::uint32_t{ZQX_FLAG_TEXT_INPUT} : 0u, nullptr);
}

// Writes the object as PEM (selector 1) or DER.
int writeObject(ZQXCryptHandle* h, std::uint32_t type, bool pem) {
  ZQXCryptBlob out{0, nullptr};
  // The selector is passed by address with the value 1 for every object type; `pem` changes only
  // the base64 flag.
  std::uint32_t selector = 1;
  int rc = ZQXCrypt_EncodeObject(h, type, &out, pem ? std::uint32_t{ZQX_FLAG_BASE64} : 0u, &selector);
  if (rc != 0) return fail("encoding", rc);
  // The blob is freed whether or not writing succeeded; a failed write gives 1, and an encoding
  // failure gives whatever fail returns.
  bool ok = writeOut(out.bytes, out.length);
  ZQXCrypt_FreeBlob(&out);
  return ok ? 0 : 1;
}

// A blob over the bytes of a hexadecimal text.
bool hexBlob(const std::string& hex, std::vector<unsigned char>* bytes, ZQXCryptBlob* blob) {
  // Room for half the hex length plus one byte: "3A0F" gets 3 bytes, of which the converter is
  // expected to fill 2. A negative count from the converter makes the whole call fail.
  bytes->assign(hex.size() / 2 + 1, 0);
  int n = zqxCryptHexToBytes(hex.c_str(), static_cast<int>(hex.size()), bytes->data(),
                             static_cast<int>(bytes->size()));
  if (n < 0) return false;
  // The blob points into *bytes, so it stays usable only while that vector lives and is not
  // resized; CertArgs keeps both together for this.
  blob->length = n;
  blob->bytes = bytes->data();
  return true;
}

namespace {

// Mode 1 builds without signing; --outside-key then signs the request's
// digest through the raw signer, as a signer outside the library would.
int runReqBuild(const std::vector<std::string>& args) {
  Options o;
  // Any option outside this list makes parse fail, and the command then returns the usage status
  // 2.
  if (!o.parse(args, {"key", "pub", "subject", "san", "challenge", "ku", "hash", "mode", "set-san", "outside-key"})) return 2;
  ZQXCryptHandle* key = o.has("key") ? loadKey(o.get("key")) : nullptr;
  ZQXCryptHandle* pub = nullptr;
  if (o.has("pub")) {
    if (int rc = decodeFile(o.get("pub"), ZQX_TYPE_PUBLIC_KEY, &pub); rc != 0) return fail("reading the public key", rc);
  }
  const int hash = o.has("hash") ? digestCode(o.get("hash")) : ZQX_DIGEST_SHA256;
  // Base 0 lets --mode and --ku be written in decimal, 0x hex or leading-zero octal: "0x10" and
  // "16" both give 16.
  const auto mode = static_cast<std::uint32_t>(o.has("mode") ? std::stoul(o.get("mode"), nullptr, 0) : 0);
  const int ku = o.has("ku") ? static_cast<int>(std::stol(o.get("ku"), nullptr, 0)) : 0;
  ZQXCryptHandle* req = nullptr;
  // Each absent option is passed as nullptr, including the key, so the library decides what a
  // request without one means.
  int rc = ZQXCrypt_GenerateCertRequest(key, pub, o.has("subject") ? o.get("subject").c_str() : nullptr,
                                        o.has("san") ? o.get("san").c_str() : nullptr,
                                        o.has("challenge") ? o.get("challenge").c_str() : nullptr, mode, ku, hash,
                                        &req);
  // The subject alternative names are set only after generation has succeeded.
  if (rc == 0 && o.has("set-san")) rc = ZQXCrypt_CertReqSetSubjectAltNames(req, o.get("set-san").c_str());
  ZQXCryptHandle* outside = o.has("outside-key") ? loadKey(o.get("outside-key")) : nullptr;
  // With --outside-key, the request's digest is taken with the same hash code, signed by the raw
  // signer and set as the signature; each step runs only if the one before it succeeded.
  if (rc == 0 && outside != nullptr) {
    // Sign outside: the digest of the request info through the raw signer.
    ZQXCryptBlob digest{0, nullptr};
    ZQXCryptBlob sig{0, nullptr};
    rc = ZQXCrypt_CertReqGetHash(req, static_cast<std::uint32_t>(hash), &digest);
    if (rc == 0) rc = ZQXCrypt_PureSign(outside, digest.bytes, digest.length, static_cast<std::uint32_t>(hash), &sig);
    if (rc == 0) rc = ZQXCrypt_CertReqSetSignature(req, sig.bytes, sig.length, 0);
    ZQXCrypt_FreeBlob(&digest);
    ZQXCrypt_FreeBlob(&sig);
  }
  // The input handles are released before the result is checked, whichever step failed.
  for (ZQXCryptHandle* h : {key, pub, outside}) ZQXCrypt_FreeHandle(h);
  if (rc != 0) {
    ZQXCrypt_FreeHandle(req);
    return fail("building the request", rc);
  }
  int status = writeObject(req, ZQX_TYPE_REQ, true);
  ZQXCrypt_FreeHandle(req);
  return status;
}

// Holds the parsed options, the hex-decoded key usage bytes and the blobs that point into them, so
// the blobs stay valid for as long as setCertFields uses them.
struct CertArgs {
  Options o;
  std::vector<unsigned char> kuBytes, ekuBytes;
  ZQXCryptBlob ku{0, nullptr}, eku{0, nullptr};
};

// Each field is set only when every earlier one succeeded, and the first error is returned. The
// issuer comes from the CA certificate when one was loaded, else from the --issuer text. The last
// extension argument is 1 for basicConstraints and keyUsage and 0 for the rest.
int setCertFields(ZQXCryptHandle* cert, ZQXCryptHandle* issuer, ZQXCryptHandle* subjectKey, CertArgs& a) {
  const Options& o = a.o;
  int rc = ZQXCrypt_CertSetSerialNumber(cert, o.get("serial").c_str());
  if (rc == 0) rc = ZQXCrypt_CertSetSubjectName(cert, o.get("subject").c_str());
  if (rc == 0) rc = issuer != nullptr ? ZQXCrypt_CertSetIssuer(cert, issuer)
                                      : ZQXCrypt_CertSetIssuerName(cert, o.get("issuer").c_str());
  if (rc == 0) rc = ZQXCrypt_CertSetNotBefore(cert, o.get("not-before").c_str());
  if (rc == 0) rc = ZQXCrypt_CertSetNotAfter(cert, o.get("not-after").c_str());
  if (rc == 0) rc = ZQXCrypt_CertSetPublicKey(cert, subjectKey);
  if (rc == 0 && o.has("bc")) rc = ZQXCrypt_CertSetExtension(cert, "basicConstraints", o.get("bc").c_str(), 1);
  if (rc == 0 && o.has("ku")) rc = ZQXCrypt_CertSetExtension(cert, "keyUsage", &a.ku, 1);
  if (rc == 0 && o.has("eku")) rc = ZQXCrypt_CertSetExtension(cert, "extendedKeyUsage", &a.eku, 0);
  if (rc == 0 && o.has("add-eku")) rc = ZQXCrypt_CertAddExtendedKeyUsage(cert, o.get("add-eku").c_str(), 0);
  if (rc == 0 && o.has("san")) rc = ZQXCrypt_CertSetExtension(cert, "subjectAltName", o.get("san").c_str(), 0);
  if (rc == 0 && o.has("crldp"))
    rc = ZQXCrypt_CertSetExtension(cert, "crlDistributionPoints", o.get("crldp").c_str(), 0);
  if (rc == 0 && o.has("oid-ext")) {
    // Split at the first '=': "1.2.3=0500" gives the OID "1.2.3" and the hex "0500"; without '='
    // the result is ZQX_E_INVALID_ARG.
    const std::string& v = o.get("oid-ext");  // OID=HEX
    const auto eq = v.find('=');
    rc = eq == std::string::npos ? ZQX_E_INVALID_ARG
                                 : ZQXCrypt_CertSetOIDExtension(cert, v.substr(0, eq).c_str(),
                                                                v.substr(eq + 1).c_str(), 0);
  }
  return rc;
}

int runCertBuild(const std::vector<std::string>& args) {
  CertArgs a;
  Options& o = a.o;
  // Comparing the two has() results rejects both giving and omitting each of --pub/--req and
  // --ca-cert/--issuer, so exactly one of each pair is accepted.
  if (!o.parse(args, {"ca-key", "ca-cert", "pub", "req", "serial", "subject", "issuer", "not-before", "not-after",
                      "bc", "ku", "eku", "add-eku", "san", "crldp", "oid-ext", "hash"}) ||
      !o.has("ca-key") || !o.has("serial") || !o.has("subject") || !o.has("not-before") || !o.has("not-after") ||
      (o.has("pub") == o.has("req")) || (o.has("ca-cert") == o.has("issuer")))
    return 2;
  if ((o.has("ku") && !hexBlob(o.get("ku"), &a.kuBytes, &a.ku)) ||
      (o.has("eku") && !hexBlob(o.get("eku"), &a.ekuBytes, &a.eku)))
    return 2;
  const int hash = o.has("hash") ? digestCode(o.get("hash")) : ZQX_DIGEST_SHA256;
  ZQXCryptHandle* caKey = loadKey(o.get("ca-key"));
  ZQXCryptHandle* issuer = o.has("ca-cert") ? loadCert(o.get("ca-cert")) : nullptr;
  ZQXCryptHandle* subjectKey = nullptr;
  ZQXCryptHandle* req = nullptr;
  ZQXCryptHandle* cert = nullptr;
  // A CA key that did not load, or a named CA certificate that did not load, stops the build
  // before any decoding.
  int rc = caKey == nullptr || (o.has("ca-cert") && issuer == nullptr) ? ZQX_E_INVALID_ARG : 0;
  if (rc == 0 && o.has("pub")) rc = decodeFile(o.get("pub"), ZQX_TYPE_PUBLIC_KEY, &subjectKey);
  // With --req, the subject key is taken from the request, and the request's signature must verify
  // against that key before a certificate is made.
  if (rc == 0 && o.has("req")) {
    rc = decodeFile(o.get("req"), ZQX_TYPE_REQ, &req);
    if (rc == 0) rc = ZQXCrypt_CertReqGetPublicKey(req, &subjectKey);
    if (rc == 0) rc = ZQXCrypt_VerifyObject(req, subjectKey);
  }
  if (rc == 0) rc = ZQXCrypt_CreateCertificate(&cert);
  if (rc == 0) rc = setCertFields(cert, issuer, subjectKey, a);
  // Signing comes last, after every field and extension is set.
  if (rc == 0) rc = ZQXCrypt_SignObject(cert, caKey, hash);
  int status = rc == 0 ? writeObject(cert, ZQX_TYPE_CERT, true) : fail("building the certificate", rc);
  // Every handle is freed whether or not the build succeeded; `status` already holds the result.
  for (ZQXCryptHandle* h : {caKey, issuer, subjectKey, req, cert}) ZQXCrypt_FreeHandle(h);
  return status;
}

int runObjectRecode(const std::vector<std::string>& args) {
  Options o;
  if (!o.parse(args, {"kind", "in"}) || !o.has("kind") || !o.has("in")) return 2;
  const std::string& kind = o.get("kind");
  // Any kind other than cert, req or crl maps to 0 and returns the usage status 2.
  const std::uint32_t type = kind == "cert" ? std::uint32_t{ZQX_TYPE_CERT} : kind == "req" ? std::uint32_t{ZQX_TYPE_REQ} : kind == "crl" ? std::uint32_t{ZQX_TYPE_CRL} : 0u;
  if (type == 0) return 2;
  ZQXCryptHandle* h = nullptr;
  if (int rc = decodeFile(o.get("in"), type, &h); rc != 0) return fail("decoding", rc);
  // Recoded objects are always written as DER.
  int status = writeObject(h, type, false);
  ZQXCrypt_FreeHandle(h);
  return status;
}

// Each command registers itself during static initialisation; the stored results are never read.
[[maybe_unused]] const bool kReq = addCommand(
    {"req-build",
     "[--key PEM] [--pub PEM] [--subject TEXT] [--san CONF] [--challenge PW] [--ku BITS] [--hash ALG] [--mode N] "
     "[--set-san CONF] [--outside-key PEM]",
     runReqBuild});
[[maybe_unused]] const bool kCert = addCommand(
    {"cert-build",
     "--ca-key PEM (--ca-cert PEM|--issuer TEXT) (--pub PEM|--req PEM) --serial HEX --subject TEXT --not-before T "
     "--not-after T [--bc TEXT] [--ku HEX] [--eku HEX] [--add-eku OID] [--san TEXT] [--crldp TEXT] "
     "[--oid-ext OID=HEX] [--hash ALG]",
     runCertBuild});
[[maybe_unused]] const bool kRecode =
    addCommand({"object-recode", "--kind cert|req|crl --in FILE (DER out)", runObjectRecode});

}  // namespace
}  // namespace brix::probe
