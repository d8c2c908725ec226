// The token mutexes of the token methods against another process of the
// user holding them: a held "ZQGPKI" makes listing and signing answer 5001
// once their wait is over, the token untouched (a PIN the method asks for
// first is asked before its token step: no lock is held over a dialog) and
// the gate left as it was;
// "PXGPKI" holds back only the sign session's login; a lock folder that fails
// its check refuses at once; an XML document too costly to parse is refused
// before the mutex is waited for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/ui/HeadlessHost.h"
#include "tests/integration/gpki/GpkiTokenRun.h"
#include "tests/integration/runtime/ChildProcess.h"

namespace gpkirun {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 300;

class Mutexes : public GpkiToken {
 protected:
  void SetUp() override {
    GpkiToken::SetUp();
    ::setenv("BRIX_GPKI_MUTEX_WAIT_MS", std::to_string(kWaitMs).c_str(), 1);
    openGate();
  }
  void TearDown() override {
    ::unsetenv("BRIX_GPKI_MUTEX_WAIT_MS");
    GpkiToken::TearDown();
  }

  // Another process of the user holding the mutex `name`.
  static itest::Child holder(const char* name) {
    itest::Child c = itest::Child::start({itest::probePath(), "named-lock", name});
    EXPECT_EQ(c.readLine(), "owned");
    return c;
  }
  // GPKI_SignData of `data` with the PIN typed on the scripted pad; the
  // status, and whether the signature verifies.
  LONG signWithPad(const std::string& data, bool* verified) {
    script("28000 pad=123456 click=1");
    Bstr signature;
    object_->GPKI_SignData(nullptr, arg(data).get(), arg("UTF8").get(), 0, 4, signature.out());
    const LONG status = lastError();
    *verified = !signature.isNull() && verifies(text(signature), data);
    return status;
  }
  bool verifies(const std::string& signature, const std::string& expected) {
    writeFile(runDir() + "/sig.der", unbase64(signature));
    const int rc = run({"openssl", "cms", "-verify", "-inform", "DER", "-in", runDir() + "/sig.der", "-CAfile",
                        fixtureDir() + "/cert1.pem", "-purpose", "any", "-binary", "-out", runDir() + "/out.bin"});
    return rc == 0 && readFile(runDir() + "/out.bin") == expected;
  }
};

TEST_F(Mutexes, HeldZqgpkiRefusesAfterItsWaitAndLeavesTokenAndGateAlone) {
  itest::Child other = holder("ZQGPKI");

  const auto start = Clock::now();
  script("28000 pad=123456 click=1");
  Bstr signature;
  object_->GPKI_SignData(nullptr, arg("held").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kWaitMs));
  EXPECT_EQ(5001, lastError());
  EXPECT_TRUE(signature.isNull());
  EXPECT_EQ(0u, pendingScripts()) << "GPKI_SignData asks for its PIN before any token step";

  Bstr pure;
  object_->GPKI_PureSign(arg(kPin).get(), arg("held").get(), arg("UTF8").get(), 0, 4, pure.out());
  EXPECT_EQ(5001, lastError());
  {
    brix::ole::VARIANT v;
    brix::ole::VariantInit(&v);
    object_->GPKI_EnumCerts(0, &v);
    EXPECT_EQ(5001, lastError());
    brix::ole::VariantClear(&v);
  }
  // Methods without a mutex go on working meanwhile.
  LONG ret = -1;
  object_->GPKI_VerifyPIN(arg(kPin).get(), 0, &ret);
  EXPECT_EQ(0, ret);

  // Once the other process lets go, the same object signs: its gate is
  // still open and nothing of the refused calls stayed behind.
  EXPECT_EQ(0, other.wait());
  bool verified = false;
  EXPECT_EQ(0, signWithPad("after", &verified));
  EXPECT_TRUE(verified);
}

TEST_F(Mutexes, AnXmlDocumentTooCostlyToParseIsRefusedWithoutWaitingForZqgpki) {
  // The other process holds the mutex until after the call: a call that
  // waited for it would answer 5001 once its wait is over, so 5080 shows
  // that the document was refused before the mutex was waited for.
  itest::Child other = holder("ZQGPKI");
  std::string xml = "<?xml version=\"1.0\"?><Order";
  for (int i = 0; i < 100000; ++i) xml += " a" + std::to_string(i) + "='1'";
  xml += "/>";
  Bstr out;
  object_->GPKI_XMLCalcTemplateDigest(arg(xml).get(), arg("sig1").get(), out.out());
  EXPECT_EQ(5080, lastError());
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(0, other.wait());
}

TEST_F(Mutexes, HeldPxgpkiHoldsBackOnlyTheSessionLogin) {
  itest::Child other = holder("PXGPKI");
  bool verified = false;
  EXPECT_EQ(0, signWithPad("not blocked", &verified));
  EXPECT_TRUE(verified);

  LONG rtn = -1;
  object_->GPKI_SignInit(arg(kPin).get(), 0x1000, &rtn);  // certificate chosen, not logged in
  ASSERT_EQ(0, rtn);
  object_->GPKI_SignInitLogin(arg(kPin).get(), 0, &rtn);
  EXPECT_EQ(5001, rtn);
  EXPECT_EQ(0, other.wait());
  object_->GPKI_SignInitLogin(arg(kPin).get(), 0, &rtn);
  EXPECT_EQ(0, rtn);
  object_->GPKI_SignFinal(0, &rtn);
  EXPECT_EQ(0, rtn);
}

TEST_F(Mutexes, ALockFolderFailingItsCheckRefusesAtOnce) {
  // The IPC folder reached through a link: whoever owns the link's target
  // could swap the lock files, so no lock file is opened there.
  const std::string real = runDir() + "/ipc-real";
  const std::string link = runDir() + "/ipc-link";
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
  ASSERT_EQ(0, ::symlink(real.c_str(), link.c_str()));
  const std::string saved = std::getenv("BRIX_IPC_DIR");
  ::setenv("BRIX_IPC_DIR", link.c_str(), 1);
  ::setenv("BRIX_GPKI_MUTEX_WAIT_MS", "600000", 1);  // a failed open waits for nothing
  script("28000 pad=123456 click=1");
  Bstr signature;
  object_->GPKI_SignData(nullptr, arg("x").get(), arg("UTF8").get(), 0, 4, signature.out());
  const LONG status = lastError();
  ::setenv("BRIX_IPC_DIR", saved.c_str(), 1);
  EXPECT_EQ(5001, status);
  EXPECT_EQ(0u, pendingScripts()) << "the PIN asked before the token step";
}

}  // namespace
}  // namespace gpkirun
