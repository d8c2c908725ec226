// SignedData verification of openssl-made and library-made messages, and
// the accessors of a SignedData handle.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptStore.h"
#include "tests/unit/crypto_pkcs7/Pkcs7TestKit.h"

namespace brix::pkcs7test {
namespace {

// One row of the table: a message file from the test data, whether content.txt is passed beside
// it, the verify flags without the detached bit, whether the store is handed over, and the code
// the call must return.
struct VerifyCase {
  const char* message;
  bool detached;
  uint32_t flags;   // beyond 0x4000
  bool withStore;
  int expected;
};

// Lets a test pass content as an optional Bytes pointer. Null becomes a null pointer with length
// 0; otherwise its data and size are passed. Both output handles are always null, so nothing comes
// back to free.
int verify(ZQXCryptHandle* store, ZQXCryptHandle* sig, const Bytes* data, uint32_t flags, int index = 0,
           const char* filter = nullptr, int64_t checkTime = 0) {
  return ZQXCrypt_Verify(store, sig, data != nullptr ? data->data() : nullptr,
                         data != nullptr ? static_cast<int>(data->size()) : 0, filter, index, flags, checkTime,
                         nullptr, nullptr);
}

class OpensslMessages : public ::testing::TestWithParam<VerifyCase> {};

// Every case builds the same store from chain.pem and both CRLs, but passes it only when withStore
// is set. content.txt is passed only for detached messages, and 0x4000 is added to the flags
// exactly then, since DetachedContent shows that external content without that bit is refused.
TEST_P(OpensslMessages, Verify) {
  const VerifyCase& c = GetParam();
  Handle s = store({"chain.pem"}, {"root.crl", "inter.crl"});
  Handle sig = pkcs7File(c.message);
  ASSERT_NE(sig, nullptr);
  Bytes content = readFile("content.txt");
  uint32_t flags = c.flags | (c.detached ? 0x4000u : 0u);
  EXPECT_EQ(verify(c.withStore ? s.get() : nullptr, sig.get(), c.detached ? &content : nullptr, flags), c.expected)
      << c.message;
}

// Read across the rows, the expected codes show how the flags act. With 0, an expired or untrusted
// signer still verifies. With 1, those two fail while the revoked signer passes. With 2, the
// revoked signers fail as well. A tampered message fails even with flag 0 and no store.
INSTANTIATE_TEST_SUITE_P(
    Pkcs7, OpensslMessages,
    ::testing::Values(VerifyCase{"cms-rsa-attached.der", false, 0, false, 0},
                      VerifyCase{"cms-rsa-attached.der", false, 2, true, 0},
                      VerifyCase{"cms-rsa-detached.der", true, 2, true, 0},
                      VerifyCase{"cms-rsa-noattr.der", false, 1, true, 0},
                      VerifyCase{"cms-rsa-sha384.der", false, 1, true, 0},
                      VerifyCase{"cms-rsa-sha512-detached.der", true, 1, true, 0},
                      VerifyCase{"cms-pss-attached.der", false, 2, true, 0},
                      VerifyCase{"cms-pss-noattr.der", false, 0, false, 0},
                      VerifyCase{"cms-pss-detached.der", true, 1, true, 0},
                      VerifyCase{"cms-pss-default.der", false, 2, true, 0},  // openssl's largest salt
                      VerifyCase{"cms-pss-mixed.der", true, 1, true, 0},     // SHA-384, MGF1-SHA-1, salt 20
                      VerifyCase{"cms-ec-attached.der", false, 2, true, 0},
                      VerifyCase{"cms-ec-detached.der", true, 2, true, 0},
                      VerifyCase{"smime-attached.der", false, 2, true, 0},
                      VerifyCase{"smime-detached.der", true, 2, true, 0},
                      VerifyCase{"smime-noattr.der", false, 2, true, 0},
                      VerifyCase{"cms-tampered.der", false, 0, false, 5036},
                      VerifyCase{"cms-expired.der", false, 1, true, 5011},
                      VerifyCase{"cms-expired.der", false, 0, false, 0},  // no chain check asked
                      VerifyCase{"cms-revoked.der", false, 2, true, 5020},
                      VerifyCase{"cms-revoked.der", false, 1, true, 0},
                      VerifyCase{"cms-revoked-kc.der", false, 2, true, 5021},
                      VerifyCase{"cms-revoked-rfc.der", false, 2, true, 5020},  // 5028 only from chain verification
                      VerifyCase{"cms-untrusted.der", false, 1, true, 5015},
                      VerifyCase{"cms-untrusted.der", false, 0, true, 0}));

// One detached signature is checked several ways. The right content without the 0x4000 bit gets a
// code of its own. content-more.txt gets the tampered code. The PSS variant accepts the right
// content and refuses the other in the same way.
TEST(Verify, DetachedContent) {
  Handle sig = pkcs7File("cms-rsa-detached.der");
  Bytes content = readFile("content.txt");
  EXPECT_EQ(verify(nullptr, sig.get(), &content, 0), 5051);  // without 0x4000
  Bytes other = readFile("content-more.txt");
  EXPECT_EQ(verify(nullptr, sig.get(), &other, 0x4000), 5036);
  Handle pss = pkcs7File("cms-pss-detached.der");
  EXPECT_EQ(verify(nullptr, pss.get(), &content, 0x4000), 0);
  EXPECT_EQ(verify(nullptr, pss.get(), &other, 0x4000), 5036);
}

// RSASSA-PSS-params written into the signer info of an openssl-made PSS
// message (SHA-256, 2048-bit key, salt 222); kAbsent leaves a field out.
constexpr int kAbsent = -1000;
// Each field takes a NID or a number, or kAbsent to leave that field out of the encoding, so that
// the verifier has to fall back on the defaults.
struct PssCase {
  const char* what;
  int hashNid;
  int mgfNid;       // the mask function's algorithm
  int mgfHashNid;
  long salt;
  long trailer;
  int expected;
};

// Builds RSASSA-PSS-params from the case and DER-packs them. It installs them as the algorithm of
// the first signer info and leaves the signature bytes unchanged. The re-encoded message can
// therefore verify only if these parameters match the ones the signer used.
Bytes withPssParams(const PssCase& c) {
  P7 p7 = parse(readFile("cms-pss-default.der"));
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  RSA_PSS_PARAMS* params = RSA_PSS_PARAMS_new();
  auto algor = [](int nid) {
    X509_ALGOR* a = X509_ALGOR_new();
    X509_ALGOR_set0(a, OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr);
    return a;
  };
  auto integer = [](long v) {
    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, v);
    return i;
  };
  if (c.hashNid != kAbsent) params->hashAlgorithm = algor(c.hashNid);
  // The mask function's parameter is itself an AlgorithmIdentifier, so the inner hash is packed
  // into a SEQUENCE. Only the packed copy is attached, which is why inner can be freed at once.
  if (c.mgfNid != kAbsent) {
    X509_ALGOR* inner = algor(c.mgfHashNid);
    ASN1_STRING* seq = nullptr;
    ASN1_item_pack(inner, ASN1_ITEM_rptr(X509_ALGOR), &seq);
    X509_ALGOR_free(inner);
    params->maskGenAlgorithm = X509_ALGOR_new();
    X509_ALGOR_set0(params->maskGenAlgorithm, OBJ_nid2obj(c.mgfNid), V_ASN1_SEQUENCE, seq);
  }
  if (c.salt != kAbsent) params->saltLength = integer(c.salt);
  if (c.trailer != kAbsent) params->trailerField = integer(c.trailer);
  ASN1_STRING* packed = nullptr;
  // Only the packed DER is kept, so params can be freed. X509_ALGOR_set0 hands packed to the
  // signer info without copying it.
  ASN1_item_pack(params, ASN1_ITEM_rptr(RSA_PSS_PARAMS), &packed);
  RSA_PSS_PARAMS_free(params);
  X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, packed);
  unsigned char* buf = nullptr;
  int len = i2d_PKCS7(p7.get(), &buf);
  // A failed encode gives a negative len, and the guard turns that into an empty result instead of
  // a range of negative length.
  Bytes out(buf, buf + (len > 0 ? len : 0));
  OPENSSL_free(buf);
  return out;
}

