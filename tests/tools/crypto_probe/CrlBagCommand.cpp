// CRL builder and certificate bags: crl-build writes a signed CRL (PEM),
// crl-lookup and crl-info read one back through the library, bag-build
// writes a certificate bag (DER), bag-split lists the end-entity
// certificate and the others.
#include <cstdio>
#include <sstream>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptX.h"
#include "tests/tools/crypto_probe/BuildKit.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Splits on the separator and drops empty pieces, so "a;;b;" yields two parts and an empty text
// yields none.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// "SERIAL,TIME,CODE;..." entries; a serial of the form @FILE names a
// certificate whose serial is taken.
int addEntries(ZQXCryptHandle* crl, const std::string& list) {
  // Each entry must split into exactly three comma fields, e.g. "1F,TIME,1;@leaf.pem,TIME,0" adds
  // two entries. The code is parsed with std::stoi, which throws on non-numeric text instead of
  // returning an error code.
  for (const std::string& entry : split(list, ';')) {
    std::vector<std::string> f = split(entry, ',');
    // A wrong field count stops at this entry, and entries added earlier in the list stay in the
    // CRL.
    if (f.size() != 3) return ZQX_E_INVALID_ARG;
    const int code = std::stoi(f[2]);
    int rc = 0;
    // f[0] cannot be empty because split drops empty parts, so its first character is always there
    // to pick the form.
    if (f[0][0] == '@') {
      ZQXCryptHandle* cert = loadCert(f[0].substr(1));
      // A certificate that fails to load becomes ZQX_E_INVALID_ARG. The handle is freed right
      // after the call, whether or not the add succeeded.
      rc = cert != nullptr ? ZQXCrypt_CRLAddCertRevoked(crl, cert, f[1].c_str(), code) : ZQX_E_INVALID_ARG;
      ZQXCrypt_FreeHandle(cert);
    } else {
      rc = ZQXCrypt_CRLAddRevoked(crl, f[0].c_str(), f[1].c_str(), code);
    }
    // The first failing entry ends the loop, and its code is returned to the caller.
    if (rc != 0) return rc;
  }
  return 0;
}

// Requires --ca-key, --last and exactly one of --ca-cert or --issuer; the equality test rejects
// both and neither with usage status 2. Later steps are chained on rc, so the first failure skips
// the rest, and every handle is freed at the end on both paths.
int runCrlBuild(const std::vector<std::string>& args) {
  Options o;
  if (!o.parse(args, {"ca-key", "ca-cert", "issuer", "last", "next", "revoke", "number", "sort", "hash"}) ||
      !o.has("ca-key") || !o.has("last") || o.has("ca-cert") == o.has("issuer"))
    return 2;
  std::vector<unsigned char> numberBytes;
  ZQXCryptBlob number{0, nullptr};
  // An unparsable --number is a usage error before any key or certificate is loaded.
  if (o.has("number") && !hexBlob(o.get("number"), &numberBytes, &number)) return 2;
  ZQXCryptHandle* key = loadKey(o.get("ca-key"));
  ZQXCryptHandle* issuer = o.has("ca-cert") ? loadCert(o.get("ca-cert")) : nullptr;
  ZQXCryptHandle* crl = nullptr;
  // A missing key, or a --ca-cert that did not load, fails before the CRL is created; a null
  // issuer is expected only in the --issuer text case.
  int rc = key == nullptr || (o.has("ca-cert") && issuer == nullptr) ? ZQX_E_INVALID_ARG : 0;
  if (rc == 0) rc = ZQXCrypt_CreateCRL(&crl);
  if (rc == 0)
    rc = issuer != nullptr ? ZQXCrypt_CRLSetIssuer(crl, issuer) : ZQXCrypt_CRLSetIssuerName(crl, o.get("issuer").c_str());
  if (rc == 0) rc = ZQXCrypt_CRLSetLastUpdate(crl, o.get("last").c_str());
  if (rc == 0 && o.has("next")) rc = ZQXCrypt_CRLSetNextUpdate(crl, o.get("next").c_str());
  if (rc == 0 && o.has("revoke")) rc = addEntries(crl, o.get("revoke"));
  if (rc == 0 && o.has("number")) rc = ZQXCrypt_CRLSetExtension(crl, "crlNumber", &number, 0);
  if (rc == 0 && o.has("sort")) rc = ZQXCrypt_CRLSortRevoked(crl);
  // Signing comes after all content, the crlNumber extension and the optional sort. Without
  // --hash, SHA-256 is used, and digestCode's result is passed unchecked.
  if (rc == 0) rc = ZQXCrypt_SignObject(crl, key, o.has("hash") ? digestCode(o.get("hash")) : ZQX_DIGEST_SHA256);
  // On success the exit status is writeObject's result; otherwise fail reports the first failing
  // step.
  int status = rc == 0 ? writeObject(crl, ZQX_TYPE_CRL, true) : fail("building the CRL", rc);
  // Frees all three handles, any of which may still be null after an early failure.
  for (ZQXCryptHandle* h : {key, issuer, crl}) ZQXCrypt_FreeHandle(h);
  return status;
}

