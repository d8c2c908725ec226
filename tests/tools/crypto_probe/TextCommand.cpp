// text FUNCTION [options]: one text function of the library; its text
// outputs on stdout, one per line (bytes raw for decrypt and p12-rebuild).
// Files are read whole; --content F is the data. Functions:
//   user-cert --p7 F | key-size --cert F | serial --cert F
//   sign --cert F --key F [--pass P] --content F [--flags N] [--usage N] [--code N]
//   verify --p7 F [--content F] [--flags N] [--usage N] [--filter S] [--ca F] [--time N]
//       [--si-out F] (the certificate on stdout, the signer info to F)
//   compose --cert F --si F | compose-verify --cert F --si F --content F [--ca F]
//   decrypt [--cert F] --key F [--pass P] --env F [--usage N]
//   hash --content F --code N | fingerprint --cert F --code N
//   subject|issuer --cert F [--flags N] | not-before|not-after|version --cert F
//   ocsp --cert F --issuers F --url U [--responder F] [--req-cert F --req-key F]
//   p12-sign --p12 F --pass P --content F [--flags N] | p12-count --p12 F --pass P
//   p12-rebuild --p12 F --pass P | p12-validate --p12 F --pass P [--filter S]
//   p12-cert --p12 F --pass P
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptStore.h"
#include "crypto/ZQXCryptText.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

struct Inputs {
  Options opts;
  std::map<std::string, std::string> texts;  // file options read as text
  std::vector<unsigned char> content, p12;
  const char* text(const char* name) const {
    auto it = texts.find(name);
    return it == texts.end() ? nullptr : it->second.c_str();
  }
  const char* str(const char* name) const { return opts.has(name) ? opts.get(name).c_str() : nullptr; }
  uint32_t num(const char* name, uint32_t fallback = 0) const {
    return opts.has(name) ? static_cast<uint32_t>(std::strtoul(opts.get(name).c_str(), nullptr, 0)) : fallback;
  }
  const unsigned char* data() const { return opts.has("content") ? content.data() : nullptr; }
  int dataLength() const { return static_cast<int>(content.size()); }
};

int printText(int rc, char* text, const char* what) {
  if (rc == 0) std::printf("%s\n", text != nullptr ? text : "");
  ZQXCrypt_Free(text);
  return rc == 0 ? 0 : fail(what, rc);
}

int withStore(const Inputs& in, ZQXCryptHandle** store) {
  *store = nullptr;
  if (!in.opts.has("ca")) return 0;
  return ZQXCrypt_LoadStore(store, in.text("ca"), nullptr);
}

