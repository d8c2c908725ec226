// The software providers' list (PINs, tries left, blocked state) when it is
// there but cannot be read: only a missing list holds no provider. A list
// that cannot be read is never written over, and no PIN gets through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/capi/ProviderSettings.h"
#include "platform/core/ReadFault.h"
#include "tests/integration/capi/StoreWriterKit.h"
#include "tests/integration/capi/ToolRun.h"

namespace {

using namespace brix::capi;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;
namespace fs = std::filesystem;

const char* kPinProvider = "Microsoft Enhanced Cryptographic Provider v1.0";
const char* kOtherProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";

DWORD check(HCRYPTPROV prov, const char* pin) {
  return CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const unsigned char*>(pin), 0) ? 0u
                                                                                                   : GetLastError();
}

class ProviderList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brix::test::makePfx("provider list"));
    ASSERT_EQ(runTool({brix::test::capiTool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass"),
                       "--container", "listed", "--provider", kPinProvider})
                  .status,
              0);
    writeBytes(runFile("pin"), "4321\n");
    for (const char* provider : {kPinProvider, kOtherProvider}) {
      ASSERT_EQ(runTool({brix::test::capiTool(), "set-pin", "--provider", provider, "--tries", "3", "--pin-file",
                         runFile("pin")})
                    .status,
                0);
    }
    list_ = runFile("capi/CurrentUser/csp/providers");
    before_ = readBytes(list_);
    ASSERT_NE(before_.find('\n'), before_.size() - 1) << "both providers listed";
  }
  void TearDown() override {
    brix::test::failNthRead(0, 0);
    fs::remove_all(runFile("capi"));
  }
  std::string list_;
  std::string before_;
};

// Mode 000 keeps its owner out unless the owner is root: run as an ordinary
// user (label user). brix-capi refuses the write with the file and cause,
// and a PIN check refuses a wrong PIN instead of taking "no list" for "no
// PIN".
TEST_F(ProviderList, AListItsOwnerCannotReadIsNeitherWrittenOverNorPassedBy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a mode-000 file; the injected read error covers root";
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "listed", kPinProvider, PROV_RSA_FULL, 0));
  ASSERT_EQ(::chmod(list_.c_str(), 0), 0);
  const auto r = runTool({brix::test::capiTool(), "set-pin", "--provider", kOtherProvider, "--tries", "5",
                          "--pin-file", runFile("pin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(list_), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("EACCES"), std::string::npos) << r.err;
  EXPECT_NE(check(prov, "1111"), 0u) << "a wrong PIN was accepted";
  ASSERT_EQ(::chmod(list_.c_str(), 0600), 0);
  EXPECT_EQ(readBytes(list_), before_);
  EXPECT_EQ(check(prov, "4321"), 0u);
  CryptReleaseContext(prov, 0);
}

// A read that fails (EIO) on the first or a later read: the list stays as
// it was, a setting is refused with the file and cause, and a PIN, right or
// wrong, is refused uncounted.
TEST_F(ProviderList, AReadErrorIsNoEmptyList) {
  // A list longer than one read, so the second read has something to miss.
  for (int i = 0; i < 200; ++i) {
    ProviderSettings s;
    s.pinHash = "00:00";
    s.tries = s.maxTries = 3;
    ASSERT_EQ(writeProviderSettings("filler provider " + std::to_string(i), s), 0u);
  }
  before_ = readBytes(list_);
  ASSERT_GT(before_.size(), 4096u);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "listed", kPinProvider, PROV_RSA_FULL, 0));
  for (const std::uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    ProviderSettings s;
    s.pinHash = hashPin("9999");
    s.tries = s.maxTries = 5;
    brix::test::failNthRead(nth, EIO);
    EXPECT_NE(writeProviderSettings(kOtherProvider, s), 0u);
    brix::test::failNthRead(0, 0);
    EXPECT_EQ(detail::lastFileFailure().path, list_);
    EXPECT_EQ(detail::lastFileFailure().error, EIO);
    EXPECT_EQ(readBytes(list_), before_);
    for (const char* pin : {"1111", "4321"}) {
      brix::test::failNthRead(nth, EIO);
      EXPECT_NE(check(prov, pin), 0u) << pin;
      brix::test::failNthRead(0, 0);
    }
    EXPECT_EQ(readBytes(list_), before_) << "no try was counted";
  }
  EXPECT_EQ(check(prov, "4321"), 0u);
  CryptReleaseContext(prov, 0);
}

// A FIFO or a link in place of the list: set-pin, a wrong PIN and the right
// one are each refused at once (a FIFO with no writer would hold an open
// for ever), the refusal names the list and the cause, and what stands at
// the name is left as it is.
TEST_F(ProviderList, AFifoOrALinkInPlaceOfTheListIsRefusedAtOnce) {
  const std::string copy = runFile("providers-copy");
  writeBytes(copy, before_);
  struct Case {
    const char* name;
    bool fifo;
    const char* cause;
    fs::file_type type;
  } const cases[] = {
      {"a FIFO", true, "not a regular file", fs::file_type::fifo},
      {"a link", false, "ELOOP", fs::file_type::symlink},
  };
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "listed", kPinProvider, PROV_RSA_FULL, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(list_);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(list_.c_str(), 0600), 0);
    } else {
      fs::create_symlink(copy, list_);
    }
    const auto r = runTool({brix::test::capiTool(), "set-pin", "--provider", kOtherProvider, "--tries", "5",
                            "--pin-file", runFile("pin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(list_), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    for (const char* pin : {"1111", "4321"}) EXPECT_NE(check(prov, pin), 0u) << pin;
    EXPECT_EQ(fs::symlink_status(list_).type(), c.type);
    EXPECT_EQ(readBytes(copy), before_);
  }
  fs::remove(list_);
  writeBytes(list_, before_);
  EXPECT_EQ(check(prov, "4321"), 0u);
  CryptReleaseContext(prov, 0);
}

// A new list in place is written, also when its folder could not be synced
// after: set-pin answers success and says the folder was not synced, and
// the new PIN is the one checked.
TEST_F(ProviderList, AListInPlaceIsWrittenThoughItsFolderSyncFailed) {
  writeBytes(runFile("new-pin"), "2468\n");
  ::setenv("BRIX_PUBLISH_TEST", "folder-sync-fails", 1);
  const auto r = runTool({brix::test::capiTool(), "set-pin", "--provider", kPinProvider, "--tries", "3",
                          "--pin-file", runFile("new-pin")});
  ::unsetenv("BRIX_PUBLISH_TEST");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: " + list_ + ": in place, but its folder could not be synced: "), std::string::npos)
      << r.err;
  EXPECT_NE(readBytes(list_), before_);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "listed", kPinProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(check(prov, "2468"), 0u);
  CryptReleaseContext(prov, 0);
}

}  // namespace
