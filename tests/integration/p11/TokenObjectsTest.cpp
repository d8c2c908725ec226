// Token objects on SoftHSM2: listing, search by label or ID, reading each
// kind, the 128-object cap and the failure codes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "TokenRun.h"
#include "TokenSession.h"
#include "token/ZQP11Objects.h"

using namespace tokenrun;

namespace {

// Needs only the token copy that prepare() sets up. Unlike the key tests, this suite does not
// initialise the crypto library.
class TokenObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(prepare()) << "no SoftHSM fixture token"; }
};

// Builds a search or read record. o{} zeroes it, and copying at most sizeof label - 1 bytes keeps
// the last byte as the terminator, so an over-long label is cut rather than left unterminated.
ZQXP11Object record(const char* label, std::uint32_t kind, CK_BBOOL isPrivate) {
  ZQXP11Object o{};
  std::strncpy(o.label, label, sizeof o.label - 1);
  o.kind = kind;
  o.isPrivate = isPrivate;
  return o;
}

// The DER object identifier of a named curve, as CKA_EC_PARAMS holds it.
const Bytes kP256Oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kP521Oid = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};

// Creates a token object from a template on the session.
CK_RV create(TokenSession& t, std::vector<CK_ATTRIBUTE> attrs) {
  CK_OBJECT_HANDLE h = 0;
  return t.functions().C_CreateObject(t.get()->handle, attrs.data(), attrs.size(), &h);
}

// Every pValue points at locals or at the strings passed in, so they are only valid during this
// call. const_cast is needed because CK_ATTRIBUTE holds a non-const pointer. Two calls with the
// same label create two objects.
CK_RV createData(TokenSession& t, const std::string& label, const std::string& value) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  return create(t, {{CKA_CLASS, &cls, sizeof cls},
                    {CKA_TOKEN, &yes, sizeof yes},
                    {CKA_PRIVATE, &no, sizeof no},
                    {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                    {CKA_VALUE, const_cast<char*>(value.data()), value.size()}});
}

}  // namespace

TEST_F(TokenObjects, ListingReadsEveryKindWithItsAttributes) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok()) << t.status();
  ZQXP11Object* list = nullptr;
  std::uint32_t count = 0;
  // A null filter asks for every object the logged-in session can see.
  ASSERT_EQ(ZQXP11_GetObjectList(t.get(), nullptr, &list, &count), 0);
  std::map<std::string, const ZQXP11Object*> byKindLabel;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Labels repeat across kinds; cert1, for example, is a certificate, a public key and a private
    // key. Kind and label together therefore make the map key.
    byKindLabel[std::to_string(list[i].kind) + ":" + list[i].label] = &list[i];
  }
  for (const char* name : {"cert1", "enc1", "ec256", "ec521"}) {
    // Each of the four fixture names must exist as kinds 17, 18 and 19. Only kind 19 is marked
    // private, and labelLength equals the name's length.
    for (std::uint32_t kind : {17u, 18u, 19u}) {
      const auto it = byKindLabel.find(std::to_string(kind) + ":" + name);
      ASSERT_NE(it, byKindLabel.end()) << kind << " " << name;
      ASSERT_NE(it->second->attributes, nullptr) << kind << " " << name;
      EXPECT_EQ(it->second->isPrivate, kind == 19 ? CK_TRUE : CK_FALSE);
      EXPECT_EQ(it->second->labelLength, std::strlen(name));
    }
    // operator[] cannot insert here, since the loop above asserted that every 17: entry exists.
    const ZQXP11Attributes& cert = *byKindLabel["17:" + std::string(name)]->attributes;
    EXPECT_EQ(valueOf(cert.value), readBytes(fixtureFile(std::string(name) + ".der"))) << name;
    EXPECT_FALSE(valueOf(cert.subject).empty());
    EXPECT_FALSE(valueOf(cert.issuer).empty());
    EXPECT_FALSE(valueOf(cert.serial).empty());
  }
  // RSA keys carry modulus and exponent, EC keys (the private ones from
  // their public twin) parameters and point.
  const ZQXP11Attributes& rsa = *byKindLabel["19:cert1"]->attributes;
  EXPECT_EQ(rsa.keyType, ZQXP11_KEY_RSA);
  // A 256-byte modulus is a 2048-bit RSA key.
  EXPECT_EQ(rsa.modulus.length, 256u);
  EXPECT_EQ(valueOf(rsa.id), Bytes{0x01});
  const ZQXP11Attributes& ec = *byKindLabel["19:ec256"]->attributes;
  EXPECT_EQ(ec.keyType, ZQXP11_KEY_EC);
  EXPECT_EQ(valueOf(ec.ecParams), kP256Oid);
  // 0x41 is 65 = 1 + 32 + 32 for the P-256 point; adding the two header bytes gives 67.
  EXPECT_EQ(ec.ecPoint.length, 67u);  // 04 41 04 X Y
  EXPECT_EQ(valueOf(byKindLabel["19:ec521"]->attributes->ecParams), kP521Oid);
  // 0x85 is 133 = 1 + 66 + 66 for P-521; adding the three header bytes gives 136. This check reads
  // the public key, kind 18.
  EXPECT_EQ(valueOf(byKindLabel["18:ec521"]->attributes->ecPoint).size(), 136u);  // 04 81 85 04 X Y

  // A sensitive AES key is listed with its ID and an empty value.
  const auto aes = byKindLabel.find("38:aes1");
  ASSERT_NE(aes, byKindLabel.end());
  EXPECT_EQ(valueOf(aes->second->attributes->id), Bytes{0x10});
  EXPECT_TRUE(valueOf(aes->second->attributes->value).empty());
  const auto data = byKindLabel.find("16:data1");
  ASSERT_NE(data, byKindLabel.end());
  EXPECT_EQ(valueOf(data->second->attributes->value), readBytes(fixtureFile("data1.bin")));
  // The list and every attributes block in it are released together.
  EXPECT_EQ(ZQXP11_ReleaseObjectList(list, count), 0);
}