int run(const std::string& fn, const Inputs& in) {
  char* out = nullptr;
  // Prints out after the call has set it.
  auto show = [&out](int rc, const char* what) { return printText(rc, out, what); };
  if (fn == "user-cert") return show(ZQXCrypt_SignatureTextGetUserCertificate(in.text("p7"), &out), fn.c_str());
  if (fn == "key-size") {
    int size = 0;
    int rc = ZQXCrypt_CertTextGetKeySize(in.text("cert"), nullptr, &size);
    if (rc == 0) std::printf("%d\n", size);
    return rc == 0 ? 0 : fail("key-size", rc);
  }
  if (fn == "serial") return show(ZQXCrypt_CertTextGetSerialNumber(in.text("cert"), nullptr, &out), "serial");
  if (fn == "sign") {
    ZQXCryptHandle* store = nullptr;
    int rc = ZQXCrypt_LoadStore(&store, nullptr, nullptr);
    if (rc == 0)
      rc = ZQXCrypt_CertTextSign(in.text("cert"), in.text("key"), in.str("pass"), store, in.data(), in.dataLength(),
                                 in.num("flags"), static_cast<int>(in.num("usage")), in.num("code"), &out);
    ZQXCrypt_FreeHandle(store);
    return printText(rc, out, "sign");
  }
  if (fn == "verify") {
    ZQXCryptHandle* store = nullptr;
    int rc = withStore(in, &store);
    char* cert = nullptr;
    if (rc == 0)
      rc = ZQXCrypt_SignatureTextVerify(store, in.text("p7"), in.data(), in.dataLength(), in.str("filter"),
                                        in.num("flags"), static_cast<int>(in.num("usage")),
                                        static_cast<int64_t>(std::strtoll(in.str("time") ? in.str("time") : "0",
                                                                          nullptr, 0)),
                                        &out, &cert);
    ZQXCrypt_FreeHandle(store);
    // Multi-line texts: the signer info to its own file when asked for.
    if (rc == 0 && in.opts.has("si-out")) {
      std::FILE* f = std::fopen(in.opts.get("si-out").c_str(), "w");
      if (f == nullptr || std::fputs(out, f) < 0) rc = -1;
      if (f != nullptr && std::fclose(f) != 0) rc = -1;
    }
    ZQXCrypt_Free(out);
    return printText(rc, cert, "verify");
  }
  if (fn == "compose")
    return show(ZQXCrypt_SignatureTextCompose(in.text("cert"), in.text("si"), in.num("flags"), &out), "compose");
  if (fn == "compose-verify") {
    ZQXCryptHandle* store = nullptr;
    int rc = withStore(in, &store);
    if (rc == 0)
      rc = ZQXCrypt_SignatureTextComposeVerify(store, in.text("cert"), in.text("si"), in.data(), in.dataLength(),
                                               in.str("filter"), in.num("flags"), 0);
    ZQXCrypt_FreeHandle(store);
    return rc == 0 ? 0 : fail("compose-verify", rc);
  }
  if (fn == "decrypt") {
    unsigned char* bytes = nullptr;
    int length = -1;
    int rc = ZQXCrypt_CertTextDecrypt(in.text("cert"), in.text("key"), in.str("pass"), in.text("env"), 0,
                                      static_cast<int>(in.num("usage")), &bytes, &length);
    bool ok = rc == 0 && bytes[length] == 0 && writeOut(bytes, length);
    if (rc != 0 && (bytes != nullptr || length != 0)) std::fprintf(stderr, "crypto_probe: output set on failure\n");
    ZQXCrypt_Free(bytes);
    return rc != 0 ? fail("decrypt", rc) : ok ? 0 : 1;
  }
  if (fn == "hash")
    return show(ZQXCrypt_HashToHex(in.data(), in.dataLength(), in.num("code"), &out), "hash");
  if (fn == "fingerprint")
    return show(ZQXCrypt_CertTextGetFingerprint(in.text("cert"), in.num("code"), &out), "fingerprint");
  if (fn == "subject") return show(ZQXCrypt_CertTextGetSubject(in.text("cert"), in.num("flags"), &out), "subject");
  if (fn == "issuer") return show(ZQXCrypt_CertTextGetIssuer(in.text("cert"), in.num("flags"), &out), "issuer");
  if (fn == "not-before" || fn == "not-after" || fn == "version") {
    char buffer[64] = {};
    auto get = fn == "not-before" ? ZQXCrypt_CertTextGetNotBefore
               : fn == "not-after" ? ZQXCrypt_CertTextGetNotAfter
                                   : ZQXCrypt_CertTextGetVersion;
    int rc = get(in.text("cert"), 0, buffer);
    if (rc == 0) std::printf("%s\n", buffer);
    return rc == 0 ? 0 : fail(fn.c_str(), rc);
  }
  if (fn == "ocsp") {
    int rc = ZQXCrypt_CertTextOCSPVerify(in.text("req-cert"), in.text("req-key"), in.str("pass"), in.text("cert"),
                                         in.text("issuers"), in.text("responder"), in.str("url"));
    if (rc == 0) std::printf("good\n");
    return rc == 0 ? 0 : fail("ocsp", rc);
  }
  const unsigned char* p12 = in.p12.data();
  int p12Length = static_cast<int>(in.p12.size());
  if (fn == "p12-sign") {
    char* cert = nullptr;
    int rc = ZQXCrypt_P12PureSign(p12, p12Length, in.str("pass"), in.data(), in.dataLength(), nullptr, nullptr,
                                  in.num("flags"), &out, &cert);
    if (rc == 0) std::printf("%s\n--\n", out);  // the signature, a separator line, the certificate
    ZQXCrypt_Free(out);
    return printText(rc, cert, "p12-sign");
  }
  if (fn == "p12-count") {
    int count = 0;
    int rc = ZQXCrypt_P12CountUserCertificates(p12, p12Length, in.str("pass"), &count);
    if (rc == 0) std::printf("%d\n", count);
    return rc == 0 ? 0 : fail("p12-count", rc);
  }
  if (fn == "p12-rebuild") {
    unsigned char* bytes = nullptr;
    int length = 0;
    int rc = ZQXCrypt_P12Rebuild(p12, p12Length, in.str("pass"), &bytes, &length);
    bool ok = rc == 0 && writeOut(bytes, length);
    ZQXCrypt_Free(bytes);
    return rc != 0 ? fail("p12-rebuild", rc) : ok ? 0 : 1;
  }
  if (fn == "p12-validate") {
    int rc = ZQXCrypt_P12ValidateUserCertificate(p12, p12Length, in.str("pass"), in.str("filter"));
    return rc == 0 ? 0 : fail("p12-validate", rc);
  }
  if (fn == "p12-cert") {
    ZQXCryptBlob blob{0, nullptr};
    int rc = ZQXCrypt_P12GetUserCertificateText(p12, p12Length, in.str("pass"), &blob);
    if (rc == 0) std::printf("%s\n", reinterpret_cast<char*>(blob.bytes));
    ZQXCrypt_FreeBlob(&blob);
    return rc == 0 ? 0 : fail("p12-cert", rc);
  }
  std::fprintf(stderr, "crypto_probe: unknown text function '%s'\n", fn.c_str());
  return 2;
}

int runText(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  static const std::vector<std::string> kFiles = {"cert", "key", "p7", "si", "env", "ca", "issuers", "responder",
                                                  "req-cert", "req-key"};
  std::vector<std::string> allowed = kFiles;
  for (const char* n : {"si-out", "pass", "content", "flags", "usage", "code", "filter", "time", "url", "p12"})
    allowed.emplace_back(n);
  Inputs in;
  if (!in.opts.parse(std::vector<std::string>(args.begin() + 1, args.end()), allowed)) return 2;
  for (const std::string& name : kFiles) {
    if (!in.opts.has(name)) continue;
    std::vector<unsigned char> bytes;
    if (!readFile(in.opts.get(name), &bytes)) return fail("reading a file", 0);
    in.texts[name].assign(bytes.begin(), bytes.end());
  }
  if (in.opts.has("content") && !readFile(in.opts.get("content"), &in.content)) return fail("reading a file", 0);
  if (in.opts.has("p12") && !readFile(in.opts.get("p12"), &in.p12)) return fail("reading a file", 0);
  return run(args[0], in);
}

[[maybe_unused]] const bool kText = addCommand({"text", "FUNCTION [options] (see TextCommand.cpp)", runText});

}  // namespace
}  // namespace brix::probe
