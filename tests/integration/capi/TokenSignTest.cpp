// The whole signing flow over the token provider: the SoftHSM2 fixture
// token's certificate is found in "My", its key signs once the PIN is
// handed over, and openssl verifies the PKCS #7.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/ZQDialogs.h"
#include "tests/integration/capi/FixtureToken.h"
#include "tests/integration/capi/ToolRun.h"
#include "token/ZQXCAPI.h"

namespace {

using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;

int personTypesThePin(int, char** pin) {
  *pin = strdup("123456");
  return 0;
}

TEST(TokenSign, FixtureTokenKeySignsAPkcs7) {
  brix::test::useFixtureToken();
  brix::token::zqxCAPIResetPinLatch();

  const std::string content = "signed on the token";
  writeBytes(runFile("content"), content);
  // A wrong PIN: the hand-over fails, and nobody can be asked without a
  // display.
  char* text = nullptr;
  EXPECT_EQ(ZQXCAPI_Sign(reinterpret_cast<const unsigned char*>(content.data()), static_cast<int>(content.size()),
                         "CN=cert1", nullptr, nullptr, "000000", 0, 4, 0, &text),
            5001);
  // After it the page's PIN is not tried: the person types the right one.
  ASSERT_EQ(UI_SetPasswdDlgProc(&personTypesThePin), 0);
  ASSERT_EQ(ZQXCAPI_Sign(reinterpret_cast<const unsigned char*>(content.data()), static_cast<int>(content.size()),
                         "CN=cert1", nullptr, nullptr, "999999", 0, 4, 0, &text),
            0);
  writeBytes(runFile("p7.b64"), text);
  ZQXCAPI_Free(text);
  ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("p7.b64"), "-out", runFile("p7.der")}).status, 0);
  const auto v = runTool({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", runFile("p7.der"),
                          "-noverify", "-out", runFile("out")});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(readBytes(runFile("out")), content);
}

}  // namespace