TEST(Verify, PssParametersTheSignatureCarries) {
  // With a 2048-bit key and SHA-256 the encoded message is 256 bytes, so the longest salt is 256 -
  // 32 - 2 = 222, and 223 cannot fit. Only the signing parameters verify, with the trailer of 1
  // either written out or left absent. Any other hash, mask function, mask hash, salt or trailer
  // gets the tampered code. So do the all-absent defaults (SHA-1, MGF1 with SHA-1, salt 20).
  for (const PssCase& c : {
           PssCase{"as signed", NID_sha256, NID_mgf1, NID_sha256, 222, kAbsent, 0},
           PssCase{"trailer 1 written out", NID_sha256, NID_mgf1, NID_sha256, 222, 1, 0},
           PssCase{"another salt length", NID_sha256, NID_mgf1, NID_sha256, 32, kAbsent, 5036},
           PssCase{"salt longer than the key allows", NID_sha256, NID_mgf1, NID_sha256, 223, kAbsent, 5036},
           PssCase{"negative salt", NID_sha256, NID_mgf1, NID_sha256, -5, kAbsent, 5036},
           PssCase{"trailer 2", NID_sha256, NID_mgf1, NID_sha256, 222, 2, 5036},
           PssCase{"hash other than the signer's digest", NID_sha512, NID_mgf1, NID_sha256, 222, kAbsent, 5036},
           PssCase{"mask function other than MGF1", NID_sha256, NID_sha256, NID_sha256, 222, kAbsent, 5036},
           PssCase{"MGF1 with MD5", NID_sha256, NID_mgf1, NID_md5, 222, kAbsent, 5036},
           PssCase{"defaults only (SHA-1)", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, 5036},
       }) {
    Handle sig = pkcs7(withPssParams(c));
    ASSERT_NE(sig, nullptr) << c.what;
    EXPECT_EQ(verify(nullptr, sig.get(), nullptr, 0), c.expected) << c.what;
  }
  // No parameters at all.
  P7 p7 = parse(readFile("cms-pss-default.der"));
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  // V_ASN1_UNDEF gives the algorithm no parameters at all. This differs from the all-kAbsent case,
  // which still encodes an empty SEQUENCE. This form must be refused too.
  X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_UNDEF, nullptr);
  unsigned char* buf = nullptr;
  int len = i2d_PKCS7(p7.get(), &buf);
  Handle bare = pkcs7(Bytes(buf, buf + len));
  OPENSSL_free(buf);
  EXPECT_EQ(verify(nullptr, bare.get(), nullptr, 0), 5036);
}

