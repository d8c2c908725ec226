// Raw key operations, PureSign / PureVerify, digests and key components of
// software keys. Expected values come from OpenSSL's EVP interface.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <set>
#include <string>

#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "platform/ossl/ExData.h"
#include "tests/unit/crypto/CryptoTestKit.h"

using namespace brix::test;

namespace {

// Digest names indexed by the digest code the library takes, 0 through 6. Code 4 is SHA-256, which
// is what the single-digest tests pass, and code 7 is refused. Indexes 0 and 2 both name SHA-1, so
// those two codes must give the same digest.
const char* kDigestNames[] = {"SHA1", "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

// PKCS#1 v1.5 signature of a digest (DigestInfo) or of raw bytes (md null).
Bytes evpSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& input) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  // Only RSA gets explicit PKCS#1 v1.5 padding. For an EC key the same helper returns an ECDSA
  // signature, which is how the EC tests get an oracle signature.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  }
  // With md set, OpenSSL wraps the input in a DigestInfo for that digest before padding. With md
  // null the input bytes are padded as they are, which the raw-digest test relies on.
  if (md != nullptr) {
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md), 1);
  }
  // Two-pass sign: the first call with a null buffer reports the maximum length, and the second
  // writes and may lower len (ECDSA DER signatures vary in length), hence the resize.
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, input.data(), input.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, input.data(), input.size()), 1);
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

// True only if every step returns 1. A mismatching signature makes EVP_PKEY_verify return 0 rather
// than raise an error, and the chain turns that into false.
bool evpVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& sig, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

TEST(PureSign, RsaMatchesPkcs1SignatureOfDigestInfoForEveryDigest) {
  Handle key = privateHandle(rsaKey());
  Handle pub = publicHandle(rsaKey());
  const Bytes data = bytesOf("the signed text");
  for (std::uint32_t code = 0; code <= 6; ++code) {
    SCOPED_TRACE(code);
    const EVP_MD* md = EVP_get_digestbyname(kDigestNames[code]);
    const Bytes digest = digestOf(kDigestNames[code], data);
    // PKCS#1 v1.5 signing is deterministic, so byte equality with the oracle is a complete check
    // here, unlike the ECDSA test below.
    const Bytes expected = evpSign(rsaKey(), md, digest);
    OwnedBlob fromDigest;
    // With the bare code the input is taken to be the digest already, and its length must match
    // the code's digest size.
    ASSERT_EQ(ZQXCrypt_PureSign(key.get(), digest.data(), static_cast<int>(digest.size()), code, &fromDigest), 0);
    EXPECT_EQ(fromDigest.bytes(), expected);
    OwnedBlob fromData;
    // With 0x10000 set the whole data is passed instead. The result must still equal the signature
    // of its digest, so the library hashes the data with the same code first.
    ASSERT_EQ(ZQXCrypt_PureSign(key.get(), data.data(), static_cast<int>(data.size()), code | 0x10000, &fromData), 0);
    EXPECT_EQ(fromData.bytes(), expected);
    // PureVerify accepts the oracle's signature, over the digest and the data.
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), expected.data(), static_cast<int>(expected.size()),
                                  digest.data(), static_cast<int>(digest.size()), code), 0);
    // The same flag on the verify side accepts the data in place of its digest.
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), expected.data(), static_cast<int>(expected.size()),
                                  data.data(), static_cast<int>(data.size()), code | 0x10000), 0);
  }
}

