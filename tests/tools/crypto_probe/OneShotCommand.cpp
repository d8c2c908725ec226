// One-shot symmetric commands; binary output on stdout.
//   sym-enc --cipher N --key HEX --in F [--iv HEX] [--aad HEX] [--flags N] [--op N]
//           [--tagout F]  (GCM: the tag to the file, else after the output)
//   sym-dec --cipher N --key HEX --in F [--iv HEX] [--aad HEX] [--tag HEX] [--flags N] [--op N]
//           (a failed final step prints "handed out N bytes" on stderr)
//   pw-enc|pw-dec --cipher N --pass P --in F [--salt HEX] [--iter N] [--iv HEX] [--flags N]
#include <cstdio>
#include <cstdlib>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptSymmetric.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Parses with strtoul base 0 and returns fallback when the option is absent; e.g. "0x10" gives 16.
uint32_t number(const Options& opts, const char* name, uint32_t fallback) {
  return opts.has(name) ? static_cast<uint32_t>(std::strtoul(opts.get(name).c_str(), nullptr, 0)) : fallback;
}

// An absent option counts as success and leaves out empty; a present one must parse as hex.
bool hexOption(const Options& opts, const char* name, std::vector<unsigned char>* out) {
  return !opts.has(name) || parseHex(opts.get(name), out);
}

// An absent option gives null, so the library gets no IV, AAD or tag rather than a pointer into an
// empty vector.
const unsigned char* orNull(const Options& opts, const char* name, const std::vector<unsigned char>& v) {
  return opts.has(name) ? v.data() : nullptr;
}

// Frees out on every path and writes it only when rc is 0. A library failure goes through fail,
// and a write failure returns 1.
int finish(const char* what, int rc, unsigned char* out, int length) {
  bool written = rc == 0 && writeOut(out, length);
  ZQXCrypt_Free(out);
  if (rc != 0) return fail(what, rc);
  return written ? 0 : 1;
}

// The cipher, key and input are required, and any malformed hex option is a usage error. Flags and
// op default to 0.
int runSym(const std::vector<std::string>& args, bool encrypt) {
  Options opts;
  std::vector<unsigned char> key, iv, aad, tag, in;
  if (!opts.parse(args, {"cipher", "key", "in", "iv", "aad", "tag", "flags", "op", "tagout"}) ||
      !opts.has("cipher") || !opts.has("key") || !opts.has("in") || !parseHex(opts.get("key"), &key) ||
      !hexOption(opts, "iv", &iv) || !hexOption(opts, "aad", &aad) || !hexOption(opts, "tag", &tag))
    return 2;
  if (!readFile(opts.get("in"), &in)) return fail("reading the input", 0);
  int cipher = static_cast<int>(number(opts, "cipher", 0));
  unsigned char* out = nullptr;
  int length = 0;
  if (encrypt) {
    // The 16-byte tag buffer is passed only with --tagout; otherwise a null pointer and length 0
    // are passed.
    unsigned char tagOut[16] = {};
    bool wantTag = opts.has("tagout");
    int rc = ZQXCrypt_SymmetricEncrypt(cipher, in.data(), static_cast<int>(in.size()), key.data(),
                                       static_cast<int>(key.size()), orNull(opts, "iv", iv),
                                       static_cast<int>(iv.size()), orNull(opts, "aad", aad),
                                       static_cast<int>(aad.size()), number(opts, "flags", 0), number(opts, "op", 0),
                                       wantTag ? tagOut : nullptr, wantTag ? 16 : 0, &out, &length);
    // The tag file is written only after a successful encryption. An open, write or close failure
    // sets rc to -1, so finish writes nothing and reports the failure.
    if (rc == 0 && wantTag) {
      std::FILE* f = std::fopen(opts.get("tagout").c_str(), "wb");
      bool ok = f != nullptr && std::fwrite(tagOut, 1, 16, f) == 16;
      if (f != nullptr) ok = std::fclose(f) == 0 && ok;
      if (!ok) rc = -1;
    }
    return finish("sym-enc", rc, out, length);
  }
  int rc = ZQXCrypt_SymmetricDecrypt(cipher, in.data(), static_cast<int>(in.size()), key.data(),
                                     static_cast<int>(key.size()), orNull(opts, "iv", iv),
                                     static_cast<int>(iv.size()), orNull(opts, "aad", aad),
                                     static_cast<int>(aad.size()), orNull(opts, "tag", tag),
                                     static_cast<int>(tag.size()), number(opts, "flags", 0), number(opts, "op", 0),
                                     &out, &length);
  // When decryption fails but a buffer is still handed back, the returned length is reported, and
  // the first in.size()+1 bytes are checked for all zeros.
  if (rc != 0 && out != nullptr) {
    bool wiped = true;
    for (int i = 0; i <= static_cast<int>(in.size()); ++i) wiped = wiped && out[i] == 0;
    std::fprintf(stderr, "crypto_probe: handed out %d bytes%s\n", length, wiped ? ", wiped" : "");
  }
  return finish("sym-dec", rc, out, length);
}

