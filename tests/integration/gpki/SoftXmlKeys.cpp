/*
 * Serves the XML signing-key interface from two files: open records each call in the shared Record
 * and then reads the PEM certificate, while sign reads the DER key afresh for each signature and
 * releases it afterwards.
 */
#include "tests/integration/gpki/SoftXmlKeys.h"

#include <fstream>
#include <iterator>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"

namespace brix::gpki::testing {
namespace {

// Passed only when decoding the PEM certificate; the DER key is decoded with no flags.
constexpr std::uint32_t kTextInput = 0x2000;

int decodeFile(const std::string& path, std::uint32_t type, std::uint32_t flags, ZQXCryptHandle** out) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ZQXCrypt_DecodeObject(out, type, reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()), flags, nullptr);
}

}  // namespace

int SoftXmlKeys::open(bool useSignSession, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate) {
  // The call is recorded before any check, so a refused open still counts as an open.
  ++record_.opens;
  record_.lastUsedSession = useSignSession;
  record_.lastPin = pin != nullptr ? pin : "";
  record_.lastFlags = flags;
  *certificate = nullptr;
  if (useSignSession && !sessionOpen_) return kNoSessionStatus;
  const int rc = decodeFile(certPem_, ZQX_TYPE_CERT, kTextInput, certificate);
  // On failure the handle is released and reset, so the caller gets null along with the error
  // code.
  if (rc != 0) {
    ZQXCrypt_FreeHandle(*certificate);
    *certificate = nullptr;
  }
  return rc;
}

int SoftXmlKeys::sign(int signatureId, const SecretBuffer& data, SecretBuffer& signature) {
  ZQXCryptHandle* key = nullptr;
  int rc = decodeFile(keyDer_, ZQX_TYPE_PRIVATE_KEY, 0, &key);
  if (rc == 0) rc = signXmlWithKey(key, signatureId, data, signature);
  // Released on both paths, whatever the key decode left behind.
  ZQXCrypt_FreeHandle(key);
  return rc;
}

}  // namespace brix::gpki::testing
