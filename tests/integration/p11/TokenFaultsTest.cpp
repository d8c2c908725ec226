// Error paths against a real token: our pass-through shim sits between the
// token layer and SoftHSM2 and answers chosen calls with chosen values.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "TokenRun.h"
#include "TokenSession.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "platform/core/Folders.h"
#include "token/ZQP11Crypt.h"

using namespace tokenrun;
namespace fs = std::filesystem;

namespace {

std::string shimPath() {
  // canonical() turns the path into one absolute path, so the handle opened here and the token
  // layer's load resolve the same file; it throws if the shim is absent.
  return fs::canonical(std::string(std::getenv("BRIX_TEST_TOOLS")) + "/p11_shim/libp11_shim.so").string();
}

// The shim's controls, through our own handle on the module (the same
// instance the token layer loads).
struct Shim {
  // Opened once, when the Shim is built; a null handle is reported in SetUp with dlerror().
  void* handle = ::dlopen(shimPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  template <typename Fn>
  Fn fn(const char* name) {
    // Looks up a control exported by the shim and casts it to Fn; Fn must match that export's real
    // signature.
    return reinterpret_cast<Fn>(::dlsym(handle, name));
  }
  // Answers the next `times` calls of `call` with rv. A later test passes -1 after a one-off
  // failure so that every further try is refused.
  void fail(const char* call, unsigned long rv, int times) {
    fn<void (*)(const char*, unsigned long, int)>("p11shim_fail")(call, rv, times);
  }
  // Lets `skip` calls of `call` through, then answers the later ones with rv.
  void failAfter(const char* call, unsigned long rv, int skip) {
    fn<void (*)(const char*, unsigned long, int)>("p11shim_fail_after")(call, rv, skip);
  }
  void noSlots(int on) { fn<void (*)(int)>("p11shim_no_slots")(on); }
  void ecdsaDer(int on) { fn<void (*)(int)>("p11shim_ecdsa_der")(on); }
  void deviceError(unsigned long w) { fn<void (*)(unsigned long)>("p11shim_device_error")(w); }
  int calls(const char* call) { return fn<int (*)(const char*)>("p11shim_calls")(call); }
  // Reports the mechanism and public-data length of the i-th recorded C_DeriveKey; it returns
  // false once i is past the last one.
  bool derive(int i, unsigned long* mechanism, unsigned long* length) {
    return fn<int (*)(int, unsigned long*, unsigned long*)>("p11shim_derive")(i, mechanism, length) == 1;
  }
  void reset() { fn<void (*)()>("p11shim_reset")(); }
};

Shim& shim() {
  // A function-local static, so the shim is opened once per process and every test reuses the same
  // handle and state.
  static Shim s;
  return s;
}

class TokenFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZQXCrypt_Init();
    ASSERT_TRUE(prepare()) << "no SoftHSM fixture token";
    // Writes ModuleFolders in the ini to the shim's directory; without it the token layer would
    // refuse to load shimPath(), as it refuses paths outside the module folder in SoftHsmTest.
    std::ofstream(brix::folders::windowsDir() + "/BrixZQGPKICryptATLLMQ.ini")
        << "[PKCS11]\nModuleFolders=" << fs::path(shimPath()).parent_path().string() << "\n";
  }
  static void TearDownTestSuite() { ZQXCrypt_Cleanup(); }
  void SetUp() override {
    ASSERT_NE(shim().handle, nullptr) << ::dlerror();
    // Clears the failures and call counts left by the previous test, so counts such as
    // calls("C_FindObjectsInit") start at zero.
    shim().reset();
  }
};

using Handle = CryptHandle;

// A separate void helper, because gtest's ASSERT_ macros return from the enclosing function; a
// failure here ends only the helper, not the test.
void keyHandle(TokenSession& t, const char* label, Handle* out) {
  ASSERT_EQ(privateKeyHandle(t, label, out), 0) << label;
}

}  // namespace

TEST_F(TokenFaults, ModuleAndLoginFailuresMapToTheirCodes) {
  // With no slots reported, building the session fails with 9056.
  shim().noSlots(1);
  {
    TokenSession t(nullptr, shimPath());
    EXPECT_EQ(t.status(), 9056);
  }
  shim().noSlots(0);
  // Fails only one C_Login, so the logins later in this test work normally.
  shim().fail("C_Login", 0xA4, 1);
  {
    TokenSession t(kUserPin, shimPath());
    EXPECT_EQ(t.status(), 9043);  // PIN locked
  }
  // The shim's device error word is expected to come back unchanged in the session's
  // ulDeviceError. loggedIn is seeded with 1 to show it is written as 0.
  shim().deviceError(0x6A82);
  TokenSession t(nullptr, shimPath());
  ASSERT_TRUE(t.ok());
  std::uint8_t loggedIn = 1;
  EXPECT_EQ(ZQXP11_GetSessionInfo(t.get(), &loggedIn), 0);
  EXPECT_EQ(t.get()->info.ulDeviceError, 0x6A82u);
  EXPECT_EQ(loggedIn, 0);
}