// For an attached message, passed content is compared with the embedded content. Equal content
// verifies. Different content gets its own code, apart from the signature failure. Null content
// verifies against the embedded copy.
TEST(Verify, AttachedContentComparison) {
  Handle sig = pkcs7File("cms-rsa-attached.der");
  Bytes content = readFile("content.txt");
  EXPECT_EQ(verify(nullptr, sig.get(), &content, 0), 0);
  Bytes more = readFile("content-more.txt");
  EXPECT_EQ(verify(nullptr, sig.get(), &more, 0), 5037);
  EXPECT_EQ(verify(nullptr, sig.get(), nullptr, 0), 0);
}

// The filter is a subject the signer must match. For a message with one signer, index 1 and index
// -1 are both out of range. A check time 60 seconds before the signer's notBefore fails under flag
// 1. A store holding only the intermediate fails under flag 1 but passes under flag 0.
TEST(Verify, FilterIndexAndTime) {
  Handle sig = pkcs7File("cms-rsa-attached.der");
  EXPECT_EQ(verify(nullptr, sig.get(), nullptr, 0, 0, "CN=somebody else"), 5014);
  EXPECT_EQ(verify(nullptr, sig.get(), nullptr, 0, 0, "CN=signer"), 0);
  EXPECT_EQ(verify(nullptr, sig.get(), nullptr, 0, 1), 5042);
  EXPECT_EQ(verify(nullptr, sig.get(), nullptr, 0, -1), 5042);
  Handle s = store({"chain.pem"}, {});
  EXPECT_EQ(verify(s.get(), sig.get(), nullptr, 1, 0, nullptr, notBefore("signer.pem") - 60), 5012);
  Handle partial = store({"inter.pem"}, {});
  EXPECT_EQ(verify(partial.get(), sig.get(), nullptr, 1), 5015);
  EXPECT_EQ(verify(partial.get(), sig.get(), nullptr, 0), 0);
}

