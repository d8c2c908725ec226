// CAPISign through the token provider: the SoftHSM2 fixture token's
// certificate shows in "My", its key signs on the token once the page's PIN
// is handed over, and openssl verifies the PKCS #7.
#include <cstring>
#include <string>

#include "platform/capi/TokenCsp.h"
#include "tests/integration/capi/FixtureToken.h"
#include "support/ZQDialogs.h"
#include "tests/integration/gpki/GpkiObjectFixture.h"
#include "token/ZQP11APIs.h"
#include "token/ZQXCAPI.h"

namespace brix::gpki::test {
namespace {

using TokenCapiSign = GpkiObjectTest;

int g_asked = 0;
int personTypesThePin(int, char** pin) {
  ++g_asked;
  *pin = strdup("123456");
  return 0;
}

TEST_F(TokenCapiSign, FixtureTokenKeySignsThroughTheTokenProvider) {
  brix::test::useFixtureToken();
  brix::token::zqxCAPIResetPinLatch();

  const std::string content = "signed on the token";
  Text data(content);
  Text page{std::string("UTF8")};
  Text subject{std::string("CN=cert1")};
  Text none;
  Text out;
  // A wrong PIN: the token refuses it, nobody can be asked without a
  // display, and nothing is signed.
  Text wrong{std::string("000000")};
  object_->CAPISign(data, page, subject, none, none, wrong, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5001);
  EXPECT_TRUE(out.null());

  // After a wrong PIN the page's is not tried: the person types the PIN in
  // the PIN window.
  ASSERT_EQ(UI_SetPasswdDlgProc(&personTypesThePin), 0);
  Text pin{std::string("123456")};
  object_->CAPISign(data, page, subject, none, none, pin, 0, 5, 0, out.out());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(g_asked, 1);
  writeBytes(runFile("p7.b64"), out.utf8());
  ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("p7.b64"), "-out", runFile("p7.der")}).status, 0);
  const auto v = runTool({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", runFile("p7.der"),
                          "-noverify", "-out", runFile("verified")});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(readBytes(runFile("verified")), content);
  const auto printed = runTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", runFile("p7.der")});
  EXPECT_NE(printed.out.find("algorithm: sha384"), std::string::npos);

  // Named provider: the certificate is looked for among its containers;
  // the PIN accepted before still holds.
  Text provider{std::string(capi::kDefaultTokenProvider)};
  object_->CAPISign(data, page, subject, none, provider, pin, 0x4000, 4, 0, out.out());
  ASSERT_EQ(lastError(), 0);
  writeBytes(runFile("p7.b64"), out.utf8());
  writeBytes(runFile("content"), content);
  ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("p7.b64"), "-out", runFile("p7.der")}).status, 0);
  const auto detached = runTool({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", runFile("p7.der"),
                                 "-noverify", "-content", runFile("content"), "-out", runFile("verified")});
  EXPECT_EQ(detached.status, 0) << detached.err;
  Text nobody{std::string("CN=Nobody Here")};
  object_->CAPISign(data, page, nobody, none, provider, pin, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5010) << "a provider without that certificate";
  Text unknown{std::string("No Such Provider")};
  object_->CAPISign(data, page, subject, none, unknown, pin, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5203);
  EXPECT_TRUE(out.null());
}

// A login that another part of the process holds on the token (another
// page's sign session, say): the token answers "already logged in" to any
// PIN, so a page's CAPISign through the token provider with a wrong PIN
// finds the token busy (9066) and signs nothing. Once that login ended, the
// right PIN signs.
TEST_F(TokenCapiSign, ALoginThatIsNotTheCallsSignsNothing) {
  brix::test::useFixtureToken();
  brix::token::zqxCAPIResetPinLatch();
  ZQXP11Context loaded;
  ASSERT_EQ(0, ZQXP11_MTInit(&loaded, "/usr/lib/softhsm/libsofthsm2.so"));
  ZQXP11Session session;
  ASSERT_EQ(0, ZQXP11_SessionOpen(&loaded, &session));
  ASSERT_EQ(0, ZQXP11_Login(&session, "123456"));

  Text data(std::string("another page's text"));
  Text page{std::string("UTF8")};
  Text subject{std::string("CN=cert1")};
  Text none;
  Text wrong{std::string("000000")};
  Text out;
  object_->CAPISign(data, page, subject, none, none, wrong, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 9066);
  EXPECT_TRUE(out.null());

  ASSERT_EQ(0, ZQXP11_Logout(&session));
  Text pin{std::string("123456")};
  object_->CAPISign(data, page, subject, none, none, pin, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 0);
  EXPECT_FALSE(out.null());
  ZQXP11_SessionClose(&session);
  ZQXP11_Final(&loaded);
}

}  // namespace
}  // namespace brix::gpki::test
