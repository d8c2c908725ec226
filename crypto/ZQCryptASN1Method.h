#pragma once
// Object method tables of key handles. Only what key handles need to be
// made and released is here; the key codecs fill the encode and decode
// slots.
#include <cstdint>

#include <openssl/types.h>

#include "crypto/ZQXCryptTypes.h"

const ZQXCryptObjectMethod* zqxCryptGetPrivateKeyObjectMethod(void);
const ZQXCryptObjectMethod* zqxCryptGetPublicKeyObjectMethod(void);

// Wraps key in a new key handle of type 6 (private) or 7 (public) with the
// matching object and key method tables; the handle owns the key on
// success. 0, 5002, or 5005 for a null key or another type.
int zqxCryptWrapKey(ZQXCryptHandle** out, std::uint32_t type, EVP_PKEY* key);
