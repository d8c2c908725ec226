// Typed objects against the openssl command line: RSA keys decoded into the
// provider and encoded again, certificates from DER, PEM and bare base64,
// PKCS #7 messages and signer infos. Exported private keys are read back by
// openssl and by Python's cryptography.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/capi/ToolRun.h"
#include "token/ZQXCAPI.h"

namespace {

using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::string str(const ZQXCAPIBlob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = runTool(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(CapiObjects, RsaKeysRoundTripThroughTheProvider) {
  for (const char* bits : {"1024", "2048", "3072"}) {
    SCOPED_TRACE(bits);
    openssl({"genrsa", "-traditional", "-out", runFile("k.pem"), bits});
    openssl({"rsa", "-in", runFile("k.pem"), "-traditional", "-outform", "DER", "-out", runFile("k.der")});
    openssl({"rsa", "-in", runFile("k.pem"), "-pubout", "-outform", "DER", "-out", runFile("pub.der")});
    const std::string der = readBytes(runFile("k.der"));
    ZQXCAPIHandle* key = nullptr;
    ASSERT_EQ(ZQXCAPI_DecodeObject(&key, ZQXCAPI_TYPE_PRIVATE_KEY, bytes(der), static_cast<int>(der.size()), 0, nullptr), 0);
    ZQXCAPIBlob out{0, nullptr};
    ASSERT_EQ(ZQXCAPI_EncodeObject(key, ZQXCAPI_TYPE_PRIVATE_KEY, &out, 0, nullptr), 0);
    writeBytes(runFile("again.der"), str(out));
    const auto check = runTool({"openssl", "rsa", "-inform", "DER", "-in", runFile("again.der"), "-check", "-noout"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out;
    // Same key: the modulus openssl prints for both.
    EXPECT_EQ(openssl({"rsa", "-inform", "DER", "-in", runFile("again.der"), "-noout", "-modulus"}),
              openssl({"rsa", "-in", runFile("k.pem"), "-noout", "-modulus"}));
    ZQXCAPI_FreeBlob(&out);
    // PEM text with the label.
    int armour = 1;
    ASSERT_EQ(ZQXCAPI_EncodeObject(key, ZQXCAPI_TYPE_PRIVATE_KEY, &out, 0x1000, &armour), 0);
    EXPECT_EQ(str(out).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    ZQXCAPI_FreeBlob(&out);

    // The public key: decoded, and encoded as openssl writes it, except
    // that the algorithm has no NULL parameter.
    const std::string pub = readBytes(runFile("pub.der"));
    ZQXCAPIHandle* pk = nullptr;
    ASSERT_EQ(ZQXCAPI_DecodeObject(&pk, ZQXCAPI_TYPE_PUBLIC_KEY, bytes(pub), static_cast<int>(pub.size()), 0, nullptr), 0);
    EXPECT_EQ(ZQXCAPI_EncodeObject(pk, ZQXCAPI_TYPE_PRIVATE_KEY, &out, 0, nullptr), 5006);
    ASSERT_EQ(ZQXCAPI_EncodeObject(pk, ZQXCAPI_TYPE_PUBLIC_KEY, &out, 0x1000, &armour), 0);
    EXPECT_EQ(str(out).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    writeBytes(runFile("pub.pem"), str(out));
    EXPECT_EQ(openssl({"rsa", "-pubin", "-in", runFile("pub.pem"), "-noout", "-modulus"}),
              openssl({"rsa", "-in", runFile("k.pem"), "-noout", "-modulus"}));
    ZQXCAPI_FreeBlob(&out);
    // The decoded keys work: encrypt with one, decrypt with the other.
    ZQXCAPIBlob ct{0, nullptr}, pt{0, nullptr};
    ASSERT_EQ(ZQXCAPI_PublicEncrypt(pk, bytes("round"), 5, nullptr, &ct), 0);
    ASSERT_EQ(ZQXCAPI_PrivateDecrypt(key, ct.data, static_cast<int>(ct.length), nullptr, &pt), 0);
    EXPECT_EQ(str(pt), "round");
    ZQXCAPI_FreeBlob(&ct);
    ZQXCAPI_FreeBlob(&pt);
    ZQXCAPI_FreeHandle(pk);
    ZQXCAPI_FreeHandle(key);
  }
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
BnPtr newBn() { return BnPtr(BN_new(), BN_clear_free); }

// A 512-bit prime p with gcd(p - 1, 65537) = 1.
BnPtr rsaPrime(const BIGNUM* e, BN_CTX* ctx) {
  for (;;) {
    BnPtr p = newBn(), pm1 = newBn(), g = newBn();
    if (BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr) != 1) return BnPtr(nullptr, BN_clear_free);
    BN_sub(pm1.get(), p.get(), BN_value_one());
    BN_gcd(g.get(), pm1.get(), e, ctx);
    if (BN_is_one(g.get())) return p;
  }
}

// The CRT exponent of a prime: e^-1 mod (p - 1).
BnPtr crtExponent(const BIGNUM* p, const BIGNUM* e, BN_CTX* ctx) {
  BnPtr pm1 = newBn(), dp = newBn();
  BN_sub(pm1.get(), p, BN_value_one());
  BN_mod_inverse(dp.get(), e, pm1.get(), ctx);
  return dp;
}

// PKCS #1 DER of the RSA key with primes p and q, written by OpenSSL.
std::string rsaKeyDer(const BIGNUM* p, const BIGNUM* q, const BIGNUM* e, BN_CTX* ctx) {
  BnPtr n = newBn(), phi = newBn(), pm1 = newBn(), qm1 = newBn(), d = newBn(), qi = newBn();
  BN_mul(n.get(), p, q, ctx);
  BN_sub(pm1.get(), p, BN_value_one());
  BN_sub(qm1.get(), q, BN_value_one());
  BN_mul(phi.get(), pm1.get(), qm1.get(), ctx);
  BN_mod_inverse(d.get(), e, phi.get(), ctx);
  BN_mod_inverse(qi.get(), q, p, ctx);
  BnPtr dp = crtExponent(p, e, ctx), dq = crtExponent(q, e, ctx);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  std::string der;
  if (params != nullptr && pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
      EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) == 1) {
    unsigned char* out = nullptr;
    const int length = i2d_PrivateKey(key, &out);
    if (length > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_clear_free(out, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return der;
}

// The key blob keeps each field at its full width, so about one key in fifty
// has a field with leading zero bytes. Keys are made from a pool of primes,
// plus one prime whose CRT exponent is a byte short; each goes through the
// provider and back out, and the outputs must parse as strict DER.
TEST(CapiObjects, ExportedPrivateKeysAreStrictDer) {
  BN_CTX* ctx = BN_CTX_new();
  BnPtr e = newBn();
  BN_set_word(e.get(), 65537);
  std::vector<BnPtr> primes;
  for (int i = 0; i < 25; ++i) primes.push_back(rsaPrime(e.get(), ctx));
  BnPtr shortDp(nullptr, BN_clear_free);
  for (int tries = 0; tries < 20000 && !shortDp; ++tries) {
    BnPtr p = rsaPrime(e.get(), ctx);
    if (BN_num_bytes(crtExponent(p.get(), e.get(), ctx).get()) < 64) shortDp = std::move(p);
  }
  ASSERT_TRUE(shortDp) << "no prime with a short CRT exponent";
  std::vector<std::string> keys = {rsaKeyDer(shortDp.get(), primes[0].get(), e.get(), ctx)};
  for (std::size_t i = 0; i < primes.size(); ++i)
    for (std::size_t j = i + 1; j < primes.size(); ++j) keys.push_back(rsaKeyDer(primes[i].get(), primes[j].get(), e.get(), ctx));
  BN_CTX_free(ctx);

  std::string all;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_FALSE(keys[i].empty());
    ZQXCAPIHandle* key = nullptr;
    ASSERT_EQ(ZQXCAPI_DecodeObject(&key, ZQXCAPI_TYPE_PRIVATE_KEY, bytes(keys[i]), static_cast<int>(keys[i].size()), 0,
                                   nullptr),
              0)
        << i;
    ZQXCAPIBlob out{0, nullptr};
    ASSERT_EQ(ZQXCAPI_EncodeObject(key, ZQXCAPI_TYPE_PRIVATE_KEY, &out, 0, nullptr), 0) << i;
    writeBytes(runFile("in" + std::to_string(i) + ".der"), keys[i]);
    writeBytes(runFile("out" + std::to_string(i) + ".der"), str(out));
    all += str(out);
    ZQXCAPI_FreeBlob(&out);
    ZQXCAPI_FreeHandle(key);
  }

  // One asn1parse run over all outputs: every INTEGER well formed.
  writeBytes(runFile("all.der"), all);
  const std::string parsed = openssl({"asn1parse", "-inform", "DER", "-in", runFile("all.der")});
  EXPECT_EQ(parsed.find(":BAD INTEGER"), std::string::npos) << parsed.substr(0, 2000);
  std::size_t tops = 0;
  for (std::size_t at = parsed.find("d=0"); at != std::string::npos; at = parsed.find("d=0", at + 1)) ++tops;
  EXPECT_EQ(tops, keys.size());

  // Python's cryptography reads each output strictly and finds the input's numbers.
  const char* script = R"(
import pathlib, sys
from cryptography.hazmat.primitives.serialization import load_der_private_key
folder, count = pathlib.Path(sys.argv[1]), int(sys.argv[2])
for i in range(count):
    want = load_der_private_key((folder / f"in{i}.der").read_bytes(), None).private_numbers()
    try:
        got = load_der_private_key((folder / f"out{i}.der").read_bytes(), None).private_numbers()
        if got != want:
            print(i, "differs")
    except ValueError as e:
        print(i, "refused:", str(e).split("Details:")[-1].strip())
print("checked", count)
)";
  const auto python = runTool({"python3", "-c", script, runFile(""), std::to_string(keys.size())});
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, "checked " + std::to_string(keys.size()) + "\n");
}

TEST(CapiObjects, MalformedDerIsRefusedWithTheTypesCode) {
  openssl({"genrsa", "-traditional", "-out", runFile("m.pem"), "1024"});
  openssl({"rsa", "-in", runFile("m.pem"), "-traditional", "-outform", "DER", "-out", runFile("m.der")});
  const std::string good = readBytes(runFile("m.der"));
  // The same key with its modulus padded by two zero bytes: the declared
  // size would be 1040 bits, which the key could not be written back as.
  ASSERT_EQ(good.substr(0, 2), std::string("\x30\x82", 2));
  ASSERT_EQ(good.substr(7, 4), std::string("\x02\x81\x81\x00", 4));
  const std::size_t outer = (static_cast<unsigned char>(good[2]) << 8 | static_cast<unsigned char>(good[3])) + 2;
  const std::string padded = std::string("\x30\x82", 2) + static_cast<char>(outer >> 8) +
                             static_cast<char>(outer & 0xff) + good.substr(4, 3) +
                             std::string("\x02\x81\x83\x00\x00\x00", 6) + good.substr(11);
  struct Case {
    const char* what;
    std::string der;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing byte", good + '\0'},
      {"length past the end", std::string("\x30\x84\x7f\xff\xff\xff\x02\x01\x00", 9)},
      {"long form at the end", std::string("\x30\x82", 2)},
      {"five length octets", std::string("\x30\x85\x00\x00\x00\x00\x01\x00", 8)},
      {"indefinite", std::string("\x30\x80\x02\x01\x00\x00\x00", 7)},
      {"not a sequence", std::string("\x02\x01\x00", 3)},
      {"modulus padded with zeros", padded},
      {"eight integers", std::string("\x30\x18") + std::string("\x02\x01\x01\x02\x01\x01\x02\x01\x01\x02\x01\x01"
                                                                 "\x02\x01\x01\x02\x01\x01\x02\x01\x01\x02\x01\x01", 24)},
  };
  for (const auto& c : cases) {
    ZQXCAPIHandle* h = reinterpret_cast<ZQXCAPIHandle*>(&cases);
    EXPECT_EQ(ZQXCAPI_DecodeObject(&h, ZQXCAPI_TYPE_PRIVATE_KEY, bytes(c.der), static_cast<int>(c.der.size()), 0, nullptr),
              5043) << c.what;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ZQXCAPI_DecodeObject(&h, ZQXCAPI_TYPE_PUBLIC_KEY, bytes(c.der), static_cast<int>(c.der.size()), 0, nullptr),
              5043) << c.what;
  }
  ZQXCAPIHandle* h = nullptr;
  EXPECT_EQ(ZQXCAPI_DecodeObject(&h, 3, bytes(good), static_cast<int>(good.size()), 0, nullptr), 5005);
}

TEST(CapiObjects, CertificatesPkcs7AndSignerInfos) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", runFile("c.key"), "-out", runFile("c.pem"),
           "-subj", "/CN=objects", "-days", "10"});
  openssl({"x509", "-in", runFile("c.pem"), "-outform", "DER", "-out", runFile("c.der")});
  const std::string pem = readBytes(runFile("c.pem"));
  const std::string der = readBytes(runFile("c.der"));
  std::string x509pem = pem;
  for (const char* from : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
    const std::size_t at = x509pem.find(from);
    x509pem.replace(at, std::strlen(from), std::string(from).replace(std::string(from).find("CERT"), 4, "X509 CERT"));
  }
  const std::string bare = pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
  for (const std::string* text : std::vector<const std::string*>{&pem, &x509pem, &bare}) {
    ZQXCAPIHandle* c = nullptr;
    ASSERT_EQ(ZQXCAPI_DecodeObject(&c, ZQXCAPI_TYPE_CERT, bytes(*text), static_cast<int>(text->size()), 0x2000, nullptr), 0);
    ZQXCAPIBlob out{0, nullptr};
    ASSERT_EQ(ZQXCAPI_EncodeObject(c, ZQXCAPI_TYPE_CERT, &out, 0, nullptr), 0);
    EXPECT_EQ(str(out), der);
    ZQXCAPI_FreeBlob(&out);
    ZQXCAPI_FreeHandle(c);
  }
  ZQXCAPIHandle* k = nullptr;
  EXPECT_EQ(ZQXCAPI_DecodeObject(&k, ZQXCAPI_TYPE_PUBLIC_KEY, bytes(pem), static_cast<int>(pem.size()), 0x2000, nullptr), 5008);
  EXPECT_EQ(ZQXCAPI_DecodeObject(&k, ZQXCAPI_TYPE_PUBLIC_KEY, bytes(bare), static_cast<int>(bare.size()), 0x2000, nullptr), 5043);

  // A PKCS #7 from openssl decodes and encodes to the very same bytes.
  writeBytes(runFile("m.txt"), "message");
  openssl({"cms", "-sign", "-binary", "-nosmimecap", "-signer", runFile("c.pem"), "-inkey", runFile("c.key"), "-in",
           runFile("m.txt"), "-outform", "DER", "-out", runFile("m.p7")});
  const std::string p7 = readBytes(runFile("m.p7"));
  ZQXCAPIHandle* msg = nullptr;
  ASSERT_EQ(ZQXCAPI_DecodeObject(&msg, ZQXCAPI_TYPE_PKCS7, bytes(p7), static_cast<int>(p7.size()), 0, nullptr), 0);
  ZQXCAPIBlob out{0, nullptr};
  ASSERT_EQ(ZQXCAPI_EncodeObject(msg, ZQXCAPI_TYPE_PKCS7, &out, 0, nullptr), 0);
  EXPECT_EQ(str(out), p7);
  ZQXCAPI_FreeBlob(&out);
  int armour = 1;
  ASSERT_EQ(ZQXCAPI_EncodeObject(msg, ZQXCAPI_TYPE_PKCS7, &out, 0x1000, &armour), 0);
  EXPECT_EQ(str(out).rfind("-----BEGIN PKCS7-----\n", 0), 0u);
  ZQXCAPI_FreeBlob(&out);
  ZQXCAPI_FreeHandle(msg);
  EXPECT_EQ(ZQXCAPI_DecodeObject(&msg, ZQXCAPI_TYPE_PKCS7, bytes(der), static_cast<int>(der.size()), 0, nullptr), 5042);

  // A signer info made here reads as RFC 2315 SignerInfo in asn1parse and
  // decodes back to the same bytes.
  ZQXCAPIHandle* cert = nullptr;
  ASSERT_EQ(ZQXCAPI_DecodeObject(&cert, ZQXCAPI_TYPE_CERT, bytes(der), static_cast<int>(der.size()), 0, nullptr), 0);
  const std::string sig(256, '\x42');
  ZQXCAPIHandle* si = nullptr;
  ASSERT_EQ(zqxCAPICreateSignerInfo(cert, bytes(sig), 256, 4, &si), 0);
  ASSERT_EQ(ZQXCAPI_EncodeObject(si, ZQXCAPI_TYPE_SIGNER_INFO, &out, 0, nullptr), 0);
  const std::string siDer = str(out);
  ZQXCAPI_FreeBlob(&out);
  writeBytes(runFile("si.der"), siDer);
  const std::string parsed = openssl({"asn1parse", "-inform", "DER", "-i", "-in", runFile("si.der")});
  EXPECT_NE(parsed.find("INTEGER           :01"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(":sha256"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(":rsaEncryption"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("OCTET STRING      :BBBB"), std::string::npos) << parsed;
  ZQXCAPIHandle* back = nullptr;
  ASSERT_EQ(ZQXCAPI_DecodeObject(&back, ZQXCAPI_TYPE_SIGNER_INFO, bytes(siDer), static_cast<int>(siDer.size()), 0, nullptr), 0);
  ASSERT_EQ(ZQXCAPI_EncodeObject(back, ZQXCAPI_TYPE_SIGNER_INFO, &out, 0, nullptr), 0);
  EXPECT_EQ(str(out), siDer);
  ZQXCAPI_FreeBlob(&out);
  ZQXCAPI_FreeHandle(back);
  EXPECT_EQ(ZQXCAPI_DecodeObject(&back, ZQXCAPI_TYPE_SIGNER_INFO, bytes(der), static_cast<int>(der.size()), 0, nullptr), 5045);
  ZQXCAPI_FreeHandle(si);
  ZQXCAPI_FreeHandle(cert);
}

}  // namespace
