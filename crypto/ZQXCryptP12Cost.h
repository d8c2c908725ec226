#pragma once
// What a PKCS#12 file may cost before any key is derived from its password.
// Each MAC key and each password-encrypted bag or safe names its own
// iteration count (RFC 7292 B.2, PKCS #5 PBKDF2 in RFC 8018); a count of
// 2^31 - 1 holds the caller for minutes. Counts above the limit are refused
// with 5043 before the derivation they would drive.
#include <cstdint>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

inline constexpr std::int64_t kZqxP12MaxIterations = 10000000;

// The MAC's count and those of every encrypted safe and of every shrouded
// key in the plain safes: 0 or 5043.
int zqxCryptCheckP12Cost(const PKCS12* p12);
// The count of one password-based encryption algorithm (PKCS#12 PBE,
// PKCS #5 v1.5 PBE or PBES2 with PBKDF2): 0 or 5043. Other algorithms are
// left to OpenSSL.
int zqxCryptCheckPbeCost(const X509_ALGOR* algorithm);
