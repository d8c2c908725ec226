// Cipher-context and key-derivation commands; binary output on stdout.
//   enc --cipher N --key HEX --in F [--iv HEX] [--flags N] [--op N] [--aad HEX]
//       (GCM: the tag is appended to the output)
//   dec --cipher N --key HEX --in F [--iv HEX] [--flags N] [--op N] [--aad HEX]
//       [--tag HEX]
//   derive --cipher N --pass P --salt HEX --iter N --flags N [--op N] --in F:
//       encryption under a password-derived key
//   kdf --pass P --salt HEX --iter N --flags N --keylen N --ivlen N: hex
//   des --key HEX --iv HEX --in F [--ecb] [--decrypt]
#include <cstdio>
#include <cstdlib>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptSymmetric.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Base 0 lets strtoul read "0x10" as 16 and "010" as 8; text with no digits gives 0, and an absent
// option gives the fallback.
uint32_t number(const Options& opts, const char* name, uint32_t fallback) {
  return opts.has(name) ? static_cast<uint32_t>(std::strtoul(opts.get(name).c_str(), nullptr, 0)) : fallback;
}

// An absent option counts as success and leaves the vector empty; only a present option with bad
// hex fails.
bool hexOption(const Options& opts, const char* name, std::vector<unsigned char>* out) {
  return !opts.has(name) || parseHex(opts.get(name), out);
}

// Runs one message through a context in the given direction and writes it.
int runMessage(ZQXCryptHandle* h, bool encrypt, const Options& opts, const std::vector<unsigned char>& in) {
  std::vector<unsigned char> iv, aad, tag;
  if (!hexOption(opts, "iv", &iv) || !hexOption(opts, "aad", &aad) || !hexOption(opts, "tag", &tag)) return 2;
  uint32_t op = number(opts, "op", 0);
  // The output gets 64 bytes of room beyond the input for what the final step adds, such as a
  // padding block or the GCM tag.
  std::vector<unsigned char> out(in.size() + 64);
  int first = 0, last = 0;
  int aadLength = static_cast<int>(aad.size());
  // When no --aad is given, an empty vector's data and a length of 0 are passed.
  int rc = encrypt ? ZQXCrypt_EncryptInit(h, nullptr, aad.data(), aadLength, op)
                   : ZQXCrypt_DecryptInit(h, nullptr, aad.data(), aadLength, tag.data(),
                                          static_cast<int>(tag.size()), op);
  // Init, update and final run in that order, and each runs only if the previous step returned 0.
  if (rc == 0)
    rc = encrypt ? ZQXCrypt_EncryptUpdate(h, in.data(), static_cast<int>(in.size()), out.data(), &first, 0)
                 : ZQXCrypt_DecryptUpdate(h, in.data(), static_cast<int>(in.size()), out.data(), &first, 0);
  // The final step writes after the bytes the update produced; if update wrote 16 and final 4, all
  // 20 are written out.
  if (rc == 0)
    rc = encrypt ? ZQXCrypt_EncryptFinal(h, nullptr, 0, out.data() + first, &last, op)
                 : ZQXCrypt_DecryptFinal(h, out.data() + first, &last, op);
  if (rc != 0) return fail(encrypt ? "encryption" : "decryption", rc);
  return writeOut(out.data(), first + last) ? 0 : 1;
}

int runCipher(const std::vector<std::string>& args, bool encrypt) {
  Options opts;
  std::vector<unsigned char> key, iv, in;
  // --cipher, --key and --in are required; a present --iv must be valid hex.
  if (!opts.parse(args, {"cipher", "key", "in", "iv", "flags", "op", "aad", "tag"}) || !opts.has("cipher") ||
      !opts.has("key") || !opts.has("in") || !parseHex(opts.get("key"), &key) || !hexOption(opts, "iv", &iv))
    return 2;
  if (!readFile(opts.get("in"), &in)) return fail("reading the input", 0);
  ZQXCryptHandle* h = nullptr;
  // Without --iv a null IV pointer is passed with length 0, not the data of an empty vector.
  int rc = ZQXCrypt_CreateSymmetricKey(static_cast<int>(number(opts, "cipher", 0)), key.data(),
                                       static_cast<int>(key.size()), opts.has("iv") ? iv.data() : nullptr,
                                       static_cast<int>(iv.size()), number(opts, "flags", 0), &h);
  if (rc != 0) return fail("creating the context", rc);
  // The context is freed after the message whatever its outcome, and runMessage's status is
  // returned.
  rc = runMessage(h, encrypt, opts, in);
  ZQXCrypt_FreeHandle(h);
  return rc;
}

