// Objects signed through key handles (software keys and the token double)
// checked by the openssl command line, and openssl-made signatures checked
// by PureVerify. Keys are made with the openssl command line per run.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/openssl_modify.h"
#include "tests/integration/crypto/OpensslRun.h"
#include "tests/unit/crypto/CryptoTestKit.h"
#include "tests/unit/crypto/ObjectKit.h"
#include "tests/unit/crypto/TokenKeyDouble.h"

using namespace brix::test;

namespace {

// Takes a bare name, resolved under the run folder, and writes the bytes as they are.
void writeBytes(const std::string& name, const Bytes& bytes) {
  std::ofstream(runDirPath(name), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readBytes(const std::string& name) {
  std::ifstream in(runDirPath(name), std::ios::binary);
  // A missing file gives empty bytes.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keys are read without a password callback, which suits the unencrypted PEM files that genpkey
// writes; any failure throws with the file name.
EVP_PKEY* readKey(const std::string& name) {
  BIO* bio = BIO_new_file(runDirPath(name).c_str(), "r");
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("cannot read " + name);
  return key;
}

// Write is an openssl PEM writer such as PEM_write_bio_X509. A failed ASSERT returns only from
// this helper: the test is marked failed, but the caller goes on.
template <typename T, int (*Write)(BIO*, const T*)>
void writePem(const std::string& name, const T* object) {
  BIO* bio = BIO_new_file(runDirPath(name).c_str(), "w");
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(Write(bio, object), 1);
  BIO_free(bio);
}

void expectRun(const std::vector<std::string>& args, const std::string& expectedText) {
  RunResult r = runOpenssl(args);
  // Both the exit status and a substring of the merged output are checked, and the output is
  // printed on failure.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(expectedText), std::string::npos) << r.out;
}

// One DER element at p: its whole encoding and its content.
struct Tlv {
  const unsigned char* start;
  std::size_t size;
  const unsigned char* content;
  std::size_t contentSize;
};
// Assumes a one-byte tag and a well-formed element, and nothing is checked against the buffer's
// end. Example: 30 82 01 0A has length byte 0x82, so two length bytes follow, giving contentSize
// 0x010A = 266, header 4 and size 270.
Tlv readTlv(const unsigned char* p) {
  Tlv t{p, 0, nullptr, 0};
  std::size_t len = p[1];
  std::size_t header = 2;
  if ((len & 0x80) != 0) {
    const std::size_t n = len & 0x7F;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    header += n;
  }
  t.content = p + header;
  t.contentSize = len;
  t.size = header + len;
  return t;
}

class OpensslChecks : public ::testing::Test {
 protected:
  // Keys are made once per suite and shared by every test: an RSA 2048 key and a P-256 key for the
  // CA signers, and a P-384 key for the leaf.
  static void SetUpTestSuite() {
    ASSERT_EQ(runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                          runDirPath("ca-rsa.pem")}).status, 0);
    ASSERT_EQ(runOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                          runDirPath("ca-ec.pem")}).status, 0);
    ASSERT_EQ(runOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out",
                          runDirPath("leaf.pem")}).status, 0);
    // The library is set up only after the keys exist and is torn down once, after the last test.
    ZQXCrypt_Init();
  }
  static void TearDownTestSuite() { ZQXCrypt_Cleanup(); }

  // Members are destroyed in reverse order, so the handles go before the token double, and the
  // double goes before the key it was built from.
  struct Signer {
    std::string name;
    Pkey key;
    std::unique_ptr<TokenKeyDouble> token;
    Handle priv;
    Handle pub;
  };

  // A self-signed CA of the signer and a leaf for leaf.pem, both signed
  // through the signer's key handle with SHA-256.
  static void makeChain(Signer& s, EVP_PKEY* leafKey, X509** ca, X509** leaf) {
    *ca = newCert(s.key.get(), "Test CA", "Test CA");
    *leaf = newCert(leafKey, "Leaf", "Test CA");
    ASSERT_TRUE(signCert(*ca, s.priv.get(), 4));
    ASSERT_TRUE(signCert(*leaf, s.priv.get(), 4));
  }

  // Software RSA, token RSA, software EC.
  std::vector<Signer> signers() {
    // Both RSA signers read the same key file, so one RSA key is tried through a software handle
    // and through the token double. Each call builds fresh keys and handles.
    std::vector<Signer> out;
    for (const char* kind : {"software-rsa", "token-rsa", "software-ec"}) {
      Signer s;
      s.name = kind;
      s.key.reset(readKey(std::string(kind) == "software-ec" ? "ca-ec.pem" : "ca-rsa.pem"));
      if (std::string(kind) == "token-rsa") {
        s.token = std::make_unique<TokenKeyDouble>(s.key.get());
        s.priv.reset(s.token->privateHandle());
        s.pub.reset(s.token->publicHandle());
      } else {
        s.priv = privateHandle(s.key.get());
        s.pub = publicHandle(s.key.get());
      }
      out.push_back(std::move(s));
    }
    return out;
  }
};

