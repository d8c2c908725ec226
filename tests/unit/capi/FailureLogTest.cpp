// The library's failure lines and the stand-in's notes reach the component
// log in their documented forms.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/capi/Csp.h"
#include "platform/core/Folders.h"
#include "support/ComponentLogger.h"
#include "support/ZQLog.h"
#include "token/ZQXCAPI.h"

namespace {

std::string componentLog() {
  std::ifstream in(brix::support::processLogger().dayFile(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CapiFailureLog, LinesNameTheCallAndItsError) {
  const std::string windows = brix::folders::windowsDir();
  std::ofstream(windows + "/ZQLog.ini") << "[Capi]\nLog File=" << windows << "/capi.log\nLog Level=5\n";
  ASSERT_EQ(ZQLogInit("Capi", "ZQLog.ini"), 0);

  brix::token::setCngLibraryName("libzqncrypt-not-installed.so");
  ZQCNG_FunctionTable* table = nullptr;
  EXPECT_EQ(ZQCNG_Init(&table), 5004);
  brix::token::setCngLibraryName(nullptr);
  // A container that is not there and may not be made.
  EXPECT_EQ(zqxCAPIAcquireContext(u"not-there", 0, nullptr), 0u);
  // A machine key set asked to be open to everyone.
  brix::capi::HCRYPTPROV prov = 0;
  ASSERT_TRUE(brix::capi::CryptAcquireContextA(&prov, "everyone", nullptr, brix::capi::PROV_RSA_AES,
                                               brix::capi::CRYPT_NEWKEYSET | brix::capi::CRYPT_MACHINE_KEYSET));
  ASSERT_NE(zqxCAPIAcquireContext(nullptr, 1, nullptr), 0u);  // installs the stand-in's note sink
  const unsigned char nullDacl[20] = {1, 0, 4, 0};
  EXPECT_TRUE(brix::capi::CryptSetProvParam(prov, brix::capi::PP_KEYSET_SEC_DESCR, nullDacl, 4));
  brix::capi::CryptReleaseContext(prov, 0);

  const std::string log = componentLog();
  EXPECT_NE(log.find("ZQCNG_LoadLibraryProcess LoadLibrary 'CNG_LIB' 7E"), std::string::npos) << log;
  // "<file>:<line>:" then, on the next line, "<function>:<call>:<error>".
  EXPECT_NE(log.find("ZQCAPILib.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("\nzqxCAPIAcquireContext:CryptAcquireContext:80090016"), std::string::npos) << log;
  EXPECT_NE(log.find("PP_KEYSET_SEC_DESCR ignored: containers stay owner-only"), std::string::npos) << log;
}

}  // namespace
