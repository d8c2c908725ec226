// Building key handles from token key records, without a token: curve
// recognition, the EC point forms, and who owns the attribute block.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ZQCryptLib.h"
#include "platform/core/Folders.h"
#include "support/ComponentLogger.h"
#include "support/ZQLog.h"
#include "token/ZQP11Crypt.h"

namespace {

using Bytes = std::vector<unsigned char>;

ZQXP11Value valueOf(const Bytes& b) {
  // One spare byte keeps the malloc size non-zero, so an empty input still gets its own block.
  ZQXP11Value v{static_cast<unsigned char*>(std::malloc(b.size() + 1)), b.size()};
  std::memcpy(v.data, b.data(), b.size());
  return v;
}

// A private-key record of an EC key with the given parameters and point.
ZQXP11Object ecRecord(const Bytes& params, const Bytes& point, std::uint32_t kind = ZQXP11_KIND_PRIVATE_KEY) {
  ZQXP11Object o{};
  o.handle = 7;
  o.kind = kind;
  o.isPrivate = CK_TRUE;
  // calloc zeroes the block, so every attribute not set here reads as zero or empty.
  o.attributes = static_cast<ZQXP11Attributes*>(std::calloc(1, sizeof(ZQXP11Attributes)));
  o.attributes->keyType = ZQXP11_KEY_EC;
  o.attributes->ecParams = valueOf(params);
  o.attributes->ecPoint = valueOf(point);
  return o;
}

// The curve's DER identifier and a fresh uncompressed public point on it.
void curveAndPoint(int nid, Bytes* params, Bytes* point) {
  EC_KEY* key = EC_KEY_new_by_curve_name(nid);
  ASSERT_EQ(EC_KEY_generate_key(key), 1);
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  // The first call, with a null output, gives the DER length; the second writes through a copy of
  // the pointer, since i2d_ASN1_OBJECT advances it.
  params->resize(static_cast<std::size_t>(i2d_ASN1_OBJECT(oid, nullptr)));
  unsigned char* p = params->data();
  i2d_ASN1_OBJECT(oid, &p);
  // Same two-step pattern: the size first, then the uncompressed point itself.
  point->resize(EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                                   POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
  EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED,
                     point->data(), point->size(), nullptr);
  EC_KEY_free(key);
}

// The point as a DER OCTET STRING, short or long length form.
Bytes wrapped(const Bytes& point) {
  Bytes out{0x04};
  // Short form below 128 bytes, otherwise 0x81 and one length byte, enough up to 255: a P-256
  // point of 65 bytes gets 04 41, a P-521 point of 133 bytes gets 04 81 85.
  if (point.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(point.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(point.size()));
  }
  out.insert(out.end(), point.begin(), point.end());
  return out;
}

Bytes publicPointOf(ZQXCryptHandle* h) {
  // Reads the handle's key back as an uncompressed point, for comparison with the one the record
  // carried.
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(h->object));
  Bytes out(EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), POINT_CONVERSION_UNCOMPRESSED,
                               nullptr, 0, nullptr));
  EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                     out.size(), nullptr);
  return out;
}

std::string componentLog() {
  // The whole day file is read each time, so lines from earlier tests are included too.
  std::ifstream in(brix::support::processLogger().dayFile(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TokenKeyHandle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string windows = brix::folders::windowsDir();
    // Points the log at the run folder at level 5 before ZQLogInit reads this file; ZQXCrypt_Init
    // runs once for the suite and ZQXCrypt_Cleanup once after it.
    std::ofstream(windows + "/ZQLog.ini") << "[Test]\nLog File=" << std::getenv("BRIX_TEST_RUN_DIR")
                                          << "/zq.log\nLog Level=5\n";
    const int rc = ZQLogInit("Test", "ZQLog.ini");
    ASSERT_TRUE(rc == 0 || rc == -1) << rc;
    ZQXCrypt_Init();
  }
  static void TearDownTestSuite() { ZQXCrypt_Cleanup(); }
};

}  // namespace

TEST_F(TokenKeyHandle, WrappedAndRawPointsGiveTheSameKeyOnEveryCurve) {
  for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1}) {
    Bytes params, point;
    curveAndPoint(nid, &params, &point);
    // Both the DER-wrapped and the bare point forms; across the three curves this covers both
    // length forms, since P-384's 97-byte point still uses the short one.
    for (const Bytes& form : {wrapped(point), point}) {
      ZQXP11Object o = ecRecord(params, form);
      ZQXCryptHandle* h = nullptr;
      ASSERT_EQ(ZQXP11Crypt_P11ToKeyHandle(nullptr, &o, 0, &h), 0) << nid << " " << form.size();
      // A successful conversion takes the attribute block and nulls the record's pointer.
      EXPECT_EQ(o.attributes, nullptr);
      EXPECT_EQ(h->type, ZQX_TYPE_PRIVATE_KEY);
      EXPECT_EQ(publicPointOf(h), point) << nid;
      ZQXCrypt_FreeHandle(h);
    }
  }
}

