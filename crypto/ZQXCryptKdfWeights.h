#pragma once
// What the password-based key derivations of PKCS#12 files cost, per
// iteration and per output block, in hundredths of one PBKDF2 HMAC-SHA-256
// iteration (RFC 8018 5.2) on the same processor. Measured in a release
// build by bench/crypto_keys (bench_crypto_kdf), which reports each figure
// beside the one written here.
#include <cstddef>
#include <cstdint>

struct ZqxKdfWeight {
  int digestNid;
  int digestBytes;  // one output block
  // PBKDF2 with HMAC over the digest (RFC 8018 5.2): two digests per
  // iteration.
  int hmacPercent;
  // One digest of the previous one per iteration: PKCS#12's own derivation
  // (RFC 7292 B.2) and PBKDF1 (RFC 8018 5.1).
  int hashPercent;
};

// The digest's weights; nullptr for a digest that was not measured.
const ZqxKdfWeight* zqxCryptKdfWeight(int digestNid);
// Every measured digest, for the benchmark.
const ZqxKdfWeight* zqxCryptKdfWeights(std::size_t* count);

// scrypt (RFC 7914) in its three parts, in the same hundredths. Its mixing
// (ROMix: 2N BlockMix rounds of 2r Salsa20/8 cores for each of p blocks,
// reading V of 128 * r * N bytes at random) is counted per unit of
// N * r * p; the two one-iteration PBKDF2 HMAC-SHA-256 passes over B (128 *
// r * p bytes) and the set-up of each block per unit of r * p; allocating
// and wiping per derivation. Above r = 32, which no writer uses (RFC 7914
// and OpenSSL write 8), BlockMix's blocks cost more per byte the longer
// they are, so such parameters are not weighed at all.
// bench_crypto_kdf (BM_ScryptShape), release build, loaded 8-core x86-64,
// real work over counted work, median (range) of 15 rounds: N=16384 r=8
// p=1 0.18 (0.13-1.04: V of 16 MiB falls out of the cache in some rounds,
// 5.3 iterations per unit then); N=2 r=1 p=262140 0.74 (0.55-0.94); N=2
// r=32 p=8188 0.60 (0.43-0.96); N=2 r=1 p=1 0.82 (0.75-0.90).
inline constexpr std::int64_t kZqxScryptMixPercent = 600;
inline constexpr std::int64_t kZqxScryptBlockPercent = 700;
inline constexpr std::int64_t kZqxScryptCallPercent = 1000;
inline constexpr std::int64_t kZqxScryptMaxBlockSize = 32;

// One derivation's work; N * r * p at most 2^20 (the check bounds it
// first), so it fits.
inline constexpr std::int64_t zqxScryptWork(std::int64_t n, std::int64_t r, std::int64_t p) {
  return n * r * p * kZqxScryptMixPercent + r * p * kZqxScryptBlockPercent + kZqxScryptCallPercent;
}
