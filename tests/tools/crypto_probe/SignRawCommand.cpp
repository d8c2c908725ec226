// sign-raw --key PEM --hash ALG --in FILE: the PureSign signature of the
// file's bytes (hashed first) on stdout.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdio>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

int runSignRaw(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"key", "hash", "in"}) || !opts.has("key") || !opts.has("hash") ||
      !opts.has("in")) {
    return 2;
  }
  // A missing or unknown hash name gives -1 and is a usage error.
  const int code = digestCode(opts.get("hash"));
  if (code < 0) return 2;
  std::vector<unsigned char> data;
  if (!readFile(opts.get("in"), &data)) return fail("reading the input", 0);

  BIO* bio = BIO_new_file(opts.get("key").c_str(), "r");
  // The key is read without a passphrase callback.
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ZQXCryptHandle* handle = nullptr;
  // Nothing has been wrapped yet, so there is nothing to free on this return.
  if (key == nullptr) return fail("reading the key", 0);
  // The EVP_PKEY is freed here only when wrapping fails; after a successful wrap it is released
  // later through FreeHandle.
  if (int rc = zqxCryptWrapKey(&handle, ZQX_TYPE_PRIVATE_KEY, key); rc != 0) {
    EVP_PKEY_free(key);
    return fail("wrapping the key", rc);
  }
  ZQXCryptBlob sig{0, nullptr};
  // ZQX_FLAG_HASH_INPUT is ORed onto the digest code, so sha512 is passed as 6 |
  // ZQX_FLAG_HASH_INPUT and the library hashes the data itself.
  int rc = ZQXCrypt_PureSign(handle, data.data(), static_cast<int>(data.size()),
                             static_cast<std::uint32_t>(code) | ZQX_FLAG_HASH_INPUT, &sig);
  ZQXCrypt_FreeHandle(handle);
  if (rc != 0) return fail("signing", rc);
  // The signature goes out as raw bytes with no newline; the exit code comes from the flush that
  // follows.
  std::fwrite(sig.bytes, 1, static_cast<std::size_t>(sig.length), stdout);
  ZQXCrypt_FreeBlob(&sig);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Registers the command during static initialization, before main runs.
[[maybe_unused]] const bool kRegistered = addCommand({"sign-raw", "--key PEM --hash ALG --in FILE", runSignRaw});

}  // namespace
}  // namespace brix::probe
