/*
 * Shared helpers for the certificate subcommands: certAndName splits "--cert FILE NAME" arguments,
 * and readCertificate turns a file into a certificate handle. Its first byte decides whether the
 * file is decoded as DER or as PEM or base64 text.
 */
#include "tests/tools/crypto_probe/CertProbeInput.h"

#include <cstdio>

#include "crypto/ZQCryptASN1Method.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {

bool certAndName(const std::vector<std::string>& args, std::string* file, std::string* name) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only the first --cert that has a value counts; a repeated --cert goes into rest, so "--cert
    // a --cert b x" leaves three entries and fails.
    if (args[i] == "--cert" && i + 1 < args.size() && file->empty()) {
      *file = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  if (file->empty() || rest.size() != 1) {
    std::fprintf(stderr, "crypto_probe: expected --cert FILE and one name\n");
    return false;
  }
  *name = rest[0];
  return true;
}

int readCertificate(const std::string& file, ZQXCryptHandle** out) {
  std::vector<unsigned char> bytes;
  // An empty file is reported with the same not-found code as an unreadable one.
  if (!readFile(file, &bytes) || bytes.empty()) return ZQX_E_FILE_NOT_FOUND;
  const int length = static_cast<int>(bytes.size());
  // DER starts with a SEQUENCE; anything else is read as PEM or base64 text.
  const std::uint32_t flags = bytes[0] == 0x30 ? 0u : static_cast<std::uint32_t>(ZQX_FLAG_TEXT_INPUT);
  return ZQXCrypt_DecodeObject(out, ZQX_TYPE_CERT, bytes.data(), length, flags, nullptr);
}

}  // namespace brix::probe
