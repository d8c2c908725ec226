// File commands.
//   file-read --file F [--flags N] [--wide]: the digest (hex) or the whole
//       file (raw) on stdout
//   file-delete --file F [--wide]
#include <cstdio>
#include <cstdlib>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptFile.h"
#include "platform/core/Utf16.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// takeFlags gets the copied args so that --wide can be taken out before Options parses the rest
// against file and flags.
int runRead(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  bool wide = takeFlags(&args, {"wide"})[0];
  Options opts;
  if (!opts.parse(args, {"file", "flags"}) || !opts.has("file")) return 2;
  // --flags is parsed with strtoul base 0, so both hex and decimal work.
  uint32_t flags = opts.has("flags") ? static_cast<uint32_t>(std::strtoul(opts.get("flags").c_str(), nullptr, 0)) : 0;
  unsigned char* out = nullptr;
  int length = 0;
  // The wide path converts the UTF-8 name to UTF-16 for the W variant; the converted temporary
  // lasts until the call returns.
  int rc = wide ? ZQXCrypt_ReadFileAndHashW(brix::utf8ToUtf16(opts.get("file")).c_str(), flags, nullptr, &out,
                                            &length)
                : ZQXCrypt_ReadFileAndHashA(opts.get("file").c_str(), flags, nullptr, &out, &length);
  if (rc != 0) return fail("file-read", rc);
  bool ok = out[length] == 0;  // one spare zero byte after the data
  // Any of the low four flag bits set gives hex output, otherwise the raw bytes are written; e.g.
  // flags 0x11 gives hex and 0x10 gives raw.
  if ((flags & 0x0F) != 0) {
    printHex(out, static_cast<std::size_t>(length));
  } else {
    // The write is tried first, and a missing zero byte still makes the exit status 1 even if the
    // write succeeded.
    ok = writeOut(out, length) && ok;
  }
  ZQXCrypt_Free(out);
  return ok ? 0 : 1;
}

// Handles --wide the same way as file-read and exits 0 only when the library delete returns 0.
int runDelete(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  bool wide = takeFlags(&args, {"wide"})[0];
  Options opts;
  if (!opts.parse(args, {"file"}) || !opts.has("file")) return 2;
  int rc = wide ? ZQXCrypt_DeleteFileW(brix::utf8ToUtf16(opts.get("file")).c_str())
                : ZQXCrypt_DeleteFileA(opts.get("file").c_str());
  return rc == 0 ? 0 : fail("file-delete", rc);
}

[[maybe_unused]] const bool kRead = addCommand({"file-read", "--file F [--flags N] [--wide]", runRead});
[[maybe_unused]] const bool kDelete = addCommand({"file-delete", "--file F [--wide]", runDelete});

}  // namespace
}  // namespace brix::probe