// Prints "STATUS TIME" for the serial (or certificate); --sort first sorts
// the list so that the binary search runs, --add then appends an entry.
int runCrlLookup(const std::vector<std::string>& args) {
  // Needs --crl and exactly one of --serial or --cert, otherwise usage status 2.
  Options o;
  if (!o.parse(args, {"crl", "serial", "cert", "sort", "add"}) || !o.has("crl") || o.has("serial") == o.has("cert"))
    return 2;
  ZQXCryptHandle* crl = nullptr;
  // A decode failure returns at once, before any other handle exists.
  if (int rc = decodeFile(o.get("crl"), ZQX_TYPE_CRL, &crl); rc != 0) return fail("reading the CRL", rc);
  int rc = o.has("sort") ? ZQXCrypt_CRLSortRevoked(crl) : 0;
  if (rc == 0 && o.has("add")) rc = addEntries(crl, o.get("add"));
  // time starts empty and found starts at -1; both are printed as they stand if the lookup leaves
  // them unset.
  char time[kZQXTimeTextSize] = {};
  int found = -1;
  if (rc == 0 && o.has("serial")) rc = ZQXCrypt_CRLGetRevoked(crl, o.get("serial").c_str(), time, &found, 0);
  if (rc == 0 && o.has("cert")) {
    ZQXCryptHandle* cert = loadCert(o.get("cert"));
    // A certificate that fails to load becomes ZQX_E_INVALID_ARG, and the handle is freed right
    // after.
    rc = cert != nullptr ? ZQXCrypt_CRLGetCertRevoked(crl, cert, time, &found, 0) : ZQX_E_INVALID_ARG;
    ZQXCrypt_FreeHandle(cert);
  }
  // The CRL is freed before the error check, so both the success and failure paths release it.
  ZQXCrypt_FreeHandle(crl);
  if (rc != 0) return fail("looking up", rc);
  std::printf("%d %s\n", found, time);
  return 0;
}

// Prints the issuer, both update times, then one line per entry:
// "SERIALHEX STATUS TIME".
int runCrlInfo(const std::vector<std::string>& args) {
  Options o;
  if (!o.parse(args, {"crl"}) || !o.has("crl")) return 2;
  ZQXCryptHandle* crl = nullptr;
  if (int rc = decodeFile(o.get("crl"), ZQX_TYPE_CRL, &crl); rc != 0) return fail("reading the CRL", rc);
  char* issuer = nullptr;
  char last[kZQXTimeTextSize] = {};
  char next[kZQXTimeTextSize] = {};
  int count = 0;
  // Each read runs only if the earlier ones succeeded. The issuer text is allocated by the library
  // and released with ZQXCrypt_Free at the end.
  int rc = ZQXCrypt_CRLGetIssuer(crl, 0, &issuer);
  if (rc == 0) rc = ZQXCrypt_CRLGetLastUpdate(crl, 0, last);
  if (rc == 0) rc = ZQXCrypt_CRLGetNextUpdate(crl, 0, next);
  if (rc == 0) rc = ZQXCrypt_CRLGetRevokedCount(crl, &count);
  // The four header lines print only when all four reads succeeded.
  if (rc == 0) std::printf("issuer=%s\nlast=%s\nnext=%s\ncount=%d\n", issuer, last, next, count);
  // The loop stops at the first entry whose read or hex conversion fails, and that rc decides the
  // exit status.
  for (int i = 0; rc == 0 && i < count; ++i) {
    ZQXCryptBlob serial{0, nullptr};
    char time[kZQXTimeTextSize] = {};
    int status = 0;
    rc = ZQXCrypt_CRLGetRevokedInfo(crl, i, &serial, time, &status);
    char hex[64] = {};
    // sizeof hex tells the converter how much room there is, so a serial too long for 64
    // characters fails here instead of printing.
    if (rc == 0) rc = zqxCryptBytesToHex(serial.bytes, serial.length, hex, sizeof hex, 0);
    if (rc == 0) std::printf("%s %d %s\n", hex, status, time);
    // The serial blob is freed on every iteration, including after a failed read.
    ZQXCrypt_FreeBlob(&serial);
  }
  ZQXCrypt_Free(issuer);
  ZQXCrypt_FreeHandle(crl);
  return rc == 0 ? 0 : fail("reading the CRL", rc);
}

