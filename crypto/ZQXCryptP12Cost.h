#pragma once
// What a PKCS#12 file may cost before any key is derived from its password.
// Each MAC key and each password-encrypted bag or safe names its own key
// derivation (RFC 7292 B.2; PBES2 with PBKDF2 or scrypt, RFC 8018 and
// RFC 7914): a count of 2^31 - 1, an scrypt parallelisation of thousands or
// hundreds of bags at a large count hold the caller for minutes. The work
// of all derivations of one file is summed, PBKDF2 and PKCS#12 counts as
// they are and scrypt's as N * r * p, and a file over the limit is refused
// with 5043 before the derivation that would cross it. PBES2 with another
// key derivation function is refused too.
#include <cstdint>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

inline constexpr std::int64_t kZqxP12MaxIterations = 10000000;  // all derivations of one file
inline constexpr std::int64_t kZqxP12MaxScryptWork = 1 << 20;    // N * r * p of one scrypt derivation

// The MAC's count and those of every encrypted safe and of every shrouded
// key in the plain safes, added to `spent`: 0 or 5043.
int zqxCryptCheckP12Cost(const PKCS12* p12, std::int64_t* spent = nullptr);
// The counts of the shrouded keys among `bags` (nested safes included), as
// an encrypted safe shows them once decrypted, added to `spent`: 0 or 5043.
int zqxCryptCheckBagsCost(const STACK_OF(PKCS12_SAFEBAG) * bags, std::int64_t* spent);
// The work of one password-based encryption algorithm (PKCS#12 PBE,
// PKCS #5 v1.5 PBE, PBES2 with PBKDF2 or scrypt) added to `spent`: 0 or
// 5043. Algorithms that are not password-based are left to OpenSSL.
int zqxCryptCheckPbeCost(const X509_ALGOR* algorithm, std::int64_t* spent = nullptr);