// Under 0x20004 the 32 digest bytes must come out padded with no DigestInfo prefix, which is what
// the oracle produces with md null.
TEST(PureSign, RawDigestFlagSignsTheDigestWithoutDigestInfo) {
  Handle key = privateHandle(rsaKey());
  Handle pub = publicHandle(rsaKey());
  const Bytes digest = digestOf("SHA256", bytesOf("abc"));
  OwnedBlob sig;
  ASSERT_EQ(ZQXCrypt_PureSign(key.get(), digest.data(), 32, 0x20004, &sig), 0);
  EXPECT_EQ(sig.bytes(), evpSign(rsaKey(), nullptr, digest));
  // The raw signature verifies under the same flag, and the next check shows the flag matters for
  // verification too.
  EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sig.blob.bytes, sig.blob.length, digest.data(), 32, 0x20004), 0);
  // The same signature does not verify as a DigestInfo signature.
  EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sig.blob.bytes, sig.blob.length, digest.data(), 32, 4),
            ZQX_E_SIGNATURE_MISMATCH);
}

// ECDSA uses a fresh random nonce per signature, so signatures are checked for validity by both
// sides rather than compared byte for byte.
TEST(PureSign, EcSignaturesVaryAndVerify) {
  Handle key = privateHandle(ecKey());
  Handle pub = publicHandle(ecKey());
  const Bytes digest = digestOf("SHA256", bytesOf("ec data"));
  const Bytes otherDigest = digestOf("SHA256", bytesOf("other data"));
  std::set<Bytes> seen;
  for (int i = 0; i < 4; ++i) {
    OwnedBlob sig;
    ASSERT_EQ(ZQXCrypt_PureSign(key.get(), digest.data(), 32, 4, &sig), 0);
    // Each DER signature must fit within the size the library reports for the EC key.
    EXPECT_LE(sig.blob.length, zqxCryptKeyGetSize(key.get()));
    EXPECT_TRUE(evpVerify(ecKey(), nullptr, sig.bytes(), digest));
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sig.blob.bytes, sig.blob.length, digest.data(), 32, 4), 0);
    // For EC, a valid signature over another digest yields ZQX_E_SIGNATURE_UNOPENED. The RSA
    // other-digest case below yields ZQX_E_SIGNATURE_MISMATCH instead.
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sig.blob.bytes, sig.blob.length, otherDigest.data(), 32, 4),
              ZQX_E_SIGNATURE_UNOPENED);
    seen.insert(sig.bytes());
  }
  // Four signatures of one digest must not all be equal, as they would be if the nonce were fixed.
  EXPECT_GT(seen.size(), 1u);
  // An oracle-made ECDSA signature verifies too.
  const Bytes theirs = evpSign(ecKey(), nullptr, digest);
  EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), theirs.data(), static_cast<int>(theirs.size()), digest.data(), 32, 4), 0);
}

TEST(PureSign, RefusedInputs) {
  // Logging is enabled first so the refusal messages checked below reach the captured log.
  enableLog();
  Handle key = privateHandle(rsaKey());
  Handle pub = publicHandle(rsaKey());
  const Bytes sha1 = digestOf("SHA1", bytesOf("x"));
  OwnedBlob sig;
  // A 20-byte digest under SHA-256.
  EXPECT_EQ(ZQXCrypt_PureSign(key.get(), sha1.data(), 20, 4, &sig), ZQX_E_INVALID_ARG);
  // The message carries the given length and then the length the code needs, 20 then 32.
  EXPECT_NE(logText().find("Invalid md length 20 32"), std::string::npos);
  // Code 7 is outside 0 through 6 and is refused whatever the digest length.
  EXPECT_EQ(ZQXCrypt_PureSign(key.get(), sha1.data(), 20, 7, &sig), ZQX_E_INVALID_ARG);
  EXPECT_EQ(ZQXCrypt_PureSign(key.get(), sha1.data(), 20, 2, nullptr), ZQX_E_INVALID_ARG);
  // A public-key handle cannot sign. This is a handle-type error, distinct from the key-kind error
  // ZQX_E_BAD_KEY.
  EXPECT_EQ(ZQXCrypt_PureSign(pub.get(), sha1.data(), 20, 2, &sig), ZQX_E_WRONG_TYPE);
  // 0x0F has low four bits 15, which names no digest code. The log shows iFlags in hex, hence "F".
  EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sha1.data(), 20, sha1.data(), 20, 0x0F), ZQX_E_INVALID_ARG);
  EXPECT_NE(logText().find("Unsupported iFlags F"), std::string::npos);
  // None of the refused calls wrote into the shared blob.
  EXPECT_EQ(sig.blob.bytes, nullptr);
}