// The token's refusal comes back as its own mapped status, for RSA and
// ECDSA alike, and the key works again once the token does.
TEST_F(TokenFaults, FailedTokenSignaturesReportTheTokenStatus) {
  TokenSession t(kUserPin, shimPath());
  ASSERT_TRUE(t.ok()) << t.status();
  Handle rsa, ec;
  keyHandle(t, "cert1", &rsa);
  keyHandle(t, "ec256", &ec);
  const Bytes digest = sha("SHA256", bytesOf("refused"));
  struct Case {
    unsigned long rv;
    int status;
  } cases[] = {{CKR_USER_NOT_LOGGED_IN, 9063}, {CKR_DEVICE_ERROR, 9016}, {CKR_MECHANISM_INVALID, 9034},
               {0x80000123, static_cast<int>(0x80000123u)}};
  // Each refusal is tried on the RSA key and on the EC key. The immediate retry must succeed, so
  // one refused C_Sign leaves the key usable. The vendor-range value 0x80000123 has no mapping and
  // comes back unchanged as the status.
  for (const Case& c : cases) {
    for (ZQXCryptHandle* key : {rsa.h, ec.h}) {
      shim().fail("C_Sign", c.rv, 1);
      ZQXCryptBlob out{0, nullptr};
      EXPECT_EQ(ZQXCrypt_PureSign(key, digest.data(), 32, 4, &out), c.status) << std::hex << c.rv;
      EXPECT_EQ(out.bytes, nullptr);
      ASSERT_EQ(ZQXCrypt_PureSign(key, digest.data(), 32, 4, &out), 0);
      ZQXCrypt_FreeBlob(&out);
    }
  }
  // A PSS request the token refuses is a failure with its status, never a
  // signature of another kind.
  shim().fail("C_SignInit", CKR_MECHANISM_INVALID, 1);
  ZQXCryptBlob out{0, nullptr};
  // A refused C_SignInit gives 9034, the same status as a refused C_Sign with
  // CKR_MECHANISM_INVALID.
  EXPECT_EQ(ZQXCrypt_PrivateEncrypt(rsa.h, digest.data(), 32, 0x84, &out), 9034);
  EXPECT_EQ(out.bytes, nullptr);
}

TEST_F(TokenFaults, DerEcdsaAnswersAreDecodedAsDer) {
  TokenSession t(kUserPin, shimPath());
  ASSERT_TRUE(t.ok());
  shim().ecdsaDer(1);
  const Bytes data = bytesOf("der from the token");
  writeBytes(runFile("der-data"), data);
  for (const char* label : {"ec256", "ec521"}) {
    Handle key;
    keyHandle(t, label, &key);
    ZQXCryptBlob sig{0, nullptr};
    // The raw data is passed in, and openssl dgst -sha256 checks the signature over it, so
    // verification succeeds only if the signature covers its SHA-256 hash.
    ASSERT_EQ(ZQXCrypt_PureSign(key.h, data.data(), static_cast<int>(data.size()), 4 | 0x10000, &sig), 0) << label;
    writeBytes(runFile(std::string(label) + "-der.sig"), Bytes(sig.bytes, sig.bytes + sig.length));
    ZQXCrypt_FreeBlob(&sig);
    EXPECT_EQ(openssl({"dgst", "-sha256", "-verify", fixtureFile(std::string(label) + ".pub.pem"), "-signature",
                       runFile(std::string(label) + "-der.sig"), runFile("der-data")}),
              0)
        << label;
  }
}

