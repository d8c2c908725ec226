// The cipher context's answers to bad arguments, wrong state, short buffers
// and partial blocks (the openssl command line gives the one ciphertext).
#include "runtime/Cipher.h"

#include <gtest/gtest.h>

#include "tests/unit/json/OpensslCli.h"

namespace brix::rt {
namespace {

using test::Bytes;

TEST(CipherContext, ArgumentAndStateErrors) {
  const Bytes key = test::randomData(32), iv = test::randomData(16), data = test::randomData(40);
  uint8_t out[64];
  std::size_t outLen = sizeof out;

  CipherContext none;
  EXPECT_EQ(encryptUpdate(nullptr, data.data(), 16, out, &outLen), kCkrArgumentsBad);
  EXPECT_EQ(encryptUpdate(&none, data.data(), 16, out, nullptr), kCkrArgumentsBad);
  EXPECT_EQ(encryptUpdate(&none, data.data(), 16, out, &outLen), kCkrOperationNotInitialized);
  EXPECT_EQ(encryptFinal(&none, out, &outLen), kCkrOperationNotInitialized);
  outLen = 5;
  EXPECT_EQ(encryptUpdate(&none, data.data(), 0, out, &outLen), kCkrOk);
  EXPECT_EQ(outLen, 0u);

  CipherContext ctx;
  EXPECT_EQ(ctx.init(0x9999, true, key.data(), 32, iv.data()), kCkrMechanismInvalid);
  EXPECT_EQ(ctx.init(kCkmAesCbcPad, true, key.data(), 31, iv.data()), kCkrKeySizeRange);
  EXPECT_EQ(ctx.init(kCkmAesCbcPad, true, key.data(), 32, nullptr), kCkrArgumentsBad);
  ASSERT_EQ(ctx.init(kCkmAesCbcPad, true, key.data(), 32, iv.data()), kCkrOk);
  outLen = sizeof out;
  EXPECT_EQ(encryptUpdate(&ctx, nullptr, 16, out, &outLen), kCkrDataInvalid);
  EXPECT_EQ(decryptUpdate(&ctx, data.data(), 16, out, &outLen), kCkrOperationNotInitialized);

  // Too small: the need is reported and nothing is consumed.
  outLen = 16;
  EXPECT_EQ(encryptUpdate(&ctx, data.data(), 40, out, &outLen), kCkrBufferTooSmall);
  EXPECT_EQ(outLen, 32u);
  outLen = sizeof out;
  ASSERT_EQ(encryptUpdate(&ctx, data.data(), 40, out, &outLen), kCkrOk);
  EXPECT_EQ(outLen, 32u);
  std::size_t finalLen = 15;
  EXPECT_EQ(encryptFinal(&ctx, out + 32, &finalLen), kCkrBufferTooSmall);
  EXPECT_EQ(finalLen, 16u);
  finalLen = 16;
  ASSERT_EQ(encryptFinal(&ctx, out + 32, &finalLen), kCkrOk);
  const Bytes expected = test::runOpenssl(
      {"enc", "-e", "-aes-256-cbc", "-K", test::toHex(key), "-iv", test::toHex(iv)}, data);
  EXPECT_EQ(test::toHex(Bytes(out, out + 48)), test::toHex(expected));
  // The final step wiped the context.
  EXPECT_EQ(encryptUpdate(&ctx, data.data(), 16, out, &outLen), kCkrOperationNotInitialized);

  // Decryption holds the last block back until the final step.
  CipherContext dec;
  ASSERT_EQ(dec.init(kCkmAesCbcPad, false, key.data(), 32, iv.data()), kCkrOk);
  outLen = 0;
  ASSERT_EQ(decryptUpdate(&dec, expected.data(), 48, nullptr, &outLen), kCkrOk);
  EXPECT_EQ(outLen, 32u);
  // A partial last block is a length error.
  CipherContext partial;
  ASSERT_EQ(partial.init(kCkmAesCbcPad, false, key.data(), 32, iv.data()), kCkrOk);
  outLen = sizeof out;
  ASSERT_EQ(decryptUpdate(&partial, expected.data(), 20, out, &outLen), kCkrOk);
  finalLen = 16;
  EXPECT_EQ(decryptFinal(&partial, out, &finalLen), kCkrEncryptedDataLenRange);

  // Unpadded modes need whole blocks.
  CipherContext raw;
  ASSERT_EQ(raw.init(kCkmAesCbc, true, key.data(), 32, iv.data()), kCkrOk);
  outLen = sizeof out;
  ASSERT_EQ(encryptUpdate(&raw, data.data(), 20, out, &outLen), kCkrOk);
  EXPECT_EQ(outLen, 16u);
  EXPECT_EQ(encryptFinal(&raw, out, &finalLen), kCkrDataLenRange);
}

}  // namespace
}  // namespace brix::rt