// A signature that does not open under the public key (one from another key, or one with a bit
// flipped) gives UNOPENED. One that opens but carries a different digest gives MISMATCH.
TEST(PureVerify, WrongKeyTamperedSignatureAndOtherDigest) {
  Handle pub = publicHandle(rsaKey());
  const Bytes digest = digestOf("SHA256", bytesOf("message"));
  const Bytes other = digestOf("SHA256", bytesOf("another message"));
  const Bytes good = evpSign(rsaKey(), EVP_sha256(), digest);
  const Bytes foreign = evpSign(otherRsaKey(), EVP_sha256(), digest);
  Bytes tampered = good;
  // Flipping a single bit in the middle of the signature is enough to break it.
  tampered[tampered.size() / 2] ^= 0x01;
  // Case holds references, so the Bytes objects declared above must outlive the loop, which they
  // do.
  struct Case {
    const char* what;
    const Bytes& sig;
    const Bytes& digest;
    int expected;
  };
  const Case cases[] = {
      {"valid", good, digest, 0},
      {"other key", foreign, digest, ZQX_E_SIGNATURE_UNOPENED},
      {"tampered", tampered, digest, ZQX_E_SIGNATURE_UNOPENED},
      {"other digest", good, other, ZQX_E_SIGNATURE_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), c.sig.data(), static_cast<int>(c.sig.size()), c.digest.data(),
                                  static_cast<int>(c.digest.size()), 4),
              c.expected)
        << c.what;
  }
}

// Each case encrypts with the public handle and decrypts with the private one. The ciphertext
// always has the key's byte size, 128 for RSA-1024.
TEST(RawRsa, EncryptDecryptRoundTripsForEachPadding) {
  Handle key = privateHandle(rsaKey());
  Handle pub = publicHandle(rsaKey());
  const int size = zqxCryptKeyGetSize(pub.get());
  ASSERT_EQ(size, 128);
  // A full key-sized input, used only by the 0x10 case.
  Bytes block(static_cast<std::size_t>(size), 0x11);
  block[0] = 0x00;  // below the modulus
  const Bytes message = bytesOf("session key bytes");
  struct Case {
    std::uint32_t encryptFlags;
    std::uint32_t decryptFlags;
    const Bytes& input;
  };
  const Case cases[] = {
      {0, 0, message},
      {0x10, 0x10, block},
      {0x40, 0x40, message},  // OAEP with SHA-1 (no digest in the key's slot)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encryptFlags);
    OwnedBlob cipher;
    ASSERT_EQ(ZQXCrypt_PublicEncrypt(pub.get(), c.input.data(), static_cast<int>(c.input.size()), c.encryptFlags,
                                     &cipher),
              0);
    EXPECT_EQ(cipher.blob.length, size);
    OwnedBlob plain;
    ASSERT_EQ(ZQXCrypt_PrivateDecrypt(key.get(), cipher.blob.bytes, cipher.blob.length, c.decryptFlags, &plain), 0);
    EXPECT_EQ(plain.bytes(), c.input);
  }
}