TEST_F(TokenFaults, EcdhFallsBackThroughItsMechanismAndPointForms) {
  TokenSession t(kUserPin, shimPath());
  ASSERT_TRUE(t.ok());
  ZQXP11Object key{};
  ASSERT_EQ(ZQXP11Crypt_ReadObject(t.get(), "ec521", 19, CK_TRUE, &key), 0);
  // openssl derives the expected secret from a fresh P-521 peer key and the token key's public
  // half; the token derivation with the peer's point must give the same bytes.
  ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", runFile("peer.key")}),
            0);
  ASSERT_EQ(openssl({"pkeyutl", "-derive", "-inkey", runFile("peer.key"), "-peerkey", fixtureFile("ec521.pub.pem"),
                     "-out", runFile("expected")}),
            0);
  BIO* bio = BIO_new_file(runFile("peer.key").c_str(), "r");
  EVP_PKEY* peer = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(peer, nullptr);
  // 133 bytes is an uncompressed P-521 point: one marker byte plus two 66-byte coordinates. The
  // 66-byte secret below matches one coordinate.
  Bytes point(133);
  std::size_t pointLength = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, "encoded-pub-key", point.data(), point.size(), &pointLength), 1);
  EVP_PKEY_free(peer);
  ASSERT_EQ(pointLength, 133u);

  // Mechanism refused once: the vendor code with the same (DER, long-form)
  // point; then the derived value is sensitive, so it is derived once more
  // as extractable.
  shim().fail("C_DeriveKey", CKR_MECHANISM_INVALID, 1);
  Bytes secret(66);
  CK_ULONG length = secret.size();
  ASSERT_EQ(ZQXP11_ECDHComputeKey(t.get(), &key, point.data(), 133, nullptr, 0, 0, secret.data(), &length), 0);
  EXPECT_EQ(secret, readBytes(runFile("expected")));
  unsigned long mechanism = 0, publicLength = 0;
  // 136 = 133 + 3: the point is wrapped in a DER OCTET STRING with a long-form length, which takes
  // three bytes: tag, 0x81, then 0x85 (133). The third call is the extractable re-derivation.
  const unsigned long expected[][2] = {{0x1050, 136}, {0x1043, 136}, {0x1043, 136}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shim().derive(i, &mechanism, &publicLength)) << i;
    EXPECT_EQ(mechanism, expected[i][0]) << i;
    EXPECT_EQ(publicLength, expected[i][1]) << i;
  }
  // No fourth derivation was attempted.
  EXPECT_FALSE(shim().derive(3, &mechanism, &publicLength));

  // Every try refused: the bare point, then the point without its marker.
  shim().reset();
  shim().fail("C_DeriveKey", CKR_MECHANISM_INVALID, 1);
  shim().fail("C_DeriveKey", CKR_DEVICE_ERROR, -1);
  length = secret.size();
  EXPECT_EQ(ZQXP11_ECDHComputeKey(t.get(), &key, point.data(), 133, nullptr, 0, 0, secret.data(), &length), 9016);
  // After the two 136-byte tries, the layer sends the bare 133-byte point, then 132 bytes without
  // the leading marker. The last CKR_DEVICE_ERROR maps to 9016, as in the signing cases.
  const unsigned long refused[][2] = {{0x1050, 136}, {0x1043, 136}, {0x1043, 133}, {0x1043, 132}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(shim().derive(i, &mechanism, &publicLength)) << i;
    EXPECT_EQ(mechanism, refused[i][0]) << i;
    EXPECT_EQ(publicLength, refused[i][1]) << i;
  }
  ZQXP11_FreeObject(&key);
}

TEST_F(TokenFaults, PrivateObjectsNeedALoginBeforeAnyModuleCall) {
  TokenSession t(nullptr, shimPath());
  ASSERT_TRUE(t.ok());
  ZQXP11Object key{};
  EXPECT_EQ(ZQXP11Crypt_ReadObject(t.get(), "cert1", ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &key), 9063);
  ZQXP11Object filter{};
  filter.kind = ZQXP11_KIND_PRIVATE_KEY;
  ZQXP11Object* list = nullptr;
  std::uint32_t count = 0;
  EXPECT_EQ(ZQXP11_GetObjectList(t.get(), &filter, &list, &count), 9063);
  // The handle is set by hand, with no lookup. Every call below must fail with 9063, and the zero
  // counts after reset show that no search or attribute read reached the module.
  key.handle = 5;  // a handle kept from an earlier login
  CK_ULONG outLength = 256;
  Bytes out(256);
  const unsigned char digest[32] = {};
  EXPECT_EQ(ZQXP11_Encrypt(t.get(), &key, digest, 32, out.data(), &outLength), 9063);
  EXPECT_EQ(shim().calls("C_FindObjectsInit"), 0);
  EXPECT_EQ(shim().calls("C_GetAttributeValue"), 0);
}

// After the common read (two calls), the kind's own read fails: a
// certificate stays listed without attributes, a data object is left out.
TEST_F(TokenFaults, UnreadableObjectsInAListing) {
  TokenSession t(nullptr, shimPath());
  ASSERT_TRUE(t.ok());
  struct Case {
    const char* label;
    std::uint32_t kind;
    std::uint32_t count;
  } cases[] = {{"enc1", ZQXP11_KIND_CERT, 1}, {"data1", ZQXP11_KIND_DATA, 0}};
  for (const Case& c : cases) {
    shim().reset();
    // The first two C_GetAttributeValue calls, which are the common read's length query and read,
    // pass; every later read fails with CKR_DEVICE_ERROR.
    shim().failAfter("C_GetAttributeValue", CKR_DEVICE_ERROR, 2);
    ZQXP11Object filter{};
    std::strcpy(filter.label, c.label);
    filter.kind = c.kind;
    ZQXP11Object* list = nullptr;
    std::uint32_t count = 0;
    // The listing itself still succeeds in both cases; only the count and the attributes differ.
    ASSERT_EQ(ZQXP11_GetObjectList(t.get(), &filter, &list, &count), 0) << c.label;
    ASSERT_EQ(count, c.count) << c.label;
    if (count == 1) {
      EXPECT_EQ(list[0].kind, c.kind);
      EXPECT_STREQ(list[0].label, c.label);
      EXPECT_EQ(list[0].attributes, nullptr);
    }
    ZQXP11_ReleaseObjectList(list, count);
  }
}