// The same file names are overwritten for each signer, so each openssl run sees only the current
// signer's chain.
TEST_F(OpensslChecks, CertificateChainVerifies) {
  Pkey leafKey(readKey("leaf.pem"));
  for (Signer& s : signers()) {
    SCOPED_TRACE(s.name);
    X509* ca = nullptr;
    X509* leaf = nullptr;
    makeChain(s, leafKey.get(), &ca, &leaf);
    writePem<X509, PEM_write_bio_X509>("ca.crt", ca);
    writePem<X509, PEM_write_bio_X509>("leaf.crt", leaf);
    expectRun({"verify", "-CAfile", runDirPath("ca.crt"), runDirPath("leaf.crt")}, "leaf.crt: OK");
    X509_free(leaf);
    X509_free(ca);
  }
}

TEST_F(OpensslChecks, RequestVerifies) {
  for (Signer& s : signers()) {
    SCOPED_TRACE(s.name);
    X509_REQ* req = newReq(s.key.get(), "Requester");
    ASSERT_TRUE(signReq(req, s.priv.get(), 5));
    writePem<X509_REQ, PEM_write_bio_X509_REQ>("req.pem", req);
    expectRun({"req", "-verify", "-noout", "-in", runDirPath("req.pem")}, "verify OK");
    X509_REQ_free(req);
  }
}

// The CRL's issuer name matches the CA's subject, which lets openssl crl find the key in -CAfile
// to check it.
TEST_F(OpensslChecks, CrlVerifiesAgainstItsIssuer) {
  for (Signer& s : signers()) {
    SCOPED_TRACE(s.name);
    X509* ca = newCert(s.key.get(), "Test CA", "Test CA");
    ASSERT_TRUE(signCert(ca, s.priv.get(), 4));
    X509_CRL* crl = newCrl("Test CA");
    ASSERT_TRUE(signCrl(crl, s.priv.get(), 4));
    writePem<X509, PEM_write_bio_X509>("ca.crt", ca);
    writePem<X509_CRL, PEM_write_bio_X509_CRL>("list.crl", crl);
    expectRun({"crl", "-noout", "-in", runDirPath("list.crl"), "-CAfile", runDirPath("ca.crt")}, "verify OK");
    X509_CRL_free(crl);
    X509_free(ca);
  }
}