// The oracle encrypts with SHA-256 OAEP. Decryption under 0x44 fails while the key's digest slot
// is empty, and succeeds once rsaSetDigestNid stores NID_sha256, so the slot picks the OAEP
// digest.
TEST(RawRsa, OaepDecryptionTakesTheDigestFromTheKeysDigestSlot) {
  Handle key = privateHandle(rsaKey());
  const Bytes message = bytesOf("wrapped content key");
  // The oracle encrypts with OAEP / MGF1 over SHA-256.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsaKey(), nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  Bytes cipher(128);
  std::size_t len = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &len, message.data(), message.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  // The slot is set on the RSA inside the handle's own key object, not on the shared rsaKey().
  RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(static_cast<EVP_PKEY*>(key->object)));
  OwnedBlob withSha1;
  // With the slot empty the library uses SHA-1, which does not match the oracle's SHA-256
  // encoding.
  EXPECT_EQ(ZQXCrypt_PrivateDecrypt(key.get(), cipher.data(), 128, 0x44, &withSha1), ZQX_E_DECRYPT_FAILED);
  ASSERT_TRUE(brix::ossl::rsaSetDigestNid(rsa, NID_sha256));
  OwnedBlob plain;
  ASSERT_EQ(ZQXCrypt_PrivateDecrypt(key.get(), cipher.data(), 128, 0x44, &plain), 0);
  EXPECT_EQ(plain.bytes(), message);
}

// The caller builds the PSS-encoded block itself. Under 0x84 the software key signs that block as
// given, and the oracle's PSS check over the digest then passes.
TEST(RawRsa, SoftwarePssSignsTheCallersEncodedBlock) {
  Handle key = privateHandle(rsaKey());
  RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(rsaKey()));
  const Bytes digest = digestOf("SHA256", bytesOf("pss"));
  Bytes em(128);
  // A salt length of 32 equals the SHA-256 size, matching verifyPss, which expects a salt as long
  // as the digest.
  ASSERT_EQ(RSA_padding_add_PKCS1_PSS(rsa, em.data(), digest.data(), EVP_sha256(), 32), 1);
  OwnedBlob sig;
  ASSERT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), em.data(), 128, 0x84, &sig), 0);
  EXPECT_TRUE(verifyPss(rsaKey(), EVP_sha256(), sig.blob.bytes, static_cast<std::size_t>(sig.blob.length), digest));
  // A block shorter than the key is refused rather than read past.
  OwnedBlob shortSig;
  // 32 bytes against a 128-byte key.
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), em.data(), 32, 0x84, &shortSig), ZQX_E_INVALID_ARG);
}

TEST(RawRsa, FailureOfASoftwareKeyNeverReportsTheDigestSlot) {
  Handle key = privateHandle(rsaKey());
  RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(static_cast<EVP_PKEY*>(key->object)));
  // The digest slot is set before the failing call. The expected code is still plain
  // ZQX_E_ENCRYPT_FAILED, so a software key's failure is not reported from the slot.
  ASSERT_TRUE(brix::ossl::rsaSetDigestNid(rsa, NID_sha256));
  // 200 bytes cannot fit in a 128-byte modulus with PKCS#1 v1.5 padding, which takes at least 11
  // bytes.
  const Bytes tooLong(200, 0x42);  // longer than the key: PKCS#1 padding fails
  OwnedBlob sig;
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(key.get(), tooLong.data(), 200, 0, &sig), ZQX_E_ENCRYPT_FAILED);
}

