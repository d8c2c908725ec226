// digest --hash ALG --in FILE: the file's digest as lower-case hex.
#include <cstdio>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Needs --hash and --in, and a name that digestCode maps to a negative value is a usage error. The
// whole file is read into memory and hashed in a single update. Each digest byte is printed as two
// lower-case hex digits, so byte 0x0a prints as "0a".
int runDigest(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"hash", "in"}) || !opts.has("hash") || !opts.has("in")) return 2;
  const int code = digestCode(opts.get("hash"));
  if (code < 0) return 2;
  std::vector<unsigned char> data;
  if (!readFile(opts.get("in"), &data)) return fail("reading the input", 0);
  ZQXCryptHandle* hash = nullptr;
  if (int rc = ZQXCrypt_HashInit(&hash, static_cast<std::uint32_t>(code)); rc != 0) {
    return fail("HashInit", rc);
  }
  ZQXCrypt_HashUpdate(hash, data.data(), static_cast<int>(data.size()), 0);
  ZQXCryptBlob out{0, nullptr};
  if (int rc = ZQXCrypt_HashFinal(hash, 0, &out); rc != 0) {
    ZQXCrypt_FreeHandle(hash);
    return fail("HashFinal", rc);
  }
  for (int i = 0; i < out.length; ++i) std::printf("%02x", out.bytes[i]);
  std::printf("\n");
  ZQXCrypt_FreeBlob(&out);
  return 0;
}

[[maybe_unused]] const bool kRegistered = addCommand({"digest", "--hash ALG --in FILE", runDigest});

}  // namespace
}  // namespace brix::probe
