// The worker's parsing and formatting rules, and the folder trust store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "worker/DeleteArea.h"
#include "worker/KeyToByte.h"
#include "worker/RootImport.h"
#include "worker/TrustStore.h"
#include "worker/UninstallDetect.h"
#include "worker/WorkerCommands.h"

namespace w = brix::worker;
namespace fs = std::filesystem;

namespace {

// Uses BRIX_TEST_RUN_DIR when it is set and the system temp folder otherwise, so every folder the
// tests build lands under one root.
std::string runDir() {
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  return run != nullptr ? run : fs::temp_directory_path().string();
}

// The cases show two kinds of match. Whole-line commands ignore case but become Unknown if any
// text follows them. "-uninstalldetect", "-delete" and "-KeyToByte" match as exact-case prefixes,
// so "-deleteX" is still Delete while "-keytobyte" is Unknown.
TEST(WorkerCommand, TableMatchesWholeLinesAnyCaseAndPrefixesExactly) {
  const struct {
    const char* line;
    w::Command command;
  } cases[] = {
      {"-start", w::Command::Start},
      {"-START", w::Command::Start},
      {"-Reset", w::Command::Reset},
      {"-start now", w::Command::Unknown},  // whole-line commands take nothing after them
      {"-monitorstart", w::Command::MonitorStart},
      {"-allstop", w::Command::AllStop},
      {"-uninstalldetect a.exe b", w::Command::UninstallDetect},
      {"-UNINSTALLDETECT a.exe b", w::Command::Unknown},
      {"-delete \"/x/y\"", w::Command::Delete},
      {"-deleteX", w::Command::Delete},
      {"-KeyToByte k_RSA.der", w::Command::KeyToByte},
      {"-keytobyte k.der", w::Command::Unknown},
      {"-watchdog", w::Command::Watchdog},
      {"-importrootcacert", w::Command::ImportRootCACert},
      {"", w::Command::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command, w::commandOf(c.line)) << c.line;
  // Reset takes the lock; Watchdog and UninstallDetect do not.
  EXPECT_TRUE(w::takesLock(w::Command::Reset));
  EXPECT_FALSE(w::takesLock(w::Command::Watchdog));
  EXPECT_FALSE(w::takesLock(w::Command::UninstallDetect));
}

// The test program runs from the build tree, beside its CMakeCache.txt.
TEST(WorkerCommand, CommandsWithoutTheirArgumentAreRefused) {
  // The refusal cases below depend on this build-tree check holding first.
  ASSERT_TRUE(w::runsFromBuildTree());
  const struct {
    const char* line;
    bool refused;
  } cases[] = {
      {"-KeyToByte", true},
      {"-KeyToByte ", true},
      {"-KeyToByte k.der", false},
      {"-delete", true},  // only the worker's own file would go
      {"-delete  ", true},
      {"-delete /x/y", false},
      {"-start", false},
  };
  // A non-empty text from refusalOf means the line is refused. "-KeyToByte" and "-delete" with
  // nothing or only blanks after them are refused, while "-start" needs no argument.
  for (const auto& c : cases) EXPECT_EQ(c.refused, !w::refusalOf(w::commandOf(c.line), c.line).empty()) << c.line;
}

// Pieces are joined back with spaces until one ends in lowercase ".exe", and any remainder forms
// the last path. For example, "/a/x.exe /b /c.exe /d" gives "/a/x.exe", then "/b /c.exe", then
// "/d". Text of more than 16 space-separated pieces gives nullopt.
TEST(WorkerUninstall, PathsAreJoinedUpToEachExePiece) {
  using Paths = std::vector<std::string>;
  const struct {
    const char* text;
    std::optional<Paths> paths;
  } cases[] = {
      {"/opt/Brix Lumacrest/Un_A.exe /opt/Brix Lumacrest", Paths{"/opt/Brix Lumacrest/Un_A.exe", "/opt/Brix Lumacrest"}},
      {"/a/Au_.exe /b/c.exe", Paths{"/a/Au_.exe", "/b/c.exe"}},
      {"/a/Un_A.exe", Paths{"/a/Un_A.exe"}},
      {"/a b c/Un_A.exe", Paths{"/a b c/Un_A.exe"}},
      {"/a/Un_A.EXE /b", Paths{"/a/Un_A.EXE /b"}},  // ".exe" only in that case
      {"/a/x.exe /b /c.exe /d", Paths{"/a/x.exe", "/b /c.exe", "/d"}},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16.exe", Paths{"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16.exe"}},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17.exe", std::nullopt},  // more than 16 pieces
  };
  for (const auto& c : cases) EXPECT_EQ(c.paths, w::splitUninstallPaths(c.text)) << c.text;
}

TEST(WorkerUninstall, RecursiveListingAndLibraryCount) {
  const fs::path top = fs::path(runDir()) / "listing";
  fs::create_directories(top / "Brix");
  fs::create_directories(top / "odd.so");
  // Six files are written, and "Brix" and "odd.so" are folders, so the "*" listing holds six
  // entries.
  for (const char* f : {"a.so", "BrixLumacrest", "Brix/adapter.so", "Brix/notes.txt", "odd.so/x.so", ".hidden.so"}) {
    std::ofstream(top / f) << "x";
  }
  std::vector<std::string> all, libs;
  ASSERT_TRUE(w::getFileListRecursive(top.string(), "*", all));
  ASSERT_TRUE(w::getFileListRecursive(top.string(), "*.so", libs));
  EXPECT_EQ(6u, all.size());
  // The pattern reaches the folder's own libraries and those of folders whose
  // names match it, not Brix/.
  EXPECT_EQ(4u, w::countLibraryPaths(all));
  // "*.so" lists a.so and .hidden.so, plus x.so inside odd.so because that folder's name matches.
  // Brix/adapter.so is skipped, which gives 3.
  EXPECT_EQ(3u, w::countLibraryPaths(libs));
  // A folder without a match fails the listing (the uninstall case), as does
  // a missing folder.
  fs::remove(top / "a.so");
  fs::remove(top / ".hidden.so");
  fs::remove_all(top / "odd.so");
  // Only BrixLumacrest and the Brix folder remain at the top, so "*.so" finds nothing and the
  // listing reports failure.
  EXPECT_FALSE(w::getFileListRecursive(top.string(), "*.so", libs));
  EXPECT_FALSE(w::getFileListRecursive((top / "missing").string(), "*", libs));
}

TEST(WorkerDelete, PathAndModeRules) {
  // The surrounding quotes are dropped, so a path containing a space comes back whole.
  EXPECT_EQ("/opt/Brix Lumacrest/bin", w::deletePathOf("-delete \"/opt/Brix Lumacrest/bin\""));
  EXPECT_EQ("", w::deletePathOf("-delete"));
  const struct {
    const char* path;
    bool file;
  } cases[] = {
      {"/opt/x/a.so", true}, {"/opt/x.d/bin", false}, {"/opt/x/", false},
      {"name", true},        {"a.b\\c", false},      {"c:\\x\\y.txt", true},
  };
  // Both '/' and '\\' act as separators. A trailing separator, or a last part without a dot, makes
  // a folder, while a bare name with no separator counts as a file.
  for (const auto& c : cases) EXPECT_EQ(c.file, w::isFilePath(c.path)) << c.path;
}

TEST(WorkerKeyToByte, BytesAreUnsignedUpperHexAndRunToTheEnd) {
  // Each byte is written in upper-case hex with no zero padding, after a space and separated by
  // commas. The bool picks the RSAKey or ECKey name.
  EXPECT_EQ("byte RSAKey[] = { 0x30, 0x82, 0x0, 0xFF, 0x1A};", w::keyArrayText({0x30, 0x82, 0x00, 0xFF, 0x1A}, true));
  EXPECT_EQ("byte ECKey[] = { 0x7};", w::keyArrayText({0x07}, false));
  // An empty key gives an empty text rather than an empty array.
  EXPECT_EQ("", w::keyArrayText({}, false));
}

class WorkerTrust : public ::testing::Test {
 protected:
  // A self-signed certificate made by the openssl program.
  static std::string makeCert(const fs::path& dir, const char* name) {
    const fs::path key = dir / (std::string(name) + ".key");
    const fs::path crt = dir / (std::string(name) + ".pem");
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                            std::string(name) + " -keyout '" + key.string() + "' -out '" + crt.string() +
                            "' 2>/dev/null";
    // An empty string signals failure, for example when openssl is missing. Callers assert
    // non-empty, so that case fails the test instead of being skipped. The paths are single-quoted
    // so the shell keeps any blanks in them.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(crt);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(WorkerTrust, DirectoryStoreAddsOnceAndRefusesNonCertificates) {
  const fs::path dir = fs::path(runDir()) / "trustcase";
  fs::create_directories(dir);
  const std::string pem = makeCert(dir, "one");
  ASSERT_FALSE(pem.empty());
  auto store = w::makeDirectoryTrustStore((dir / "store").string());
  ASSERT_TRUE(w::importRootCA(pem, "ECC", *store));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "store")) files.push_back(e.path());
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(".crt", files[0].extension());
  // The write time taken here lets the next import prove it did not rewrite the file.
  const auto before = fs::last_write_time(files[0]);
  // The second import succeeds and leaves the file as it was.
  EXPECT_TRUE(w::importRootCA(pem, "ECC", *store));
  EXPECT_EQ(before, fs::last_write_time(files[0]));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir / "store"), fs::directory_iterator()));
  // A body that is not a valid certificate, or an empty text, makes importRootCA return false.
  EXPECT_FALSE(w::importRootCA("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "RSA", *store));
  EXPECT_FALSE(w::importRootCA("", "RSA", *store));
}

// The Debian store: one file per label, and update-ca-certificates (here a
// stand-in first in PATH that builds the bundle from the folder, counts its
// runs, and fails while a flag file exists) run until the bundle holds the
// root, and only then.
class SystemStore : public WorkerTrust {
 protected:
  void SetUp() override {
    // The folder is named after the test so that the two tests never share runs.txt or the fail
    // flag. The remove_all that follows clears what an earlier run left.
    dir_ = fs::path(runDir()) / ("system-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    local_ = dir_ / "local" / "BrixLumacrest";
    bundle_ = dir_ / "ca-certificates.crt";
    const fs::path tool = dir_ / "bin" / "update-ca-certificates";
    // The script logs one line per run. If the flag file exists, it deletes the flag and exits 1,
    // so exactly one run fails. Otherwise it concatenates every .crt in the local folder into the
    // bundle.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "echo run >>'" << (dir_ / "runs.txt").string() << "'\n"
                           "[ -e '" << (dir_ / "fail").string() << "' ] && { rm -f '" << (dir_ / "fail").string()
                        << "'; exit 1; }\n"
                           "cat '" << local_.string() << "'/*.crt >'" << bundle_.string() << "'\n";
    // Without execute permission the shell could not run the script.
    fs::permissions(tool, fs::perms::owner_all);
    // The tool's folder is put in front of the old PATH so that it is found before any real tool;
    // TearDown restores the old value.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // Counts newlines in the log, one per tool run; a missing log reads as 0.
  int runs() const {
    std::ifstream in(dir_ / "runs.txt");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string bundle() const {
    std::ifstream in(bundle_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_, local_, bundle_;
  std::string oldPath_;
};

TEST_F(SystemStore, RunsTheUpdateToolOnlyForAChange) {
  const std::string one = makeCert(dir_, "one"), two = makeCert(dir_, "two");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  auto store = w::makeSystemTrustStore(local_.string(), bundle_.string());
  // Run 1 writes the ECC file. The repeat of "one" changes nothing and so starts no run.
  ASSERT_TRUE(w::importRootCA(one, "ECC", *store));
  ASSERT_TRUE(w::importRootCA(one, "ECC", *store));
  // Run 2 replaces the ECC file with "two".
  ASSERT_TRUE(w::importRootCA(two, "ECC", *store));  // a new root replaces the label's file
  // The RSA label is new, so it gets its own file and starts run 3, which makes the total of 3
  // below.
  ASSERT_TRUE(w::importRootCA(one, "RSA", *store));
  const fs::path ecc = local_ / "BrixLumacrest-ECC.crt";
  std::ifstream in(ecc);
  EXPECT_EQ(two, std::string(std::istreambuf_iterator<char>(in), {}));
  // The root's file ends up readable by all and writable only by its owner.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
            fs::status(ecc).permissions());
  EXPECT_EQ(3, runs());
}

// A failed update leaves the root's file but not the bundle: the next
// import runs the update again instead of answering "already in".
TEST_F(SystemStore, AFailedUpdateIsRunAgainUntilTheBundleHoldsTheRoot) {
  const std::string one = makeCert(dir_, "one");
  ASSERT_FALSE(one.empty());
  auto store = w::makeSystemTrustStore(local_.string(), bundle_.string());
  // The flag makes the next tool run fail once, and the tool deletes the flag as it fails.
  std::ofstream(dir_ / "fail").put('x');
  // This is run 1, which fails. The file stays but the bundle lacks the root, so the import
  // reports failure.
  EXPECT_FALSE(w::importRootCA(one, "ECC", *store));
  EXPECT_TRUE(fs::exists(local_ / "BrixLumacrest-ECC.crt"));
  EXPECT_EQ(bundle().find(one), std::string::npos);
  // Run 2 succeeds because the bundle, not the file, decides whether the root is already in.
  EXPECT_TRUE(w::importRootCA(one, "ECC", *store));
  EXPECT_NE(bundle().find(one), std::string::npos);
  EXPECT_EQ(2, runs());
  // A bundle rebuilt without it (another package's update cut short).
  std::ofstream(bundle_, std::ios::trunc) << "";
  EXPECT_TRUE(w::importRootCA(one, "ECC", *store));
  EXPECT_NE(bundle().find(one), std::string::npos);
  EXPECT_EQ(3, runs());
  // The bundle now holds the root, so no further run is started.
  EXPECT_TRUE(w::importRootCA(one, "ECC", *store));
  EXPECT_EQ(3, runs()) << "a root in the bundle needs no update";
}

}  // namespace