// RSA-only operations on EC keys give BAD_KEY, a private handle passed where a public one is
// needed gives WRONG_TYPE, and a null handle or output blob gives INVALID_ARG.
TEST(RawKeys, KeyKindsAndHandleTypesAreChecked) {
  Handle ecPriv = privateHandle(ecKey());
  Handle ecPub = publicHandle(ecKey());
  Handle rsaPriv = privateHandle(rsaKey());
  const Bytes data(16, 1);
  OwnedBlob out;
  EXPECT_EQ(ZQXCrypt_PublicEncrypt(ecPub.get(), data.data(), 16, 0, &out), ZQX_E_BAD_KEY);
  EXPECT_EQ(ZQXCrypt_PrivateDecrypt(ecPriv.get(), data.data(), 16, 0, &out), ZQX_E_BAD_KEY);
  EXPECT_EQ(ZQXCrypt_PublicEncrypt(rsaPriv.get(), data.data(), 16, 0, &out), ZQX_E_WRONG_TYPE);
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(rsaPriv.get(), data.data(), 16, 0, nullptr), ZQX_E_INVALID_ARG);
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(nullptr, data.data(), 16, 0, &out), ZQX_E_INVALID_ARG);
  EXPECT_EQ(zqxCryptKeyGetType(rsaPriv.get()), 6);
  EXPECT_EQ(zqxCryptKeyGetType(ecPub.get()), 408);
  // Both type and size are 0 for a null handle, not an error code.
  EXPECT_EQ(zqxCryptKeyGetType(nullptr), 0);
  EXPECT_EQ(zqxCryptKeyGetSize(nullptr), 0);
  EXPECT_EQ(zqxCryptKeySpare(rsaPriv.get()), -1);
  // The private-key method table has no verify entry and the public-key table has no sign entry.
  EXPECT_EQ(zqxCryptGetPrivateKeyMethod()->verify, nullptr);
  EXPECT_EQ(zqxCryptGetPublicKeyMethod()->sign, nullptr);
}

// Reads a BIGNUM parameter by name and returns its minimal big-endian bytes, with no leading
// zeros. BN_clear_free wipes private values such as d before freeing.
Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