TEST_F(OpensslChecks, OcspRequestIsReadAndItsSignatureVerifies) {
  Pkey leafKey(readKey("leaf.pem"));
  for (Signer& s : signers()) {
    SCOPED_TRACE(s.name);
    X509* ca = nullptr;
    X509* leaf = nullptr;
    makeChain(s, leafKey.get(), &ca, &leaf);
    OCSP_REQUEST* req = newOcspReq(leaf, ca);
    // The requestor name is part of the signed tbsRequest, so it must be set before signing.
    ASSERT_EQ(OCSP_request_set1_name(req, X509_get_subject_name(ca)), 1);
    // The request is passed by address, so the call can replace it. The checks below expect a
    // SHA-1 signature, with an ECDSA or an RSA algorithm according to the key.
    ASSERT_EQ(zqxCryptOCSPReqSign(&req, ca, s.priv.get(), 2), 0);
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer, which is freed once it has been copied.
    int len = i2d_OCSP_REQUEST(req, &der);
    ASSERT_GT(len, 0);
    const Bytes reqDer(der, der + len);
    OPENSSL_free(der);
    writeBytes("req.der", reqDer);
    const bool ec = s.name == "software-ec";
    expectRun({"ocsp", "-reqin", runDirPath("req.der"), "-req_text"},
              ec ? "Signature Algorithm: ecdsa-with-SHA1" : "Signature Algorithm: sha1WithRSAEncryption");
    // OCSPRequest: SEQUENCE { tbsRequest, [0] { SEQUENCE { alg, BIT STRING, [0] certs } } }
    const Tlv outer = readTlv(reqDer.data());
    const Tlv tbs = readTlv(outer.content);
    // The explicit [0] signature wrapper starts right after the whole tbsRequest element.
    const Tlv explicitSig = readTlv(tbs.start + tbs.size);
    const Tlv signature = readTlv(explicitSig.content);
    const Tlv alg = readTlv(signature.content);
    // The BIT STRING follows the algorithm identifier inside the signature SEQUENCE.
    const Tlv bits = readTlv(alg.start + alg.size);
    ASSERT_EQ(bits.start[0], 0x03);
    ASSERT_EQ(bits.content[0], 0x00);  // no unused bits
    // What was signed is the full tbsRequest encoding, header included.
    writeBytes("tbs.der", Bytes(tbs.start, tbs.start + tbs.size));
    // The first content byte counts unused bits, so the raw signature starts one byte later. For
    // EC it is the DER signature value, which openssl dgst takes as it is.
    writeBytes("sig.bin", Bytes(bits.content + 1, bits.content + bits.contentSize));
    writePem<X509, PEM_write_bio_X509>("ca.crt", ca);
    ASSERT_EQ(runOpenssl({"x509", "-in", runDirPath("ca.crt"), "-pubkey", "-noout", "-out", runDirPath("ca.pub")}).status, 0);
    expectRun({"dgst", "-sha1", "-verify", runDirPath("ca.pub"), "-signature", runDirPath("sig.bin"),
               runDirPath("tbs.der")},
              "Verified OK");
    OCSP_REQUEST_free(req);
    X509_free(leaf);
    X509_free(ca);
  }
}

TEST_F(OpensslChecks, PureVerifyAcceptsOpensslSignaturesAndRefusesTamperedOnes) {
  const Bytes data = bytesOf("data signed by the openssl command line");
  writeBytes("data.bin", data);
  // digest.bin holds the 32-byte SHA-256 of data.bin, which is signed below and later handed to
  // PureVerify.
  ASSERT_EQ(runOpenssl({"dgst", "-sha256", "-binary", "-out", runDirPath("digest.bin"), runDirPath("data.bin")}).status, 0);
  const Bytes digest = readBytes("digest.bin");
  for (const char* keyFile : {"ca-rsa.pem", "ca-ec.pem"}) {
    SCOPED_TRACE(keyFile);
    const bool rsa = std::string(keyFile) == "ca-rsa.pem";  // EC signs the bare digest
    std::vector<std::string> args = {"pkeyutl", "-sign", "-inkey", runDirPath(keyFile), "-in",
                                     runDirPath("digest.bin"), "-out", runDirPath("sig.bin")};
    if (rsa) {
      // For RSA, digest:sha256 makes pkeyutl sign the digest wrapped as a PKCS #1 v1.5 DigestInfo,
      // as a SHA-256 RSA verifier expects.
      args.push_back("-pkeyopt");
      args.push_back("digest:sha256");
    }
    ASSERT_EQ(runOpenssl(args).status, 0);
    const Bytes sig = readBytes("sig.bin");
    Pkey key(readKey(keyFile));
    Handle pub = publicHandle(key.get());
    // The same signature is checked against the 32-byte digest with flag 4 and against the whole
    // data with 0x10004.
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sig.data(), static_cast<int>(sig.size()), digest.data(), 32, 4), 0);
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), sig.data(), static_cast<int>(sig.size()), data.data(),
                                  static_cast<int>(data.size()), 0x10004),
              0);
    Bytes changed = data;
    // Flipping the low bit of the last data byte must make verification fail with any nonzero
    // code.
    changed.back() ^= 1;
    EXPECT_NE(ZQXCrypt_PureVerify(pub.get(), sig.data(), static_cast<int>(sig.size()), changed.data(),
                                  static_cast<int>(changed.size()), 0x10004),
              0);
    // A changed signature byte must give exactly ZQX_E_SIGNATURE_UNOPENED, for both the RSA key
    // and the EC key.
    Bytes tampered = sig;
    tampered[tampered.size() - 3] ^= 0x20;
    EXPECT_EQ(ZQXCrypt_PureVerify(pub.get(), tampered.data(), static_cast<int>(tampered.size()), digest.data(), 32, 4),
              ZQX_E_SIGNATURE_UNOPENED);
  }
}

}  // namespace