int runBagBuild(const std::vector<std::string>& args) {
  Options o;
  // At least one of --certs or --count-only is required, and both may be given.
  if (!o.parse(args, {"certs", "count-only"}) || (!o.has("certs") && !o.has("count-only"))) return 2;
  ZQXCryptHandle* bag = nullptr;
  int rc = ZQXCrypt_CreatePKCS7(&bag);
  int count = 0;
  // The count is taken from the freshly created bag, before any --certs are added.
  if (rc == 0 && o.has("count-only")) {
    rc = ZQXCrypt_PKCS7GetCertificateCount(bag, &count);
    if (rc == 0) std::printf("%d\n", count);
  }
  if (o.has("certs")) {
    for (const std::string& file : split(o.get("certs"), ',')) {
      // Once rc is non-zero, the remaining files are no longer loaded, although the loop still
      // walks the list.
      ZQXCryptHandle* cert = rc == 0 ? loadCert(file) : nullptr;
      if (rc == 0) rc = cert != nullptr ? ZQXCrypt_PKCS7AddCertificate(bag, cert) : ZQX_E_INVALID_ARG;
      ZQXCrypt_FreeHandle(cert);  // the bag keeps its own reference
    }
  }
  // With only --count-only nothing is written and the status is 0. A failed create or add is
  // reported through fail.
  int status = rc != 0 ? fail("building the bag", rc) : o.has("certs") ? writeObject(bag, ZQX_TYPE_PKCS7, false) : 0;
  ZQXCrypt_FreeHandle(bag);
  return status;
}

// Prints "role subject" only when the subject read succeeds; otherwise it prints nothing. The
// string is freed in both cases.
void printSubject(const char* role, ZQXCryptHandle* cert) {
  char* subject = nullptr;
  if (ZQXCrypt_CertGetSubject(cert, 0, &subject) == 0) std::printf("%s %s\n", role, subject);
  ZQXCrypt_Free(subject);
}

int runBagSplit(const std::vector<std::string>& args) {
  Options o;
  if (!o.parse(args, {"in"}) || !o.has("in")) return 2;
  ZQXCryptHandle* bag = nullptr;
  if (int rc = decodeFile(o.get("in"), ZQX_TYPE_PKCS7, &bag); rc != 0) return fail("reading the bag", rc);
  ZQXCryptHandle* user = nullptr;
  ZQXCryptHandle** others = nullptr;
  int count = 0;
  int total = 0;
  // total counts every certificate in the bag, while count covers only the others array.
  int rc = ZQXCrypt_PKCS7GetCertificateCount(bag, &total);
  if (rc == 0) rc = ZQXCrypt_PKCS7GetCertificates(bag, &user, &others, &count);
  ZQXCrypt_FreeHandle(bag);  // the handles stay usable on their own
  if (rc != 0) return fail("splitting the bag", rc);
  std::printf("count %d\n", total);
  // user is checked for null before printing, and each others entry is printed and then freed; the
  // array itself is released afterwards with ZQXCrypt_Free.
  if (user != nullptr) printSubject("user", user);
  for (int i = 0; i < count; ++i) {
    printSubject("other", others[i]);
    ZQXCrypt_FreeHandle(others[i]);
  }
  ZQXCrypt_FreeHandle(user);
  ZQXCrypt_Free(others);
  return 0;
}

// Each addCommand call runs during dynamic initialization of this namespace-scope constant and
// registers the name, usage text and handler; the bool only gives the call a place to run.
[[maybe_unused]] const bool kCrlBuild = addCommand(
    {"crl-build",
     "--ca-key PEM (--ca-cert PEM|--issuer TEXT) --last T [--next T] [--revoke 'SERIAL|@CERT,TIME,CODE;...'] "
     "[--number HEX] [--sort 1] [--hash ALG]",
     runCrlBuild});
[[maybe_unused]] const bool kCrlLookup = addCommand(
    {"crl-lookup", "--crl F (--serial HEX|--cert PEM) [--sort 1] [--add 'SERIAL,TIME,CODE;...']", runCrlLookup});
[[maybe_unused]] const bool kCrlInfo = addCommand({"crl-info", "--crl F", runCrlInfo});
[[maybe_unused]] const bool kBagBuild = addCommand({"bag-build", "--certs A.pem,B.pem,... | --count-only 1", runBagBuild});
[[maybe_unused]] const bool kBagSplit = addCommand({"bag-split", "--in BAG", runBagSplit});

}  // namespace
}  // namespace brix::probe
