// Key handles around token keys: what the token receives for each request,
// and which status comes back when it fails.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "platform/ossl/ExData.h"
#include "tests/unit/crypto/CryptoTestKit.h"
#include "tests/unit/crypto/TokenKeyDouble.h"

using namespace brix::test;

namespace {

// Reaches the RSA object inside a key handle's EVP_PKEY so a test can write the key's digest and
// status slots directly. EVP_PKEY_get0_RSA returns a const pointer that the handle keeps owning,
// hence the cast and no free.
RSA* rsaOfHandle(ZQXCryptHandle* h) {
  return const_cast<RSA*>(EVP_PKEY_get0_RSA(static_cast<EVP_PKEY*>(h->object)));
}

// DigestInfo prefix for SHA-256 (RFC 8017 9.2, note 1).
const Bytes kSha256DigestInfoPrefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

TEST(TokenKey, RsaPureSignHandsTheDigestInfoToTheToken) {
  TokenKeyDouble token(rsaKey());
  Handle key(token.privateHandle());
  const Bytes digest = digestOf("SHA256", bytesOf("token signed"));
  OwnedBlob sig;
  ASSERT_EQ(ZQXCrypt_PureSign(key.get(), digest.data(), 32, 4, &sig), 0);
  ASSERT_EQ(token.calls().size(), 1u);
  const TokenCall& call = token.calls()[0];
  EXPECT_EQ(call.op, TokenCall::PrivateEncrypt);
  EXPECT_EQ(call.padding, RSA_PKCS1_PADDING);
  Bytes expected = kSha256DigestInfoPrefix;
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(call.input, expected);
  // Same key, deterministic padding: the software signature is identical.
  Handle soft = privateHandle(rsaKey());
  OwnedBlob softSig;
  ASSERT_EQ(ZQXCrypt_PureSign(soft.get(), digest.data(), 32, 4, &softSig), 0);
  EXPECT_EQ(sig.bytes(), softSig.bytes());
}

// ECDSA receives the 48-byte SHA-384 digest as it is, with no DigestInfo. The signature is checked
// by verifying it with a public handle built from ecKey(), not by byte comparison, because ECDSA
// signatures are randomized.
TEST(TokenKey, EcPureSignHandsTheBareDigest) {
  TokenKeyDouble token(ecKey());
  Handle key(token.privateHandle());
  Handle pub = publicHandle(ecKey());
  const Bytes digest = digestOf("SHA384", bytesOf("ec token"));
  OwnedBlob sig;
  ASSERT_EQ(ZQXCrypt_PureSign(key.get(), digest.data(), 48, 5, &sig), 0);
  ASSERT_EQ(token.calls().size(), 1u);
  EXPECT_EQ(token.calls()[0].op, TokenCall::EcdsaSign);
  EXPECT_EQ(token.calls()[0].input, digest);
  EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sig.blob.bytes, sig.blob.length, digest.data(), 48, 5), 0);
}

// Writing NID_sha256 into the key's digest slot before the call lets the double record it. Flag
// 0x84 must then arrive as RSA_PKCS1_PSS_PADDING, with the bare 32-byte digest as input.
TEST(TokenKey, PssRequestReachesTheTokenAsPssWithItsDigest) {
  TokenKeyDouble token(rsaKey());
  Handle key(token.privateHandle());
  ASSERT_TRUE(brix::ossl::rsaSetDigestNid(rsaOfHandle(key.get()), NID_sha256));
  const Bytes digest = digestOf("SHA256", bytesOf("pss on a token"));
  OwnedBlob sig;
  ASSERT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), digest.data(), 32, 0x84, &sig), 0);
  ASSERT_EQ(token.calls().size(), 1u);
  EXPECT_EQ(token.calls()[0].padding, RSA_PKCS1_PSS_PADDING);
  EXPECT_EQ(token.calls()[0].input, digest);
  EXPECT_EQ(token.calls()[0].digestNid, NID_sha256);
  // The result is a real RSASSA-PSS signature, not a PKCS#1 v1.5 one.
  EXPECT_TRUE(verifyPss(rsaKey(), EVP_sha256(), sig.blob.bytes, static_cast<std::size_t>(sig.blob.length), digest));
}

// After refusePss(0x70) the token rejects PSS, so the API must return 0x70 unchanged and leave the
// output blob unallocated.
TEST(TokenKey, TokenWithoutPssFailsWithItsStatus) {
  TokenKeyDouble token(rsaKey());
  token.refusePss(0x70);
  Handle key(token.privateHandle());
  ASSERT_TRUE(brix::ossl::rsaSetDigestNid(rsaOfHandle(key.get()), NID_sha256));
  const Bytes digest = digestOf("SHA256", bytesOf("x"));
  OwnedBlob sig;
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), digest.data(), 32, 0x84, &sig), 0x70);
  EXPECT_EQ(sig.blob.bytes, nullptr);
}

