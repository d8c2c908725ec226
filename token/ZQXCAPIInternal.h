#pragma once
// Objects of the library's symmetric-side handles and the helpers the
// library's units share.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capi/CapiTypes.h"
#include "token/ZQXCAPI.h"

// Hash handles (type 9).
struct ZQXCAPIHash {
  brix::capi::HCRYPTPROV context;
  brix::capi::HCRYPTHASH hash;
};

// HMAC handles (type 14).
struct ZQXCAPIHMAC {
  brix::capi::HCRYPTPROV context;
  brix::capi::HCRYPTHASH inner;
  brix::capi::HCRYPTHASH outer;
  std::uint32_t blockLength;   // always 64
  std::uint32_t digestLength;
};

// Symmetric-key handles (type 10).
struct ZQXCAPISymmetricKey {
  brix::capi::HCRYPTPROV context;
  brix::capi::HCRYPTKEY key;
  std::uint32_t blockLength;
  std::uint32_t ivLength;
  unsigned char iv[32];
  unsigned char held[32];
  std::uint32_t heldCount;
};

void zqxCAPIFreeHash(ZQXCAPIHash* hash);
void zqxCAPIFreeHMAC(ZQXCAPIHMAC* hmac);
void zqxCAPIFreeSymmetricKey(ZQXCAPISymmetricKey* key);

namespace brix::token {
// Loads the OpenSSL providers (once per process) and routes the stand-in's
// notes to the component logger.
void zqxCAPIInitOnce();
// Hash code (low four bits of a flags word) to algorithm and digest length;
// false for an unknown code.
// Appends tag, length (X.690 8.1.3: short form below 128, else the fewest
// length octets) and body.
void zqxCAPIAppendTlv(std::vector<unsigned char>* out, unsigned char tag, const unsigned char* body,
                      std::size_t length);
// A newly allocated (ZQXCAPI_Malloc) zero-terminated copy, or null.
char16_t* zqxCAPIWideCopy(const std::u16string& text);
// The object methods of certificate handles (type 1).
const ZQXCAPIObjectMethod* zqxCAPICertificateMethods();
// Public keys: encoded as SubjectPublicKeyInfo, decoded from it.
const ZQXCAPIObjectMethod* zqxCAPIPublicKeyObjectMethods();
// The key-method tables of private (type 6) and public (type 7) keys.
const ZQXCAPIKeyMethod* zqxCAPIKeyMethods(bool privateKey);
bool zqxCAPIHashAlg(std::uint32_t flags, brix::capi::ALG_ID* alg, std::uint32_t* length);
}  // namespace brix::token
