#pragma once
// What a private key may cost before it is decoded, alone (a DER or PEM key
// file) or in a PKCS#12 file, and what a PKCS#12 file may cost before any
// key is derived from its password.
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
// cross it. Every key the file holds, in a plain or a shrouded bag, counts
// in the same sum before it is handed to OpenSSL's decoder, which computes
// a DSA or DH key's public value from the private one (g^x mod p, for any
// size of p): a key beyond what a signing key may have is refused outright. A digest that was not weighed, scrypt with r over 32 and PBES2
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
// and those of every encrypted safe, of every shrouded key and of every
// plain key in the plain safes, added to `spent` (in hundredths of those iterations): 0 or 5043.
int zqxCryptCheckP12Cost(const PKCS12* p12, std::int64_t* spent = nullptr, int macTries = 1);
// The work of the shrouded keys' derivations and of the plain keys among
// `bags` (nested safes included), as an encrypted safe shows them once
// decrypted, added to `spent`: 0 or 5043.
int zqxCryptCheckBagsCost(const STACK_OF(PKCS12_SAFEBAG) * bags, std::int64_t* spent);
// The keys a file may hold: an RSA modulus as long as the component takes
// anywhere (the token's clear block) and no number of the key longer, a
// public exponent of at most 256 bits (FIPS 186-4 B.3.1), DSA and DH primes
// as long as any standard gives them, a DSA subprime of SHA-256's length,
// and a private value no longer than the subprime (DSA) or the prime (DH).
// Each number is read as OpenSSL's readers read it (unsigned), under every
// OID that OpenSSL takes for the key type.
inline constexpr int kZqxMaxRsaBits = 8192;
inline constexpr int kZqxMaxRsaExponentBits = 256;
inline constexpr int kZqxMaxPrimeBits = 4096;
inline constexpr int kZqxMaxSubprimeBits = 256;
// One key's decoding: kZqxKeyDecodeWork of OpenSSL's decoder, plus for DSA
// and DH the exponentiation, kZqxKeyPowerWork per unit of p^2 * x / 2^30
// (bits); in PBKDF2 HMAC-SHA-256 iterations. bench_crypto_kdf
// (BM_KeyDecode), release build, loaded 8-core x86-64, real work over
// counted work, median of 15 rounds (with the decoding at 2 000): RSA-2048
// 0.95, DSA-2048 and -3072 with a 255-bit key 0.71 and 0.53, DSA-4096 0.53,
// DH-2048 and -4096 with a full-length key 0.39 and 0.39.
inline constexpr std::int64_t kZqxKeyDecodeWork = 2500;
inline constexpr std::int64_t kZqxKeyPowerWork = 2500;

// One private key (PKCS#8) as the decoder would read it: 5043 for one
// beyond the bounds above or whose work crosses the file's limit, its work
// added to `spent` otherwise (a key the decoder cannot read at all counts
// its decoding only).
int zqxCryptCheckKeyCost(const PKCS8_PRIV_KEY_INFO* key, std::int64_t* spent);
// The work of one password-based encryption algorithm (PKCS#12 PBE, PBES1,
// PBES2 with PBKDF2 or scrypt) added to `spent`: 0 or 5043. Algorithms that
// are not password-based are left to OpenSSL.
int zqxCryptCheckPbeCost(const X509_ALGOR* algorithm, std::int64_t* spent = nullptr);