// Only --pass and --in are required. The cipher defaults to 0 and the iteration count to 1. Both
// directions share one signature, so a function pointer selects the call.
int runPassword(const std::vector<std::string>& args, bool encrypt) {
  Options opts;
  std::vector<unsigned char> salt, iv, in;
  if (!opts.parse(args, {"cipher", "pass", "in", "salt", "iter", "iv", "flags"}) || !opts.has("pass") ||
      !opts.has("in") || !hexOption(opts, "salt", &salt) || !hexOption(opts, "iv", &iv))
    return 2;
  if (!readFile(opts.get("in"), &in)) return fail("reading the input", 0);
  auto call = encrypt ? ZQXCrypt_PasswordEncrypt : ZQXCrypt_PasswordDecrypt;
  unsigned char* out = nullptr;
  int length = 0;
  int rc = call(opts.get("pass").c_str(), in.data(), static_cast<int>(in.size()), salt.data(),
                static_cast<int>(salt.size()), static_cast<int>(number(opts, "iter", 1)), orNull(opts, "iv", iv),
                static_cast<int>(number(opts, "cipher", 0)), number(opts, "flags", 0), &out, &length);
  // A missing zero byte becomes rc -2, so finish reports a failure and writes nothing.
  if (rc == 0 && !encrypt && out[length] != 0) rc = -2;  // the zero byte after the plaintext
  return finish(encrypt ? "pw-enc" : "pw-dec", rc, out, length);
}

// These wrappers fix the direction so that each one matches the handler signature that addCommand
// takes.
int runSymEnc(const std::vector<std::string>& args) { return runSym(args, true); }
int runSymDec(const std::vector<std::string>& args) { return runSym(args, false); }
int runPwEnc(const std::vector<std::string>& args) { return runPassword(args, true); }
int runPwDec(const std::vector<std::string>& args) { return runPassword(args, false); }

[[maybe_unused]] const bool kSymEnc = addCommand(
    {"sym-enc", "--cipher N --key HEX --in F [--iv HEX] [--aad HEX] [--flags N] [--op N] [--tagout F]", runSymEnc});
[[maybe_unused]] const bool kSymDec = addCommand(
    {"sym-dec", "--cipher N --key HEX --in F [--iv HEX] [--aad HEX] [--tag HEX] [--flags N] [--op N]", runSymDec});
[[maybe_unused]] const bool kPwEnc = addCommand(
    {"pw-enc", "--cipher N --pass P --in F [--salt HEX] [--iter N] [--iv HEX] [--flags N]", runPwEnc});
[[maybe_unused]] const bool kPwDec = addCommand(
    {"pw-dec", "--cipher N --pass P --in F [--salt HEX] [--iter N] [--iv HEX] [--flags N]", runPwDec});

}  // namespace
}  // namespace brix::probe
