// A token's login is its token's and its holder's, on a SoftHSM token beside
// vpcd readers, driven through two objects (two pages): the bank's sign
// session logs in and is left unused past its bound (the token's own test
// clock), and another page reaches the token another way first — a second
// token of the module, a copy of the module file, a link to it — then
// signs under flag 0x1000 without a PIN: it gets no signature, and the
// bank's ended session signs no more. A login made in the process that no
// call of ours holds makes the token busy, with or without the PIN.
//
// And the token's turn, through a module whose certificate searches and
// signatures take a card's 100 ms: a bank's GPKI_SignData beside 15 sites
// that loop GPKI_EnumCertsToString waits at most one call of each other
// site (kept: none but the one at work), counted by the sites' own calls.
// A left login whose logout the token refused stays the holder's (busy for
// everyone) until a logout is done.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpki_component/TokenStep.h"
#include "platform/core/CallingPage.h"
#include "platform/core/Folders.h"
#include "platform/core/GateAnswerLimit.h"
#include "tests/integration/gpki/GpkiTokenRun.h"
#include "token/ZQP11APIs.h"

namespace gpkirun {
namespace {

namespace fs = std::filesystem;

constexpr char kSecondPin[] = "654321";

std::string clockFile() { return runDir() + "/token-clock"; }
void setClock(long long ms) { std::ofstream(clockFile(), std::ios::trunc) << ms << "\n"; }

std::string moduleFile() { return brix::folders::moduleDir() + "/HiCOSPKCS11.so"; }
// The tests' pass-through module in front of the token, under the module's
// name (its controls are reached through the same file), and back.
void usePassThroughModule() {
  const std::string shim = fs::canonical(std::string(std::getenv("BRIX_TEST_TOOLS")) + "/p11_shim/libp11_shim.so");
  fs::copy_file(shim, moduleFile(), fs::copy_options::overwrite_existing);
  fs::permissions(moduleFile(), fs::perms(0755));
}
void useTokenModule() {
  fs::copy_file("/usr/lib/softhsm/libsofthsm2.so", moduleFile(), fs::copy_options::overwrite_existing);
}

class TokenLogins : public GpkiToken {
 protected:
  static void SetUpTestSuite() {
    // The token's clock is read from the file this names, from the first
    // step on.
    ::setenv("BRIX_TEST_TOKEN_CLOCK", clockFile().c_str(), 1);
    GpkiToken::SetUpTestSuite();
  }
  void SetUp() override {
    GpkiToken::SetUp();
    setClock(0);
    openGate();
    page_ = newObject();
  }
  void TearDown() override {
    page_->Release();
    for (const std::string& f : extraFiles_) fs::remove(f);
    GpkiToken::TearDown();
    useTokenModule();
  }
  brix::gpki::GpkiObject* newObject() {
    auto* o = new brix::gpki::GpkiObject(module_);
    o->AddRef();
    std::swap(o, object_);
    openGate();
    std::swap(o, object_);
    return o;
  }
  std::string module() { return moduleFile(); }
  static LONG statusOf(brix::gpki::GpkiObject* o) {
    LONG v = -1;
    o->get_lastError(&v);
    return v;
  }
  // GPKI_SignData of `o` with flag 0x1000 (base64 data, no login), so
  // without the PIN (the one given is not used): the status, and whether a
  // signature came back.
  static LONG signWithoutPin(brix::gpki::GpkiObject* o, bool* signedIt) {
    Bstr signature;
    o->GPKI_SignData(arg("x").get(), arg(base64("the page's text")).get(), arg("UTF8").get(), 0x1000, 4,
                     signature.out());
    *signedIt = !signature.isNull();
    return statusOf(o);
  }

