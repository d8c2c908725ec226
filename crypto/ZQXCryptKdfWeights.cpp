#include "crypto/ZQXCryptKdfWeights.h"

#include <openssl/obj_mac.h>

#include <iterator>

namespace {
// bench_crypto_kdf, release build, 8-core x86-64 with the SHA extensions
// (SHA-1 and SHA-256 in hardware, SHA-512 and SHA-3 in software), medians
// of 15 rounds rounded up: SHA-1 96 and 36, SHA-256 102 and 38, SHA-512
// 201 and 85, SHA3-256 309 and 161, SM3 230 and 86, MD5 128 and 57. SHA-1
// counts as much as SHA-256: without the extensions it is the cheaper one.
constexpr ZqxKdfWeight kWeights[] = {
    {NID_md5, 16, 140, 60},         {NID_sha1, 20, 100, 40},        {NID_sha224, 28, 100, 40},
    {NID_sha256, 32, 100, 40},      {NID_sha384, 48, 210, 90},      {NID_sha512, 64, 210, 90},
    {NID_sha512_224, 28, 210, 90},  {NID_sha512_256, 32, 210, 90},  {NID_sha3_224, 28, 360, 170},
    {NID_sha3_256, 32, 360, 170},   {NID_sha3_384, 48, 360, 170},   {NID_sha3_512, 64, 360, 170},
    {NID_sm3, 32, 240, 90},
};
}  // namespace

const ZqxKdfWeight* zqxCryptKdfWeight(int digestNid) {
  for (const ZqxKdfWeight& w : kWeights)
    if (w.digestNid == digestNid) return &w;
  return nullptr;
}

const ZqxKdfWeight* zqxCryptKdfWeights(std::size_t* count) {
  if (count != nullptr) *count = std::size(kWeights);
  return kWeights;
}
