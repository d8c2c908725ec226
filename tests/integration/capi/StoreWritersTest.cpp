// The files of the CryptoAPI stand-in under crashes and concurrent writers:
// brix-capi import-pfx killed at each link and rename never leaves a
// certificate listed without its key, and the next import completes without
// leaving temporaries; two set-pin loops at once keep every provider,
// whatever their IPC folders; a wrong PIN that cannot be counted gives no
// extra guess.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/capi/Csp.h"
#include "tests/integration/capi/StoreWriterKit.h"
#include "tests/integration/capi/ToolRun.h"
#include "tests/testkit/KilledRun.h"

namespace {

using namespace brix::capi;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;
namespace fs = std::filesystem;

std::string tool() { return brix::test::capiTool(); }
// A PKCS #12 file id.pfx (password file "pass") for the subject CN `cn`.
void makePfx(const std::string& cn) { ASSERT_TRUE(brix::test::makePfx(cn)); }
std::vector<std::string> leftovers() { return brix::test::capiLeftovers(); }
using brix::test::listedLines;

const char* kPinProvider = "Microsoft Enhanced Cryptographic Provider v1.0";

TEST(StoreWriters, AKilledImportNeverListsACertificateWithoutItsKey) {
  if (!brix::testkit::canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
  makePfx("killed import");
  const std::vector<std::string> argv{tool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass"),
                                      "--container", "killed"};
  const auto linkedOnly = [](const std::string& when) {
    for (const std::string& line : listedLines()) EXPECT_EQ(line.find("  -"), std::string::npos) << when << ": " << line;
  };
  const int killed = brix::testkit::killAtEveryCall(
      {"linkat", "renameat", "renameat2", "rename"}, argv,
      [&](const std::string& sc, int n) {
        const std::string when = sc + " #" + std::to_string(n);
        linkedOnly(when);
        // The next import completes and leaves nothing of the killed one.
        EXPECT_EQ(runTool(argv).status, 0) << when << ": " << readBytes(runFile("tool.err"));
        const std::vector<std::string> lines = listedLines();
        ASSERT_EQ(lines.size(), 1u) << when;
        EXPECT_NE(lines[0].find(" / killed"), std::string::npos) << lines[0];
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << when;
        fs::remove_all(runFile("capi"));
      },
      [&](const std::string& sc, int status) {
        EXPECT_EQ(status, 0) << sc;
        linkedOnly(sc);
        fs::remove_all(runFile("capi"));
      });
  EXPECT_GE(killed, 4);

  // A private key that an earlier version's killed writer left beside its
  // container's key is removed when the container is next written.
  ASSERT_EQ(runTool(argv).status, 0);
  std::string keyFolder;
  for (const auto& e : fs::recursive_directory_iterator(runFile("capi")))
    if (e.path().extension() == ".key") keyFolder = e.path().parent_path().string();
  ASSERT_FALSE(keyFolder.empty());
  writeBytes(keyFolder + "/1.key.tmp0123456789abcdef", "-----BEGIN PRIVATE KEY-----\n");
  ASSERT_EQ(runTool(argv).status, 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(StoreWriters, ConcurrentPinSettersKeepEveryProviderWhateverTheirIpcFolders) {
  writeBytes(runFile("pin"), "1234\n");
  // Each loop names locks in an IPC folder of its own: the list's lock is
  // the one beside the list.
  const auto loop = [](char side) {
    const std::string ipc = runFile(std::string("ipc-") + side);
    fs::create_directories(ipc);
    fs::permissions(ipc, fs::perms::owner_all);
    std::string script = "export BRIX_IPC_DIR='" + ipc + "'; for i in $(seq 1 40); do '" + tool() +
                         "' set-pin --provider \"P" + side + " $i\" --tries 3 --pin-file '" + runFile("pin") +
                         "' || exit 1; done";
    return brix::testkit::runCapture({"sh", "-c", script}).status;
  };
  int a = -1;
  int b = -1;
  std::thread first([&] { a = loop('a'); });
  std::thread second([&] { b = loop('b'); });
  first.join();
  second.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  const std::string list = readBytes(runFile("capi/CurrentUser/csp/providers"));
  int lines = 0;
  for (char c : list) lines += c == '\n';
  EXPECT_EQ(lines, 80);
  for (const char* name : {"Pa 1\t", "Pa 40\t", "Pb 1\t", "Pb 40\t"}) EXPECT_NE(list.find(name), std::string::npos) << name;
}

// With the list file unwritable (a file size limit of one byte: it holds for
// root too), a wrong PIN cannot be counted: no PIN is compared then, so
// the right one after many wrong ones is refused as well.
TEST(StoreWriters, APinWhoseTryCannotBeCountedIsRefused) {
  makePfx("uncounted");
  ASSERT_EQ(runTool({tool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass"), "--container",
                     "uncounted", "--provider", kPinProvider})
                .status,
            0);
  writeBytes(runFile("pin"), "4321\n");
  ASSERT_EQ(runTool({tool(), "set-pin", "--provider", kPinProvider, "--tries", "3", "--pin-file", runFile("pin")}).status,
            0);
  const std::string before = readBytes(runFile("capi/CurrentUser/csp/providers"));
  const auto check = [](HCRYPTPROV prov, const char* pin) {
    return CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const unsigned char*>(pin), 0) ? 0u
                                                                                                     : GetLastError();
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit one{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, "uncounted", kPinProvider, PROV_RSA_FULL, 0)) ::_exit(2);
    int refused = 0;
    for (const char* pin : {"1111", "2222", "3333", "4444", "5555", "4321"}) refused += check(prov, pin) != 0;
    ::_exit(refused == 6 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a PIN was accepted while its try could not be counted";
  EXPECT_EQ(readBytes(runFile("capi/CurrentUser/csp/providers")), before);

  // Writable again: the tries are as they were.
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "uncounted", kPinProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(check(prov, "1111"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(check(prov, "4321"), 0u);
  CryptReleaseContext(prov, 0);
}

}  // namespace
