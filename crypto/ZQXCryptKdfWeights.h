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

// scrypt (RFC 7914), per unit of N * r * p, in the same hundredths
// (measured: 91).
inline constexpr std::int64_t kZqxScryptPercent = 100;
