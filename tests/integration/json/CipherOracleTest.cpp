// The cipher context against the openssl command line, byte for byte, in
// both directions, fed in uneven steps through size queries.
#include "runtime/Cipher.h"

#include <gtest/gtest.h>

#include "tests/unit/json/OpensslCli.h"

namespace brix::rt {
namespace {

using test::Bytes;

// Runs a whole operation, asking for the size before every step.
uint32_t runCipher(CipherContext& ctx, bool encrypt, const Bytes& in, std::size_t maxStep,
                   Bytes& out) {
  out.clear();
  std::size_t pos = 0;
  std::size_t step = 1;
  while (pos < in.size()) {
    const std::size_t n = std::min(in.size() - pos, step);
    std::size_t need = 0;
    uint32_t rv = encrypt ? encryptUpdate(&ctx, in.data() + pos, n, nullptr, &need)
                          : decryptUpdate(&ctx, in.data() + pos, n, nullptr, &need);
    if (rv != kCkrOk) return rv;
    Bytes chunk(need + 1);
    std::size_t got = need;
    rv = encrypt ? encryptUpdate(&ctx, in.data() + pos, n, chunk.data(), &got)
                 : decryptUpdate(&ctx, in.data() + pos, n, chunk.data(), &got);
    if (rv != kCkrOk) return rv;
    EXPECT_EQ(got, need);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
    pos += n;
    step = step * 3 % (maxStep + 1) + 1;  // uneven steps: 1, 4, 13, ...
  }
  std::size_t need = 0;
  uint32_t rv = encrypt ? encryptFinal(&ctx, nullptr, &need) : decryptFinal(&ctx, nullptr, &need);
  if (rv != kCkrOk) return rv;
  Bytes last(need + 1);
  std::size_t got = need;
  rv = encrypt ? encryptFinal(&ctx, last.data(), &got) : decryptFinal(&ctx, last.data(), &got);
  if (rv != kCkrOk) return rv;
  out.insert(out.end(), last.begin(), last.begin() + static_cast<long>(got));
  return kCkrOk;
}

struct Case {
  const char* name;
  uint32_t mechanism;
  std::size_t keyLen;
  std::vector<std::string> opensslCipher;  // openssl enc options naming the cipher
  std::size_t block;                       // 0: any length; else lengths are multiples
  bool iv;
};

const Case kCases[] = {
    {"aes256-cbc-pad", kCkmAesCbcPad, 32, {"-aes-256-cbc"}, 0, true},
    {"aes128-cbc-pad", kCkmAesCbcPad, 16, {"-aes-128-cbc"}, 0, true},
    {"aes128-cbc", kCkmAesCbc, 16, {"-aes-128-cbc", "-nopad"}, 16, true},
    {"aes192-ecb", kCkmAesEcb, 24, {"-aes-192-ecb", "-nopad"}, 16, false},
    {"des3-cbc-pad", kCkmDes3CbcPad, 24, {"-des-ede3-cbc"}, 0, true},
    {"des3-2key-cbc-pad", kCkmDes3CbcPad, 16, {"-des-ede-cbc"}, 0, true},
    {"des3-ecb", kCkmDes3Ecb, 24, {"-des-ede3", "-nopad"}, 8, false},
    // A single-length DES3 key is plain DES.
    {"des3-single-cbc", kCkmDes3Cbc, 8,
     {"-des-cbc", "-nopad", "-provider", "legacy", "-provider", "default"}, 8, true},
    {"des-cbc-pad", kCkmDesCbcPad, 8, {"-des-cbc", "-provider", "legacy", "-provider", "default"}, 0,
     true},
    {"des-ecb", kCkmDesEcb, 8,
     {"-des-ecb", "-nopad", "-provider", "legacy", "-provider", "default"}, 8, false},
    {"rc4", kCkmRc4, 16, {"-rc4", "-provider", "legacy", "-provider", "default"}, 0, false},
};

class CipherOracle : public ::testing::TestWithParam<Case> {};

TEST_P(CipherOracle, MatchesOpensslBothWays) {
  const Case& c = GetParam();
  for (std::size_t len : {0, 17, 48, 1000, 4096}) {
    if (c.block != 0 && len % c.block != 0) continue;
    SCOPED_TRACE(len);
    const Bytes key = test::randomData(c.keyLen);
    const Bytes iv = test::randomData(16);
    const std::size_t ivLen = c.mechanism >= kCkmAesEcb ? 16 : 8;
    const Bytes data = test::randomData(len);

    std::vector<std::string> args = {"enc", "-e"};
    args.insert(args.end(), c.opensslCipher.begin(), c.opensslCipher.end());
    args.insert(args.end(), {"-K", test::toHex(key)});
    if (c.iv) args.insert(args.end(), {"-iv", test::toHex(Bytes(iv.begin(), iv.begin() + ivLen))});
    const Bytes expected = test::runOpenssl(args, data);

    for (std::size_t maxStep : {1, 7, 64}) {
      CipherContext enc;
      ASSERT_EQ(enc.init(c.mechanism, true, key.data(), key.size(), iv.data()), kCkrOk);
      Bytes out;
      ASSERT_EQ(runCipher(enc, true, data, maxStep, out), kCkrOk);
      EXPECT_EQ(test::toHex(out), test::toHex(expected)) << "steps up to " << maxStep;

      CipherContext dec;
      ASSERT_EQ(dec.init(c.mechanism, false, key.data(), key.size(), iv.data()), kCkrOk);
      Bytes back;
      ASSERT_EQ(runCipher(dec, false, expected, maxStep, back), kCkrOk);
      EXPECT_EQ(back, data) << "steps up to " << maxStep;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, CipherOracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace brix::rt