  brix::gpki::GpkiObject* page_ = nullptr;
  std::vector<std::string> extraFiles_;
};

// How the other page reaches the bank's token first, and how it comes back.
enum class Way { SecondToken, ModuleCopy, ModuleLink };

TEST_F(TokenLogins, ALeftSignSessionsLoginSignsNothingForAnotherPage) {
  // A second token on the module, which shows it in the slot after the
  // fixture's.
  ASSERT_EQ(0, run({"softhsm2-util", "--init-token", "--free", "--label", "second", "--so-pin", "12345678",
                    "--pin", kSecondPin}));
  const std::string copy = brix::folders::moduleDir() + "/PageCopy.so";
  const std::string link = brix::folders::moduleDir() + "/PageLink.so";
  fs::copy_file(module(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms(0755));
  fs::remove(link);
  fs::create_symlink(module(), link);
  extraFiles_ = {copy, link};
  // The module orders its tokens as it likes: the bank's is the one with
  // the certificates.
  LONG rtn = -1;
  int bankSlot = -1;
  for (int slot = 0; slot < 2 && bankSlot < 0; ++slot) {
    object_->GPKI_SetReaderSlot(0, slot, &rtn);
    Bstr certs;
    object_->GPKI_EnumCertsToString(0, certs.out());
    if (lastError() == 0 && !text(certs).empty()) bankSlot = slot;
  }
  ASSERT_GE(bankSlot, 0);
  object_->GPKI_SetReaderSlot(0, bankSlot, &rtn);

  struct Case {
    const char* what;
    Way way;
  };
  const Case cases[] = {
      {"the module's second token", Way::SecondToken},
      {"a copy of the module file", Way::ModuleCopy},
      {"a link to the module file", Way::ModuleLink},
  };
  long long now = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object_->GPKI_SignInit(arg(kPin).get(), 0, &rtn);
    ASSERT_EQ(0, rtn);
    now += 60 * 1000;
    setClock(now);

    // Any token step of the other page, the other way. Its PIN is left to
    // the person (no display here: 5001), so that no try of the bank's
    // token is spent: after a page's wrong PIN the bank's own would not be
    // tried either.
    switch (c.way) {
      case Way::SecondToken:
        page_->GPKI_SetReaderSlot(0, 1 - bankSlot, &rtn);
        break;
      case Way::ModuleCopy:
        page_->GPKI_SetPKCS11Driver(arg("PageCopy.so").get(), &rtn);
        break;
      case Way::ModuleLink:
        page_->GPKI_SetPKCS11Driver(arg("PageLink.so").get(), &rtn);
        break;
    }
    ASSERT_EQ(0, rtn);
    LONG ret = -1;
    page_->GPKI_VerifyPIN(arg("").get(), 0, &ret);
    EXPECT_NE(0, ret);
    page_->GPKI_SetReaderSlot(0, bankSlot, &rtn);
    page_->GPKI_SetPKCS11Driver(arg("").get(), &rtn);

    bool signedIt = true;
    EXPECT_EQ(9063, signWithoutPin(page_, &signedIt)) << "the left login was ended, logged out";
    EXPECT_FALSE(signedIt) << "the other page signed on the bank's login";

    Bstr signature;
    object_->GPKI_SignDataUpdate(arg("after its bound").get(), arg("UTF8").get(), 0, 4, signature.out());
    EXPECT_NE(0, lastError());
    EXPECT_TRUE(signature.isNull()) << "the bank's ended session signed";
    object_->GPKI_SignFinal(0, &rtn);
  }
  // The bank signs again with its PIN: nothing was left behind.
  Bstr signature;
  object_->GPKI_SignData(arg(kPin).get(), arg("again").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(0, lastError());
}

TEST_F(TokenLogins, ALoginThatNoCallOfOursHoldsMakesTheTokenBusy) {
  // The process logs in on the module's token beside the component, as
  // another part of it could.
  ZQXP11Context loaded;
  ASSERT_EQ(0, ZQXP11_MTInit(&loaded, module().c_str()));
  ZQXP11Session session;
  ASSERT_EQ(0, ZQXP11_SessionOpen(&loaded, &session));
  ASSERT_EQ(0, ZQXP11_Login(&session, kPin));

  bool signedIt = true;
  EXPECT_EQ(9066, signWithoutPin(object_, &signedIt));
  EXPECT_FALSE(signedIt);
  Bstr signature;
  object_->GPKI_SignData(arg(kPin).get(), arg("with the PIN").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(9066, lastError()) << "that login is not ours to end or to use";
  EXPECT_TRUE(signature.isNull());
  LONG rtn = -1;
  object_->GPKI_SignInit(arg(kPin).get(), 0x1000, &rtn);
  ASSERT_EQ(0, rtn);
  object_->GPKI_SignDataUpdate(arg("in a session").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(9066, lastError());
  EXPECT_TRUE(signature.isNull());
  object_->GPKI_SignFinal(0, &rtn);

  // Once it is logged out the token is the calls' again.
  ASSERT_EQ(0, ZQXP11_Logout(&session));
  object_->GPKI_SignData(arg(kPin).get(), arg("with the PIN").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(0, lastError());
  EXPECT_FALSE(signature.isNull());
  ZQXP11_SessionClose(&session);
  ZQXP11_Final(&loaded);
}

TEST_F(TokenLogins, ALeftLoginWhoseLogoutFailedKeepsTheTokenBusy) {
  usePassThroughModule();
  LONG rtn = -1;
  object_->GPKI_SignInit(arg(kPin).get(), 0, &rtn);
  ASSERT_EQ(0, rtn);
  void* shim = ::dlopen(fs::canonical(module()).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, shim) << "the component loaded the pass-through module";
  auto fail = reinterpret_cast<void (*)(const char*, unsigned long, int)>(::dlsym(shim, "p11shim_fail"));
  ASSERT_NE(nullptr, fail);
  fail("C_Logout", 0x30 /* CKR_DEVICE_ERROR */, 1);
  setClock(60 * 1000);

  // The token did not log out: the login stays the bank's, nobody's to use.
  bool signedIt = true;
  EXPECT_EQ(9066, signWithoutPin(page_, &signedIt));
  EXPECT_FALSE(signedIt) << "the other page signed on a login that was never ended";
  // The next step on the token ends it.
  EXPECT_EQ(9063, signWithoutPin(page_, &signedIt));
  EXPECT_FALSE(signedIt);
  Bstr signature;
  object_->GPKI_SignDataUpdate(arg("after its bound").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_TRUE(signature.isNull()) << "the bank's ended session signed";
  object_->GPKI_SignFinal(0, &rtn);
  ::dlclose(shim);
}

// ---- the token's turn ----------------------------------------------------------

constexpr int kSites = 15;

class TokenTurnRun : public GpkiToken {
 protected:
  void SetUp() override {
    // The module in front of the token answers its certificate searches and
    // signatures after a card's round trip.
    usePassThroughModule();
    ::setenv("BRIX_SHIM_STEP_MS", "100", 1);
    GpkiToken::SetUp();
    openGate();
  }
  void TearDown() override {
    ::unsetenv("BRIX_SHIM_STEP_MS");
    GpkiToken::TearDown();
    useTokenModule();
  }

  // The bank's GPKI_SignData from `bank` while 15 other sites loop
  // GPKI_EnumCertsToString: how many of their calls began and ended within
  // the bank's.
  int callsWithinTheBanks(const std::string& bank) {
    std::vector<brix::gpki::GpkiObject*> objects;
    for (int i = 0; i < kSites; ++i) {
      objects.push_back(new brix::gpki::GpkiObject(module_));
      objects.back()->AddRef();
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> bankStarted{false};
    std::atomic<bool> bankDone{false};
    std::atomic<int> within{0};
    std::atomic<int> looping{0};
    std::vector<std::thread> sites;
    for (int i = 0; i < kSites; ++i) {
      sites.emplace_back([&, i] {
        const std::string site = "https://site" + std::to_string(i) + ".example";
        const brix::CallingPage page(site.c_str());
        bool first = true;
        while (!stop) {
          const bool startedAfter = bankStarted;
          Bstr certs;
          objects[i]->GPKI_EnumCertsToString(0, certs.out());
          if (startedAfter && !bankDone) ++within;
          if (first) ++looping;
          first = false;
        }
      });
    }
    while (looping < kSites) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    LONG status = -1;
    Bstr signature;
    std::thread banker([&] {
      const brix::CallingPage page(bank.c_str());
      bankStarted = true;
      object_->GPKI_SignData(arg(kPin).get(), arg("beside the sites").get(), arg("UTF8").get(), 0, 4,
                             signature.out());
      bankDone = true;
      object_->get_lastError(&status);
    });
    banker.join();
    stop = true;
    for (std::thread& t : sites) t.join();
    for (auto* o : objects) o->Release();
    EXPECT_EQ(0, status);
    EXPECT_FALSE(signature.isNull());
    return within;
  }
};

TEST_F(TokenTurnRun, ABanksSignatureWaitsAtMostOneCallOfEachOtherSite) {
  const int within = callsWithinTheBanks("https://bank.example");
  std::printf("calls of other sites within the bank's: %d; steps before its own: %d\n", within,
              brix::gpki::tokenTurn().view().mostPassedBySite["https://bank.example"]);
  // Each other site's one step in line before the bank's, and a few more
  // that may begin while the bank gets ready for its step on a busy
  // machine. The turn's own record counts the steps exactly.
  EXPECT_LE(within, kSites + 3);
  EXPECT_LE(brix::gpki::tokenTurn().view().mostPassedBySite["https://bank.example"], kSites);
}

TEST_F(TokenTurnRun, AKeptBanksSignatureWaitsOnlyForTheCallAtWork) {
  const std::string bank = "https://kept-bank.example";
  brix::gateAnswerLimit().record(brix::GateComponent::Gpki, bank, brix::GateAnswer::Right, brix::monotonicMs());
  const int within = callsWithinTheBanks(bank);
  std::printf("calls of other sites within the kept bank's: %d\n", within);
  EXPECT_LE(within, 3);
  EXPECT_EQ(0, brix::gpki::tokenTurn().view().mostPassedBySite.count(bank)) << "no step went before it";
}

}  // namespace
}  // namespace gpkirun