// The same revoked signer gets one code from message verification and a different one from chain
// verification alone, so the two checks treat that CRL entry differently.
TEST(Verify, RemoveFromCrlDiffersBetweenTheTwoChecks) {
  Handle s = store({"chain.pem"}, {"root.crl", "inter.crl"});
  Handle sig = pkcs7File("cms-revoked-rfc.der");
  EXPECT_EQ(verify(s.get(), sig.get(), nullptr, 2), 5020);
  Handle leaf = cert("revoked-rfc.pem");
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), 5028);
}

TEST(Verify, OutputsOnSuccessAndNoneOnFailure) {
  Handle sig = pkcs7File("cms-rsa-attached.der");
  ZQXCryptHandle* info = nullptr;
  ZQXCryptHandle* signer = nullptr;
  ASSERT_EQ(ZQXCrypt_Verify(nullptr, sig.get(), nullptr, 0, nullptr, 0, 0, 0, &info, &signer), 0);
  Handle infoOwned(info), signerOwned(signer);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(info->type, ZQX_TYPE_SIGNER_INFO);
  EXPECT_EQ(signer->type, ZQX_TYPE_CERT);
  Handle expected = cert("signer.pem");
  EXPECT_EQ(X509_cmp(static_cast<X509*>(signer->object), static_cast<X509*>(expected->object)), 0);

  Handle tampered = pkcs7File("cms-tampered.der");
  // Both outputs start at a non-null dummy value, so the test can see that the failure path writes
  // null into them rather than leaving them untouched.
  info = signer = reinterpret_cast<ZQXCryptHandle*>(0x1);
  EXPECT_EQ(ZQXCrypt_Verify(nullptr, tampered.get(), nullptr, 0, nullptr, 0, 0, 0, &info, &signer), 5036);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(signer, nullptr);
  EXPECT_EQ(ZQXCrypt_Verify(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), 5005);
  // A certificate handle given where the store belongs is refused with a code distinct from the
  // one for a null message.
  EXPECT_EQ(ZQXCrypt_Verify(expected.get(), sig.get(), nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), 5006);
}

// Signs with every pairing of four flag sets and five codes, 20 signatures in all, and verifies
// each one against the full store with flag 2. When the signing flags hold 0x4000, the signature
// is detached, so the data is passed back and the bit is carried into the verify flags.
TEST(Verify, LibraryMadeSignaturesRoundTrip) {
  Handle c = cert("signer.pem");
  Handle k = privateKey("signer.key");
  Handle s = store({"chain.pem"}, {"root.crl", "inter.crl"});
  Bytes data = readFile("content-1k.bin");
  for (uint32_t flags : {0u, 0x400u, 0x4000u, 0x4400u}) {
    for (uint32_t code : {2u, 4u, 6u, 0x84u, 0x85u}) {
      ZQXCryptHandle* h = nullptr;
      ASSERT_EQ(ZQXCrypt_Sign(c.get(), k.get(), nullptr, data.data(), static_cast<int>(data.size()), flags, code, &h), 0);
      Handle sig(h);
      bool detached = (flags & 0x4000) != 0;
      EXPECT_EQ(verify(s.get(), sig.get(), detached ? &data : nullptr, 2 | (flags & 0x4000)), 0)
          << std::hex << flags << " " << code;
      Bytes changed = data;
      // Flips one bit of byte 100, so the file must be longer than 100 bytes. Only detached
      // signatures are checked with the changed data, since attached ones carry their own content.
      changed[100] ^= 0x40;
      if (detached) {
        EXPECT_EQ(verify(s.get(), sig.get(), &changed, 0x4002), 5036);
      }
    }
  }
}