// Each getter's blob must equal the minimal big-endian form of the matching OpenSSL parameter, so
// getters may not pad values to the key size.
TEST(KeyComponents, GettersMatchTheKeysParameters) {
  Handle rsaPriv = privateHandle(rsaKey());
  Handle ecPriv = privateHandle(ecKey());
  using Getter = int (*)(ZQXCryptHandle*, ZQXCryptBlob*);
  struct Case {
    Getter getter;
    ZQXCryptHandle* key;
    EVP_PKEY* source;
    const char* param;
  };
  const Case cases[] = {
      {zqxCryptKeyGetModulus, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_N},
      {zqxCryptKeyGetExponent, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_E},
      {zqxCryptKeyGetPrivateExponent, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_D},
      {zqxCryptKeyGetPrime1, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_FACTOR1},
      {zqxCryptKeyGetPrime2, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_FACTOR2},
      {zqxCryptKeyGetExponent1, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {zqxCryptKeyGetExponent2, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {zqxCryptKeyGetCoefficient, rsaPriv.get(), rsaKey(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
      {zqxCryptKeyGetECPrivate, ecPriv.get(), ecKey(), OSSL_PKEY_PARAM_PRIV_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    OwnedBlob out;
    ASSERT_EQ(c.getter(c.key, &out), 0);
    EXPECT_EQ(out.bytes(), bnParam(c.source, c.param));
  }
  OwnedBlob point;
  ASSERT_EQ(zqxCryptKeyGetECPoint(ecPriv.get(), &point), 0);
  // 65 bytes is an uncompressed P-256 point: one prefix byte, then 32 bytes of X and 32 of Y.
  Bytes expected(65);
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ecKey(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, expected.data(), 65, &len), 1);
  EXPECT_EQ(point.bytes(), expected);
  EXPECT_EQ(point.blob.bytes[0], 0x04);
  OwnedBlob oid;
  ASSERT_EQ(zqxCryptKeyGetCurveOID(ecPriv.get(), &oid), 0);
  EXPECT_EQ(oid.bytes(), (Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));
}

// Key-kind mismatches, and components a public key lacks (d, the EC private scalar), give BAD_KEY.
// A null handle or blob gives INVALID_ARG.
TEST(KeyComponents, WrongKindsAndMissingComponentsGiveCodes) {
  Handle rsaPub = publicHandle(rsaKey());
  Handle ecPub = publicHandle(ecKey());
  OwnedBlob out;
  EXPECT_EQ(zqxCryptKeyGetModulus(ecPub.get(), &out), ZQX_E_BAD_KEY);
  EXPECT_EQ(zqxCryptKeyGetECPoint(rsaPub.get(), &out), ZQX_E_BAD_KEY);
  EXPECT_EQ(zqxCryptKeyGetCurveOID(rsaPub.get(), &out), ZQX_E_BAD_KEY);
  EXPECT_EQ(zqxCryptKeyGetPrivateExponent(rsaPub.get(), &out), ZQX_E_BAD_KEY);
  EXPECT_EQ(zqxCryptKeyGetECPrivate(ecPub.get(), &out), ZQX_E_BAD_KEY);
  EXPECT_EQ(zqxCryptKeyGetModulus(nullptr, &out), ZQX_E_INVALID_ARG);
  EXPECT_EQ(zqxCryptKeyGetModulus(rsaPub.get(), nullptr), ZQX_E_INVALID_ARG);
  // None of the calls above wrote into out.
  EXPECT_EQ(out.blob.bytes, nullptr);
}

// The data is fed in two updates, 5 bytes and then the rest, and must still match the one-shot
// oracle digest for every code.
TEST(Hash, DigestsMatchForEveryCode) {
  const Bytes data = bytesOf("hash me, in two pieces");
  for (std::uint32_t code = 0; code <= 6; ++code) {
    SCOPED_TRACE(code);
    ZQXCryptHandle* h = nullptr;
    ASSERT_EQ(ZQXCrypt_HashInit(&h, code | 0x10000), 0);  // only the low four bits count
    ASSERT_EQ(ZQXCrypt_HashUpdate(h, data.data(), 5, 0), 0);
    ASSERT_EQ(ZQXCrypt_HashUpdate(h, data.data() + 5, static_cast<int>(data.size() - 5), 0), 0);
    OwnedBlob out;
    ASSERT_EQ(ZQXCrypt_HashFinal(h, 0, &out), 0);  // frees the handle
    EXPECT_EQ(out.bytes(), digestOf(kDigestNames[code], data));
  }
  ZQXCryptHandle* h = nullptr;
  // A refused init leaves the caller's handle pointer null.
  EXPECT_EQ(ZQXCrypt_HashInit(&h, 7), ZQX_E_INVALID_ARG);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ZQXCrypt_HashInit(nullptr, 4), ZQX_E_INVALID_ARG);
}

// On BUFFER_TOO_SMALL the handle stays alive and unfinished, and the blob's length is raised to
// the 32 bytes needed. A retry with a library-allocated blob then yields the right digest.
TEST(Hash, TooSmallBufferLeavesTheContextUnfinished) {
  const Bytes data = bytesOf("retry");
  ZQXCryptHandle* h = nullptr;
  ASSERT_EQ(ZQXCrypt_HashInit(&h, 4), 0);
  ASSERT_EQ(ZQXCrypt_HashUpdate(h, data.data(), static_cast<int>(data.size()), 0), 0);
  unsigned char small[20];
  // Unlike OwnedBlob, this blob brings its own 20-byte buffer.
  ZQXCryptBlob tooSmall{20, small};
  ASSERT_EQ(ZQXCrypt_HashFinal(h, 0, &tooSmall), ZQX_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooSmall.length, 32);
  OwnedBlob out;
  ASSERT_EQ(ZQXCrypt_HashFinal(h, 0, &out), 0);
  EXPECT_EQ(out.bytes(), digestOf("SHA256", data));
}

// A final call refused for a null blob does not consume the handle, so the test must free it.
TEST(Hash, NullBlobKeepsTheHandleWithTheCaller) {
  ZQXCryptHandle* h = nullptr;
  ASSERT_EQ(ZQXCrypt_HashInit(&h, 2), 0);
  EXPECT_EQ(ZQXCrypt_HashFinal(h, 0, nullptr), ZQX_E_INVALID_ARG);
  EXPECT_EQ(ZQXCrypt_HashFinal(nullptr, 0, nullptr), ZQX_E_INVALID_ARG);
  ZQXCrypt_FreeHandle(h);
}

}  // namespace
