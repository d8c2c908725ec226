// XML signatures whose key is a token key (SoftHSM2 through the token
// layer): the sign callback's PureSign runs on the token, and xmlsec1
// verifies the result against the token's certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "tests/integration/gpki/GpkiCalls.h"
#include "tests/integration/p11/TokenRun.h"
#include "tests/integration/p11/TokenSession.h"
#include "tests/testkit/RunCapture.h"
#include "token/ZQP11Crypt.h"

namespace brix::gpki {
namespace {

using testkit::runCapture;

// The token's key `label` and the fixture certificate of the same name,
// in a session opened with the page's PIN for one signature.
class TokenXmlKeys final : public XmlSigningKeys {
 public:
  explicit TokenXmlKeys(std::string label) : label_(std::move(label)) {}
  // Opens a token session with the page's PIN. If the session fails, its status is returned and
  // the certificate is left untouched. Otherwise it keeps `flags` for later signing and decodes
  // the fixture PEM named after the label into the certificate handle. `sign` dereferences
  // `session_`, so `open` must succeed first.
  int open(bool, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate) override {
    session_ = std::make_unique<tokenrun::TokenSession>(pin);
    if (!session_->ok()) return session_->status();
    flags_ = flags;
    const tokenrun::Bytes pem = tokenrun::readBytes(tokenrun::fixtureFile(label_ + ".pem"));
    return ZQXCrypt_DecodeObject(certificate, ZQX_TYPE_CERT, pem.data(), static_cast<int>(pem.size()), 0x2000,
                                 nullptr);
  }
  // Each call reads the private key again by label and converts it to a key handle with the flags
  // kept by `open`. The chain stops at the first non-zero status. The key handle and the object
  // are freed whatever happened, and `key` is still null when an earlier step failed.
  int sign(int signatureId, const SecretBuffer& data, SecretBuffer& signature) override {
    ZQXP11Object o{};
    ZQXCryptHandle* key = nullptr;
    int rc = ZQXP11Crypt_ReadObject(session_->get(), label_.c_str(), ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &o);
    if (rc == 0) rc = ZQXP11Crypt_P11ToKeyHandle(session_->get(), &o, flags_, &key);
    if (rc == 0) rc = signXmlWithKey(key, signatureId, data, signature);
    ZQXCrypt_FreeHandle(key);
    ZQXP11_FreeObject(&o);
    return rc;
  }
  // Dropping the session ends token access, so any later `sign` needs a new `open`.
  void close(bool) override { session_.reset(); }

 private:
  std::string label_;
  std::unique_ptr<tokenrun::TokenSession> session_;
  std::uint32_t flags_ = 0;
};

class XmlToken : public ::testing::Test {
 protected:
  // A missing fixture token fails the suite's setup, not each test separately.
  static void SetUpTestSuite() { ASSERT_TRUE(tokenrun::prepare()) << "no SoftHSM fixture token"; }

  // Signs the template with the token key `label`; the result text, or ""
  // with the status in *status.
  static std::string sign(const std::string& label, const std::string& method, LONG* status) {
    ole::ServerModule module;
    // `AddRef` gives the object a reference that `Release` drops only after the status has been
    // read from it.
    auto* o = new GpkiObject(module, std::make_unique<TokenXmlKeys>(label));
    o->AddRef();
    EXPECT_TRUE(openGate(o));
    // An enveloped signature template with an empty DigestValue and SignatureValue. Its `Id` is
    // "t1", the same value passed as the signature id below, and `method` is spliced into
    // SignatureMethod.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order><Amount>3</Amount>"
        "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"t1\"><ds:SignedInfo>"
        "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<ds:SignatureMethod Algorithm=\"" + method + "\"/><ds:Reference URI=\"\"><ds:Transforms>"
        "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
        "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
        "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature></Order>\n";
    Out out;
    // `kUserPin` is the PIN that reaches `TokenXmlKeys::open`.
    o->GPKI_XMLSignTemplate(Arg(tokenrun::kUserPin), Arg(doc), Arg("t1"), 0, out.put());
    *status = lastErrorOf(o);
    o->Release();
    return out.text();
  }
};

TEST_F(XmlToken, TokenKeySignsAndXmlsecVerifies) {
  LONG status = -1;
  const std::string signedXml = sign("cert1", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", &status);
  ASSERT_EQ(status, 0);
  // The signed text is written to the run folder, and xmlsec1 must verify it with cert1.pem as the
  // trusted certificate. If verification fails, the signed text is printed.
  const std::string path = tokenrun::runFile("token-signed.xml");
  std::ofstream(path, std::ios::binary) << signedXml;
  EXPECT_EQ(runCapture({"xmlsec1", "--verify", "--trusted-pem", tokenrun::fixtureFile("cert1.pem"), path},
                       tokenrun::runFile("xmlsec.err"))
                .status,
            0)
      << signedXml;
}

// An EC key asked for RSA-SHA256 must give empty text and the status 7718.
TEST_F(XmlToken, EcTokenKeyCannotGiveAnRsaSignature) {
  LONG status = -1;
  EXPECT_EQ(sign("ec256", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", &status), "");
  EXPECT_EQ(status, 7718);
}

}  // namespace
}  // namespace brix::gpki