TEST(Accessors, SignerInfosContentAndCertificates) {
  Handle sig = pkcs7File("cms-rsa-attached.der");
  int count = 0;
  ASSERT_EQ(ZQXCrypt_PKCS7GetSignerInfoCount(sig.get(), &count), 0);
  EXPECT_EQ(count, 1);

  OwnedBlob digest;
  ASSERT_EQ(ZQXCrypt_PKCS7GetEncryptedDigest(sig.get(), 0, &digest.blob), 0);
  // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
  EXPECT_EQ(digest.blob.length, 256);
  ZQXCryptHandle* info = nullptr;
  EXPECT_EQ(ZQXCrypt_PKCS7GetSignerInfo(sig.get(), 1, &info), 5035);

  char* name = nullptr;
  ASSERT_EQ(ZQXCrypt_SignatureGetAlgorithm(sig.get(), nullptr, 0, &name), 0);
  EXPECT_STREQ(name, "SHA256");
  ZQXCrypt_Free(name);
  EXPECT_EQ(ZQXCrypt_SignatureGetAlgorithm(sig.get(), nullptr, 1, &name), 5101);

  OwnedBlob content;
  ASSERT_EQ(ZQXCrypt_PKCS7GetContent(sig.get(), &content.blob), 0);
  EXPECT_EQ(content.bytes(), readFile("content.txt"));
  // One zero byte follows the content, so it can also be read as a C string.
  EXPECT_EQ(content.blob.bytes[content.blob.length], 0);

  Handle detached = pkcs7File("cms-rsa-detached.der");
  // The length starts at 77 so the test can see it overwritten: a detached message returns success
  // with length 0.
  ZQXCryptBlob empty{77, nullptr};
  EXPECT_EQ(ZQXCrypt_PKCS7GetContent(detached.get(), &empty), 0);
  EXPECT_EQ(empty.length, 0);

  ZQXCryptHandle* signer = nullptr;
  ASSERT_EQ(ZQXCrypt_PKCS7GetSignerCertificate(sig.get(), 0, &signer), 0);
  Handle signerOwned(signer);
  EXPECT_EQ(ZQXCrypt_PKCS7GetSignerCertificate(sig.get(), 1, &signer), 5042);

  ZQXCryptHandle* user = nullptr;
  ASSERT_EQ(ZQXCrypt_PKCS7GetUserCertificate(sig.get(), &user), 0);
  Handle userOwned(user);
  EXPECT_EQ(X509_cmp(static_cast<X509*>(user->object), static_cast<X509*>(signer->object)), 0);

  ZQXCryptHandle* chain = nullptr;
  ASSERT_EQ(ZQXCrypt_PKCS7GetCertChain(sig.get(), &chain), 0);
  Handle chainOwned(chain);
  // The chain comes back as a certificate-only SignedData.
  P7 bag = parse(der(chain));
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(sk_X509_num(bag->d.sign->cert), 2);  // signer and intermediate
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(bag.get())), 0);

  // A message without its signer's certificate, and then with it.
  Handle c = cert("signer.pem");
  Handle k = privateKey("signer.key");
  ZQXCryptHandle* bare = nullptr;
  Bytes data = readFile("content.txt");
  // With no store, the verifier can only look for the signer inside the message itself. The same
  // call therefore fails before the certificate is added and succeeds after.
  ASSERT_EQ(ZQXCrypt_Sign(c.get(), k.get(), nullptr, data.data(), static_cast<int>(data.size()), 0x100, 4, &bare), 0);
  Handle bareOwned(bare);
  EXPECT_EQ(verify(nullptr, bare, nullptr, 0), 5052);
  EXPECT_EQ(ZQXCrypt_PKCS7GetUserCertificate(bare, &user), 5042);
  EXPECT_EQ(ZQXCrypt_PKCS7AddSignerCertificate(bare, c.get()), 0);
  EXPECT_EQ(verify(nullptr, bare, nullptr, 0), 0);
}

