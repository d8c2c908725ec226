#pragma once
// The key methods shared by all token keys, built once per process.
#include <openssl/types.h>

namespace brix::token {

// RSA_METHOD "QuillmoraTec PKCS#11 PKCS#1 RSA": the four encrypt/decrypt
// slots, no modular arithmetic of its own.
const RSA_METHOD* tokenRsaMethod();
// OpenSSL's EC_KEY_METHOD with the token's ECDSA signing and ECDH.
const EC_KEY_METHOD* tokenEcMethod();

}  // namespace brix::token