// Flag 0x40 must reach the token as OAEP both for the public encryption and for the private
// decryption, recorded in that order.
TEST(TokenKey, OaepRequestsReachTheTokenAsOaep) {
  TokenKeyDouble token(rsaKey());
  Handle priv(token.privateHandle());
  Handle pub(token.publicHandle());
  const Bytes message = bytesOf("content key");
  OwnedBlob cipher;
  ASSERT_EQ(ZQXCrypt_PublicEncrypt(pub.get(), message.data(), static_cast<int>(message.size()), 0x40, &cipher), 0);
  OwnedBlob plain;
  ASSERT_EQ(ZQXCrypt_PrivateDecrypt(priv.get(), cipher.blob.bytes, cipher.blob.length, 0x40, &plain), 0);
  EXPECT_EQ(plain.bytes(), message);
  ASSERT_EQ(token.calls().size(), 2u);
  EXPECT_EQ(token.calls()[0].op, TokenCall::PublicEncrypt);
  EXPECT_EQ(token.calls()[0].padding, RSA_PKCS1_OAEP_PADDING);
  EXPECT_EQ(token.calls()[1].op, TokenCall::PrivateDecrypt);
  EXPECT_EQ(token.calls()[1].padding, RSA_PKCS1_OAEP_PADDING);
  // The software key of the same pair reads the token's OAEP ciphertext.
  Handle soft = privateHandle(rsaKey());
  OwnedBlob softPlain;
  ASSERT_EQ(ZQXCrypt_PrivateDecrypt(soft.get(), cipher.blob.bytes, cipher.blob.length, 0x40, &softPlain), 0);
  EXPECT_EQ(softPlain.bytes(), message);
  // A PSS-flagged public decryption is passed to the token as PSS.
  token.clearCalls();
  OwnedBlob out;
  // With flag 0x84 the public decryption still goes to the token as PSS. The OAEP ciphertext is no
  // PSS signature, so the call fails with ZQX_E_DECRYPT_FAILED.
  EXPECT_EQ(ZQXCrypt_PublicDecrypt(pub.get(), cipher.blob.bytes, cipher.blob.length, 0x84, &out),
            ZQX_E_DECRYPT_FAILED);
  ASSERT_EQ(token.calls().size(), 1u);
  EXPECT_EQ(token.calls()[0].padding, RSA_PKCS1_PSS_PADDING);
}

// A token status is returned only by the operation that stored it. A failure with no status of its
// own must map to ZQX_E_ENCRYPT_FAILED, whatever an earlier call or another kind of operation left
// in the key's status slot.
TEST(TokenKey, TokenStatusPassesThroughAndNeverGoesStale) {
  TokenKeyDouble token(rsaKey());
  Handle priv(token.privateHandle());
  Handle pub(token.publicHandle());
  RSA* rsa = rsaOfHandle(priv.get());
  const Bytes digest = digestOf("SHA256", bytesOf("status"));
  OwnedBlob sig;

  token.failWith(0xA0);  // e.g. a PIN that has locked
  // Both the raw private encryption and PureSign return the stored status 0xA0 itself rather than
  // a generic code.
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(priv.get(), digest.data(), 32, 0, &sig), 0xA0);
  EXPECT_EQ(ZQXCrypt_PureSign(priv.get(), digest.data(), 32, 4, &sig), 0xA0);

  // A later failure without a status of its own is not blamed on the old one.
  token.failWith(0);
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(priv.get(), digest.data(), 32, 0, &sig), ZQX_E_ENCRYPT_FAILED);

  // Nor on a status left by another kind of operation on the same key.
  token.failWith(0x123);
  OwnedBlob cipher;
  EXPECT_EQ(ZQXCrypt_PublicEncrypt(pub.get(), digest.data(), 32, 0, &cipher), ZQX_E_ENCRYPT_FAILED);
  // The status slot is written by hand, so the next status-free failure meets a leftover value and
  // must still report the generic code.
  brix::ossl::rsaSetTokenStatus(rsa, 0x123);
  token.failWith(0);
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(priv.get(), digest.data(), 32, 0, &sig), ZQX_E_ENCRYPT_FAILED);

  // The PSS digest number in its own slot is never taken for a status.
  ASSERT_TRUE(brix::ossl::rsaSetDigestNid(rsa, NID_sha256));
  // Here the digest slot holds NID_sha256 and flag 0x84 selects PSS. A status-free failure must
  // not be reported as that NID number.
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(priv.get(), digest.data(), 32, 0x84, &sig), ZQX_E_ENCRYPT_FAILED);

  token.succeed();
  // After succeed() the same request returns 0, so none of the failures above left state that
  // blocks the key.
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(priv.get(), digest.data(), 32, 0, &sig), 0);
}

// The EC key follows the same rule: 0xB0 is returned while it is configured, the generic code once
// failWith(0) stores none, and 0 after succeed().
TEST(TokenKey, EcdsaStatusPassesThroughAndNeverGoesStale) {
  TokenKeyDouble token(ecKey());
  Handle key(token.privateHandle());
  const Bytes digest = digestOf("SHA256", bytesOf("ec status"));
  OwnedBlob sig;
  token.failWith(0xB0);
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), digest.data(), 32, 0, &sig), 0xB0);
  token.failWith(0);
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), digest.data(), 32, 0, &sig), ZQX_E_ENCRYPT_FAILED);
  token.succeed();
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), digest.data(), 32, 0, &sig), 0);
}

// The token key carries only public values. The private exponent is refused with ZQX_E_BAD_KEY
// while the modulus stays readable; its 128 bytes show that the backing key from rsaKey() is
// 1024-bit.
TEST(TokenKey, PrivateComponentsOfATokenKeyAreNotThere) {
  TokenKeyDouble token(rsaKey());
  Handle key(token.privateHandle());
  OwnedBlob out;
  EXPECT_EQ(zqxCryptKeyGetPrivateExponent(key.get(), &out), ZQX_E_BAD_KEY);
  OwnedBlob modulus;
  EXPECT_EQ(zqxCryptKeyGetModulus(key.get(), &modulus), 0);
  EXPECT_EQ(modulus.blob.length, 128);
}

}  // namespace