// The signer info of a detached message is rewrapped with the signer's certificate into a new
// SignedData, which verifies against the original content. A certificate given where the signer
// info belongs is refused.
TEST(Accessors, ComposeFromASignerInfo) {
  // The signer info of a detached signature, moved into a new SignedData.
  Handle sig = pkcs7File("cms-rsa-detached.der");
  ZQXCryptHandle* info = nullptr;
  ASSERT_EQ(ZQXCrypt_PKCS7GetSignerInfo(sig.get(), 0, &info), 0);
  Handle infoOwned(info);
  Handle c = cert("signer.pem");
  ZQXCryptHandle* composed = nullptr;
  ASSERT_EQ(ZQXCrypt_ComposeSignature(c.get(), info, nullptr, &composed), 0);
  Handle composedOwned(composed);
  Bytes content = readFile("content.txt");
  EXPECT_EQ(verify(nullptr, composed, &content, 0x4000), 0);
  EXPECT_EQ(ZQXCrypt_ComposeSignature(c.get(), c.get(), nullptr, &composed), 5006);
}

}  // namespace
}  // namespace brix::pkcs7test

namespace brix::pkcs7test {
namespace {

// Owns one OCSP_RESPONSE for the length of a test. It is either parsed from DER, which leaves it
// null on malformed input, or adopted from a pointer. OCSP_RESPONSE_free accepts null.
struct OcspResponse {
  OCSP_RESPONSE* response = nullptr;
  explicit OcspResponse(const Bytes& der) {
    const unsigned char* p = der.data();
    response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
  }
  explicit OcspResponse(OCSP_RESPONSE* r) : response(r) {}
  ~OcspResponse() { OCSP_RESPONSE_free(response); }
};

// The response signed by the intermediate verifies with no key and with the intermediate's key,
// and the basic response is returned only when an out pointer is given. The wrong key fails and
// leaves the output null. A TRYLATER response has no basic body, and a null response is refused.
TEST(OcspBasicResponse, ExtractAndVerify) {
  OcspResponse signedByInter(readFile("ocsp-resp.der"));
  ASSERT_NE(signedByInter.response, nullptr);
  OCSP_BASICRESP* basic = nullptr;
  ASSERT_EQ(zqxCryptOCSPGetVerifiedBasicResponse(signedByInter.response, nullptr, &basic), 0);
  ASSERT_NE(basic, nullptr);
  OCSP_BASICRESP_free(basic);

  Handle right = publicKey("inter.key");
  EXPECT_EQ(zqxCryptOCSPGetVerifiedBasicResponse(signedByInter.response, right.get(), nullptr), 0);
  Handle wrong = publicKey("other.key");
  basic = nullptr;
  EXPECT_EQ(zqxCryptOCSPGetVerifiedBasicResponse(signedByInter.response, wrong.get(), &basic), 5061);
  EXPECT_EQ(basic, nullptr);

  OcspResponse tryLater(OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr));
  EXPECT_EQ(zqxCryptOCSPGetBasicResponse(tryLater.response, &basic), 5412);
  EXPECT_EQ(zqxCryptOCSPGetBasicResponse(nullptr, &basic), 5005);
}

}  // namespace
}  // namespace brix::pkcs7test