TEST_F(TokenKeyHandle, RefusalsLeaveTheCallerWithoutItsBlock) {
  Bytes params, point;
  curveAndPoint(NID_X9_62_prime256v1, &params, &point);
  // secp256k1: a curve outside the three.
  const Bytes k1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a};
  Bytes offCurve = point;
  // Flipping the lowest bit of the last y byte gives a point that is almost never on the curve.
  offCurve.back() ^= 0x01;
  struct Case {
    const char* what;
    ZQXP11Object object;
    int status;
    const char* logLine;
  } cases[] = {
      {"certificate kind", ecRecord(params, point, ZQXP11_KIND_CERT), 5043, nullptr},
      {"unknown curve", ecRecord(k1, point), 5005, "ecparams"},
      {"point off the curve", ecRecord(params, wrapped(offCurve)), 5005, "ecpoint"},
  };
  // Refusals must also take the block: the record's pointer is null afterwards and no handle is
  // returned.
  for (Case& c : cases) {
    ZQXCryptHandle* h = nullptr;
    EXPECT_EQ(ZQXP11Crypt_P11ToKeyHandle(nullptr, &c.object, 0, &h), c.status) << c.what;
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(c.object.attributes, nullptr) << c.what;
    if (c.logLine != nullptr) {
      // The log must name the refused attribute; the certificate case is checked by status only.
      EXPECT_NE(componentLog().find(c.logLine), std::string::npos) << c.what;
    }
  }
}

TEST_F(TokenKeyHandle, PublicEcKeysKeepOpensslsMethods) {
  Bytes params, point;
  curveAndPoint(NID_X9_62_prime256v1, &params, &point);
  ZQXP11Object pub = ecRecord(params, wrapped(point), ZQXP11_KIND_PUBLIC_KEY);
  ZQXP11Object priv = ecRecord(params, wrapped(point));
  ZQXCryptHandle* hPub = nullptr;
  ZQXCryptHandle* hPriv = nullptr;
  ASSERT_EQ(ZQXP11Crypt_P11ToKeyHandle(nullptr, &pub, 0, &hPub), 0);
  ASSERT_EQ(ZQXP11Crypt_P11ToKeyHandle(nullptr, &priv, 0, &hPriv), 0);
  EXPECT_EQ(hPub->type, ZQX_TYPE_PUBLIC_KEY);
  // The public key keeps OpenSSL's built-in EC method, while the private key's handle gets a
  // different one.
  EXPECT_EQ(EC_KEY_get_method(EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(hPub->object))), EC_KEY_OpenSSL());
  EXPECT_NE(EC_KEY_get_method(EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(hPriv->object))), EC_KEY_OpenSSL());
  ZQXCrypt_FreeHandle(hPub);
  ZQXCrypt_FreeHandle(hPriv);
}

TEST_F(TokenKeyHandle, OneShotsCheckTheirObjectFirst) {
  ZQXP11Session session{};
  // An object with no attribute block: each one-shot call must return 5005 before using its
  // session, even a null one.
  ZQXP11Object noBlock{};
  noBlock.handle = 3;
  noBlock.kind = ZQXP11_KIND_PRIVATE_KEY;
  ZQXCryptBlob out{0, nullptr};
  const unsigned char data[] = "x";
  EXPECT_EQ(ZQXP11Crypt_XPureSign(nullptr, noBlock, data, 1, 4, &out), 5005);
  EXPECT_EQ(ZQXP11Crypt_XPureSign(&session, noBlock, data, 1, 4, &out), 5005);
  EXPECT_EQ(ZQXP11Crypt_XSignData(&session, nullptr, noBlock, data, 1, 0, 4, &out), 5005);
  EXPECT_EQ(ZQXP11Crypt_XDecrypt(&session, nullptr, noBlock, "AA==", 4, 0, &out), 5005);
  ZQXP11Object read{};
  // ReadObject with no session is refused with the same status.
  EXPECT_EQ(ZQXP11Crypt_ReadObject(nullptr, "cert1", 17, CK_FALSE, &read), 5005);
}