TEST_F(TokenObjects, FiltersAndTheirFailures) {
  // A null pin opens the session without logging in.
  TokenSession anonymous(nullptr);
  ASSERT_TRUE(anonymous.ok()) << anonymous.status();
  ZQXP11Object* list = nullptr;
  std::uint32_t count = 0;

  struct Case {
    const char* what;
    std::uint32_t kind;
    const char* label;
    int status;
    std::uint32_t count;
  } cases[] = {
      {"certificates need no login", 17, "", 0, 4},
      {"one certificate by label", 17, "ec521", 0, 1},
      {"private keys force the private flag", 19, "", 9063, 0},
      {"kind 0 is not a kind", 0, "", 9023, 0},
      {"kind 99 neither", 99, "", 9023, 0},
      {"no match is an empty list", 17, "nothing", 0, 0},
  };
  for (const Case& c : cases) {
    ZQXP11Object filter = record(c.label, c.kind, CK_FALSE);
    // The filter record is passed by pointer. For kind 19 the call sets its private flag to
    // CK_TRUE, although record() passed CK_FALSE.
    EXPECT_EQ(ZQXP11_GetObjectList(anonymous.get(), &filter, &list, &count), c.status) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    if (c.kind == 19) {
      EXPECT_EQ(filter.isPrivate, CK_TRUE);
    }
    // Resetting list and count makes each case start from nothing, so a case that returns no list
    // does not release the previous case's list again.
    ZQXP11_ReleaseObjectList(list, count);
    list = nullptr;
    count = 0;
  }

  TokenSession user(kUserPin);
  ASSERT_TRUE(user.ok());
  ZQXP11Object privateKeys = record("", 19, CK_FALSE);
  ASSERT_EQ(ZQXP11_GetObjectList(user.get(), &privateKeys, &list, &count), 0);
  // When logged in, the session lists four private keys: cert1, enc1, ec256 and ec521.
  EXPECT_EQ(count, 4u);
  ZQXP11_ReleaseObjectList(list, count);
  ZQXP11Object aesKeys = record("", 38, CK_FALSE);
  ASSERT_EQ(ZQXP11_GetObjectList(user.get(), &aesKeys, &list, &count), 0);
  // Kind 38 lists only aes1.
  EXPECT_EQ(count, 1u);
  ZQXP11_ReleaseObjectList(list, count);
}