int runEnc(const std::vector<std::string>& args) { return runCipher(args, true); }
int runDec(const std::vector<std::string>& args) { return runCipher(args, false); }

int runDerive(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> salt, in;
  // Only --pass and --in are required here; the cipher defaults to 0, the iteration count to 1 and
  // an absent salt to empty.
  if (!opts.parse(args, {"cipher", "pass", "salt", "iter", "flags", "op", "in"}) || !opts.has("pass") ||
      !opts.has("in") || !hexOption(opts, "salt", &salt))
    return 2;
  if (!readFile(opts.get("in"), &in)) return fail("reading the input", 0);
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_GenerateKey(static_cast<int>(number(opts, "cipher", 0)), opts.get("pass").c_str(), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(number(opts, "iter", 1)),
                                number(opts, "flags", 0), &h);
  if (rc != 0) return fail("deriving the context", rc);
  // The derived context is always used to encrypt.
  rc = runMessage(h, true, opts, in);
  ZQXCrypt_FreeHandle(h);
  return rc;
}

int runKdf(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> salt;
  if (!opts.parse(args, {"pass", "salt", "iter", "flags", "keylen", "ivlen"}) || !opts.has("pass") ||
      !hexOption(opts, "salt", &salt))
    return 2;
  // The key length defaults to 16 and the IV length to 0; out holds the key followed by the IV, so
  // keylen 16 and ivlen 8 give 24 bytes with the IV at offset 16.
  int keyLength = static_cast<int>(number(opts, "keylen", 16));
  int ivLength = static_cast<int>(number(opts, "ivlen", 0));
  std::vector<unsigned char> out(static_cast<std::size_t>(keyLength + ivLength));
  int rc = zqxCryptDeriveKeyIV(opts.get("pass").c_str(), -1, salt.data(), static_cast<int>(salt.size()),
                               static_cast<int>(number(opts, "iter", 1)), number(opts, "flags", 0), out.data(),
                               keyLength, out.data() + keyLength, ivLength);
  if (rc != 0) return fail("kdf", rc);
  // Key and IV are printed as one continuous hex string.
  printHex(out.data(), out.size());
  return 0;
}

int runDes(const std::vector<std::string>& argsIn) {
  // A copy is taken because takeFlags removes the bare flags from the list before Options parses
  // it.
  std::vector<std::string> args = argsIn;
  // f[0] is set by --ecb and f[1] by --decrypt, in the order the names are listed.
  std::vector<bool> f = takeFlags(&args, {"ecb", "decrypt"});
  Options opts;
  std::vector<unsigned char> key, iv, in;
  if (!opts.parse(args, {"key", "iv", "in"}) || !opts.has("key") || !opts.has("in") ||
      !parseHex(opts.get("key"), &key) || !hexOption(opts, "iv", &iv))
    return 2;
  if (!readFile(opts.get("in"), &in)) return fail("reading the input", 0);
  // The IV is cut or zero-filled to 8 bytes, so an absent --iv becomes eight zero bytes and a
  // longer one is truncated.
  iv.resize(8);
  unsigned char* out = nullptr;
  int length = 0;
  // --ecb passes 0 as the mode argument (1 without it), and --decrypt passes 0 as the last
  // argument (1 without it).
  int rc = ZQXCrypt_DESCrypt(f[0] ? 0 : 1, key.data(), static_cast<int>(key.size()), iv.data(), nullptr, in.data(),
                             static_cast<int>(in.size()), &out, &length, f[1] ? 0 : 1);
  if (rc != 0) return fail("des", rc);
  bool written = writeOut(out, length);
  // The library-allocated result is released after the write, whether or not the write succeeded.
  ZQXCrypt_Free(out);
  return written ? 0 : 1;
}

[[maybe_unused]] const bool kEnc = addCommand(
    {"enc", "--cipher N --key HEX --in F [--iv HEX] [--flags N] [--op N] [--aad HEX]", runEnc});
[[maybe_unused]] const bool kDec = addCommand(
    {"dec", "--cipher N --key HEX --in F [--iv HEX] [--flags N] [--op N] [--aad HEX] [--tag HEX]", runDec});
[[maybe_unused]] const bool kDerive = addCommand(
    {"derive", "--cipher N --pass P --in F [--salt HEX] [--iter N] [--flags N] [--op N]", runDerive});
[[maybe_unused]] const bool kKdf =
    addCommand({"kdf", "--pass P [--salt HEX] [--iter N] [--flags N] [--keylen N] [--ivlen N]", runKdf});
[[maybe_unused]] const bool kDes = addCommand({"des", "--key HEX --in F [--iv HEX] [--ecb] [--decrypt]", runDes});

}  // namespace
}  // namespace brix::probe
