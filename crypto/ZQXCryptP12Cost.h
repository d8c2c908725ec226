#pragma once
// What a PKCS#12 file may cost before any key is derived from its password.
// Each MAC key and each password-encrypted bag or safe names its own key
// derivation (RFC 7292 B.2; PBES1 and PBES2 with PBKDF2 or scrypt, RFC 8018
// and RFC 7914): a count of 2^31 - 1, an scrypt parallelisation of
// thousands, hundreds of bags at a large count or a costly digest hold the
// caller for minutes. Each derivation is weighed by its work: its count
// times the blocks of the digest it derives (key and IV, RFC 8018 5.2's
// l = ceil(dkLen / hLen)) times its digest's weight (ZQXCryptKdfWeights.h);
// scrypt by its mixing (N * r * p), its PBKDF2 passes over r * p blocks
// and its set-up, each at its weight. The work of all derivations of one
// file is summed in units of one PBKDF2 HMAC-SHA-256 iteration, and a file
// over the limit is refused with 5043 before the derivation that would
// cross it. A digest that was not weighed, scrypt with r over 32 and PBES2
// with another key derivation function are refused too.
#include <cstdint>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// All derivations of one file, in PBKDF2 HMAC-SHA-256 iterations for a key
// of one block (AES-256).
inline constexpr std::int64_t kZqxP12MaxWork = 10000000;
inline constexpr std::int64_t kZqxP12MaxScryptWork = 1 << 20;  // N * r * p of one scrypt derivation

// The MAC's work (`macTries` derivations of its key: two when a file
// without a password text is tried with no password and then the empty one)
// and those of every encrypted safe and of every shrouded key in the plain
// safes, added to `spent` (in hundredths of those iterations): 0 or 5043.
int zqxCryptCheckP12Cost(const PKCS12* p12, std::int64_t* spent = nullptr, int macTries = 1);
// The work of the shrouded keys among `bags` (nested safes included), as an
// encrypted safe shows them once decrypted, added to `spent`: 0 or 5043.
int zqxCryptCheckBagsCost(const STACK_OF(PKCS12_SAFEBAG) * bags, std::int64_t* spent);
// The work of one password-based encryption algorithm (PKCS#12 PBE, PBES1,
// PBES2 with PBKDF2 or scrypt) added to `spent`: 0 or 5043. Algorithms that
// are not password-based are left to OpenSSL.
int zqxCryptCheckPbeCost(const X509_ALGOR* algorithm, std::int64_t* spent = nullptr);