TEST_F(TokenObjects, ReadsOneObjectByLabelOrId) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());

  ZQXP11Object cert = record("enc1", 17, CK_FALSE);
  // The label and kind in the record define the search. The call fills in the handle and the
  // attributes block.
  ASSERT_EQ(ZQXP11_ReadObject(t.get(), &cert), 0);
  EXPECT_NE(cert.handle, 0u);
  EXPECT_EQ(valueOf(cert.attributes->value), readBytes(fixtureFile("enc1.der")));
  EXPECT_EQ(valueOf(cert.attributes->id), Bytes{0x02});

  // Empty label and an ID in the block: searched by ID, label read back.
  ZQXP11Object byId = record("", 17, CK_FALSE);
  // calloc leaves every other field of the block empty, so the ID is the only search value, and
  // the empty label makes the search go by ID.
  byId.attributes = static_cast<ZQXP11Attributes*>(std::calloc(1, sizeof(ZQXP11Attributes)));
  byId.attributes->id = newValue({0x04});
  ASSERT_EQ(ZQXP11_ReadObject(t.get(), &byId), 0);
  // ID 0x04 belongs to the ec521 certificate, and the read copies its label back into the record.
  EXPECT_STREQ(byId.label, "ec521");
  EXPECT_EQ(valueOf(byId.attributes->value), readBytes(fixtureFile("ec521.der")));

  ZQXP11Object ecKey = record("ec521", 19, CK_TRUE);
  ASSERT_EQ(ZQXP11_ReadObject(t.get(), &ecKey), 0);
  EXPECT_EQ(ecKey.attributes->keyType, ZQXP11_KEY_EC);
  EXPECT_EQ(valueOf(ecKey.attributes->ecParams), kP521Oid);
  ZQXP11Object rsaPub = record("cert1", 18, CK_FALSE);
  ASSERT_EQ(ZQXP11_ReadObject(t.get(), &rsaPub), 0);
  EXPECT_EQ(rsaPub.attributes->keyType, ZQXP11_KEY_RSA);
  EXPECT_EQ(valueOf(rsaPub.attributes->exponent), (Bytes{0x01, 0x00, 0x01}));
  ZQXP11Object data = record("data1", 16, CK_FALSE);
  ASSERT_EQ(ZQXP11_ReadObject(t.get(), &data), 0);
  EXPECT_EQ(valueOf(data.attributes->value), readBytes(fixtureFile("data1.bin")));
  ZQXP11Object aes = record("aes1", 38, CK_FALSE);
  ASSERT_EQ(ZQXP11_ReadObject(t.get(), &aes), 0);
  EXPECT_TRUE(valueOf(aes.attributes->value).empty());
  EXPECT_EQ(valueOf(aes.attributes->id), Bytes{0x10});

  // ZQXP11_FreeObject releases the blocks the test built with calloc and malloc just as it
  // releases those the reads filled in. It also clears the record's attributes pointer and handle.
  for (ZQXP11Object* o : {&cert, &byId, &ecKey, &rsaPub, &data, &aes}) {
    EXPECT_EQ(ZQXP11_FreeObject(o), 0);
    EXPECT_EQ(o->attributes, nullptr);
    EXPECT_EQ(o->handle, 0u);
  }
}

TEST_F(TokenObjects, SearchFailuresReleaseTheRecord) {
  TokenSession anonymous(nullptr);
  ASSERT_TRUE(anonymous.ok());
  ZQXP11Object key = record("cert1", 19, CK_TRUE);
  // Without login the private key is not found: the call returns 9063 and leaves the handle at
  // zero.
  EXPECT_EQ(ZQXP11_ReadObject(anonymous.get(), &key), 9063);
  EXPECT_EQ(key.handle, 0u);
  ZQXP11Object missing = record("nothing", 17, CK_FALSE);
  // No object with this label gives 9100.
  EXPECT_EQ(ZQXP11_ReadObject(anonymous.get(), &missing), 9100);
  ZQXP11Object wrongKind = record("cert1", 99, CK_FALSE);
  EXPECT_EQ(ZQXP11_ReadObject(anonymous.get(), &wrongKind), 9023);

  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  // The token accepts two data objects with the same label, so a read by that label finds two
  // matches and fails with 9102.
  ASSERT_EQ(createData(t, "twice", "a"), CKR_OK);
  ASSERT_EQ(createData(t, "twice", "b"), CKR_OK);
  ZQXP11Object twice = record("twice", 16, CK_FALSE);
  EXPECT_EQ(ZQXP11_ReadObject(t.get(), &twice), 9102);
  // The failed read leaves no handle and no attributes block behind.
  EXPECT_EQ(twice.handle, 0u);
  EXPECT_EQ(twice.attributes, nullptr);

  // A label longer than the record's field is cut, never overrun.
  const std::string longLabel(300, 'L');
  // 300 characters, more than the record's label field keeps.
  ASSERT_EQ(createData(t, longLabel, "long"), CKR_OK);
  ZQXP11Object filter = record("", 16, CK_FALSE);
  ZQXP11Object* list = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(ZQXP11_GetObjectList(t.get(), &filter, &list, &count), 0);
  bool seen = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // labelLength keeps the token's full length, 300, which identifies the long object even though
    // the label itself is cut.
    if (list[i].labelLength != 300) continue;
    seen = true;
    // Only the first 255 characters are kept.
    EXPECT_EQ(std::string(list[i].label), longLabel.substr(0, 255));
    EXPECT_EQ(valueOf(list[i].attributes->value), bytesOf("long"));
  }
  EXPECT_TRUE(seen);
  ZQXP11_ReleaseObjectList(list, count);
}

