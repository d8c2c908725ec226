// Typed objects against the openssl command line: RSA keys decoded into the
// provider and encoded again, certificates from DER, PEM and bare base64,
// PKCS #7 messages and signer infos.
#include <gtest/gtest.h>

#include <cstring>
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
