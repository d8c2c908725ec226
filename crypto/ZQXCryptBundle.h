#pragma once
// Certificate and key bundles: byte strings of a fixed DER layout read with a
// small tag walker. The key of a key bundle is two-key triple-DES CBC
// encrypted under material from SHA-1 of a password.
#include <cstdint>

#include "crypto/ZQXCryptTypes.h"

extern "C" {

// Reads one DER header at *cursor (left bytes available) and advances to the
// content. Returns the constructed bit (0x20) ORed with 1 for an indefinite
// length, or 0x80 when the header is bad or the input ends early.
int zqxCryptASN1ReadHeader(const unsigned char** cursor, long* length, int* tag, int* cls, long left);
// One walker step: 0, or -1 when the header is bad, the tag number differs
// (0xA0 accepts any tag) or the element does not fit in the bytes left. A
// positive stepOver moves past the element, otherwise to its content; *left
// follows the cursor.
int zqxCryptASN1Expect(const unsigned char** cursor, long* left, int expected, int stepOver, long* contentLength);

// The DER of the certificate of entry 0 (index 0) or entry 1 (any positive
// index), in a new ZQXCrypt_Malloc buffer. -1 for a bundle off the layout.
int ZQXCrypt_CertBundleGetCertificate(const unsigned char* bundle, int length, int index, unsigned char** out,
                                      int* outLength);
// The RSA key of a key bundle entry with the certificate as a PKCS#12 file
// under the same password. -1 off the layout, 5043 for a wrong password or a
// key that cannot be rebuilt.
int ZQXCrypt_KeyBundleToPKCS12(const unsigned char* bundle, int length, const char* password,
                               ZQXCryptHandle* hCert, int index, unsigned char** out, int* outLength);
// Two-key triple-DES CBC decryption (keying option 2, K3 = K1) of whole
// 8-byte blocks, without padding removal; iv ends as the last ciphertext
// block. 0, or -1 for a length that is not a multiple of 8.
int zqxCryptTripleDESDecrypt(const unsigned char key[16], unsigned char iv[8], unsigned char* out,
                             const unsigned char* in, int length);

}  // extern "C"