TEST_F(TokenObjects, SecretKeyCiphersFollowTheAlgorithmTable) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  ZQXP11Object aes = record("aes1", 38, CK_FALSE);
  ASSERT_EQ(ZQXP11_ReadObject(t.get(), &aes), 0);
  // Mechanism 0x221 on the AES key and mechanism 0x240 on a certificate are both refused with
  // 9023.
  EXPECT_EQ(ZQXP11_EncryptInit(t.get(), 0x221, &aes), 9023);
  ZQXP11Object notSecret = record("cert1", 17, CK_FALSE);
  EXPECT_EQ(ZQXP11_EncryptInit(t.get(), 0x240, &notSecret), 9023);

  // AES-CBC with the IV in the key's block, there and back.
  aes.attributes->iv = newValue(Bytes(16, 0x5A));
  // 32 bytes of plaintext, exactly two 16-byte AES blocks.
  const Bytes plain = bytesOf("sixteen bytes!!!thirty-two bytes");
  Bytes cipher(64);
  CK_ULONG n = cipher.size();
  ASSERT_EQ(ZQXP11_EncryptInit(t.get(), 0x241, &aes), 0);
  ASSERT_EQ(ZQXP11_EncryptUpdate(t.get(), plain.data(), plain.size(), cipher.data(), &n), 0);
  // Final writes into the space left after the update's n bytes. The two lengths must add up to
  // 32, so nothing is appended to block-aligned input.
  CK_ULONG tail = cipher.size() - n;
  ASSERT_EQ(ZQXP11_EncryptFinal(t.get(), cipher.data() + n, &tail), 0);
  cipher.resize(n + tail);
  ASSERT_EQ(cipher.size(), 32u);
  Bytes back(64);
  CK_ULONG m = back.size();
  ASSERT_EQ(ZQXP11_DecryptInit(t.get(), 0x241, &aes), 0);
  ASSERT_EQ(ZQXP11_DecryptUpdate(t.get(), cipher.data(), cipher.size(), back.data(), &m), 0);
  CK_ULONG rest = back.size() - m;
  ASSERT_EQ(ZQXP11_DecryptFinal(t.get(), back.data() + m, &rest), 0);
  back.resize(m + rest);
  EXPECT_EQ(back, plain);
  // Releasing the record does not start a new cipher operation, and the Final above has already
  // ended the last one.
  ZQXP11_FreeObject(&aes);

  // A failed update (no operation running any more) logs the plaintext's
  // length, never its bytes.
  n = cipher.size();
  // An update with no operation initialised must fail, and the failure writes an entry to the
  // component log.
  EXPECT_NE(ZQXP11_EncryptUpdate(t.get(), plain.data(), plain.size(), cipher.data(), &n), 0);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string plainHex;
  // Upper-case hex of the plaintext. Its first 16 digits cover the first 8 bytes, which must not
  // appear anywhere in the log.
  for (unsigned char c : plain) plainHex += {kDigits[c >> 4], kDigits[c & 0x0F]};
  const std::string log = componentLogText();
  EXPECT_NE(log.find("Data length 32"), std::string::npos);
  EXPECT_EQ(log.find(plainHex.substr(0, 16)), std::string::npos);
}

// Kept last: it adds 130 certificates to this test's token.
TEST_F(TokenObjects, ListingStopsAt128Objects) {
  TokenSession t(kUserPin);
  ASSERT_TRUE(t.ok());
  const Bytes der = readBytes(fixtureFile("cert1.der"));
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  unsigned char subject[] = {0x30, 0x00};
  // 130 more certificates on top of the four fixture ones make 134, more than the cap.
  for (int i = 0; i < 130; ++i) {
    std::string label = "bulk" + std::to_string(i);
    ASSERT_EQ(create(t, {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_PRIVATE, &no, sizeof no},
                         {CKA_LABEL, label.data(), label.size()},
                         {CKA_SUBJECT, subject, sizeof subject},
                         {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}}),
              CKR_OK);
  }
  ZQXP11Object filter = record("", 17, CK_FALSE);
  ZQXP11Object* list = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(ZQXP11_GetObjectList(t.get(), &filter, &list, &count), 0);
  // The list stops at 128, and every entry it holds is a fully read certificate.
  EXPECT_EQ(count, 128u);
  for (std::uint32_t i = 0; i < count; ++i) {
    ASSERT_NE(list[i].attributes, nullptr);
    EXPECT_EQ(list[i].kind, 17u);
  }
  ZQXP11_ReleaseObjectList(list, count);
}
