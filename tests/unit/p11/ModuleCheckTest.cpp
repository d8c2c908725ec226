/*
 * Tests two checks made before a PKCS#11 module is loaded. checkElfExports reads a file and
 * checkElfImage a memory image. Each reports Ok, MissingExports with the missing names, or
 * NotLoadable for anything that is not a 64-bit shared object for this machine. resolveModulePath
 * turns a bare name or an absolute path into a canonical path, but only inside the allowed
 * folders, and gives a reason when it refuses. Fake modules come from BRIX_TEST_TOOLS and scratch
 * files go under BRIX_TEST_RUN_DIR, both of which must be set.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/p11/ElfExports.h"
#include "platform/p11/ModulePath.h"

namespace fs = std::filesystem;
using brix::p11::checkElfExports;
using brix::p11::checkElfImage;
using brix::p11::ElfCheck;
using brix::p11::resolveModulePath;

namespace {

std::string run() { return std::getenv("BRIX_TEST_RUN_DIR"); }
std::string fakes() { return std::string(std::getenv("BRIX_TEST_TOOLS")) + "/fake_p11"; }
// The three exports every module must have; the views point at string literals, so they stay
// valid.
const std::vector<std::string_view> kRequired = {"C_GetFunctionList", "C_CreateObject", "C_SignUpdate"};

std::vector<unsigned char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ElfExports, RequiredExportsOfModuleFiles) {
  std::vector<std::string> missing;
  EXPECT_EQ(checkElfExports(fakes() + "/libfake_p11.so", kRequired, &missing), ElfCheck::Ok);
  EXPECT_EQ(checkElfExports(fakes() + "/libfake_p11_nolist.so", kRequired, &missing), ElfCheck::MissingExports);
  // missing is replaced on each call rather than appended to, so it holds only the latest call's
  // names.
  EXPECT_EQ(missing, std::vector<std::string>{"C_GetFunctionList"});
  EXPECT_EQ(checkElfExports(fakes() + "/libfake_p11_nosignupdate.so", kRequired, &missing),
            ElfCheck::MissingExports);
  EXPECT_EQ(missing, std::vector<std::string>{"C_SignUpdate"});
  // The real token module, for a file built elsewhere.
  if (fs::exists("/usr/lib/softhsm/libsofthsm2.so")) {
    EXPECT_EQ(checkElfExports("/usr/lib/softhsm/libsofthsm2.so", kRequired), ElfCheck::Ok);
  }
  // An internal (hidden) function of the fake is not an export.
  EXPECT_EQ(checkElfExports(fakes() + "/libfake_p11.so", {"fInitialize"}), ElfCheck::MissingExports);
}

TEST(ElfExports, DamagedOrForeignFilesAreNotLoadable) {
  const std::vector<unsigned char> good = readAll(fakes() + "/libfake_p11.so");
  ASSERT_GT(good.size(), 64u);
  struct Case {
    const char* what;
    std::vector<unsigned char> image;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"text", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}});
  // The first 64 bytes, the size of a 64-bit ELF header, with no sections or symbols behind them.
  cases.push_back({"header only", std::vector<unsigned char>(good.begin(), good.begin() + 64)});
  auto machine = good;
  machine[18] = 0x28;  // e_machine: ARM
  cases.push_back({"other machine", machine});
  auto klass = good;
  klass[4] = 1;  // ELFCLASS32
  cases.push_back({"32-bit", klass});
  auto exec = good;
  exec[16] = 2;  // ET_EXEC
  cases.push_back({"program", exec});
  auto shoff = good;
  for (int i = 40; i < 48; ++i) shoff[i] = 0xFF;  // section headers far past the end
  cases.push_back({"section table outside", shoff});
  for (const auto& c : cases) {
    // Each damaged image must be NotLoadable, not MissingExports, rather than being read as merely
    // lacking symbols.
    EXPECT_EQ(checkElfImage(c.image.data(), c.image.size(), kRequired), ElfCheck::NotLoadable) << c.what;
  }
  EXPECT_EQ(checkElfExports(run() + "/missing.so", kRequired), ElfCheck::NotLoadable);
  EXPECT_EQ(checkElfExports(run(), kRequired), ElfCheck::NotLoadable);  // a folder
}

TEST(ModulePath, OnlyCheckedFilesInAllowedFolders) {
  const std::string allowed = run() + "/allowed";
  const std::string outside = run() + "/outside";
  // Layout: good.so inside, evil.so outside, loose.so inside but group-writable, sub a folder link
  // to outside, link-out.so and link-in.so file links leading out and staying in, and dir.so a
  // directory.
  fs::create_directories(allowed);
  fs::create_directories(outside);
  fs::copy_file(fakes() + "/libfake_p11.so", allowed + "/good.so");
  fs::copy_file(fakes() + "/libfake_p11.so", outside + "/evil.so");
  fs::copy_file(fakes() + "/libfake_p11.so", allowed + "/loose.so");
  ::chmod((allowed + "/loose.so").c_str(), 0775);
  fs::create_directory_symlink(outside, allowed + "/sub");
  fs::create_symlink(outside + "/evil.so", allowed + "/link-out.so");
  fs::create_symlink("good.so", allowed + "/link-in.so");
  fs::create_directories(allowed + "/dir.so");
  // The first folder does not exist, so a bare name must be looked up in the next one.
  const std::vector<std::string> dirs = {run() + "/none", allowed};

  struct {
    std::string name;
    const char* expected;  // real path, or nullptr for refused
  } cases[] = {
      {"good.so", "allowed/good.so"},              // bare name, found in the second folder
      {allowed + "/good.so", "allowed/good.so"},   // full path inside
      {"link-in.so", "allowed/good.so"},           // symlink that stays inside
      {"link-out.so", nullptr},                    // symlink that leaves
      {allowed + "/sub/evil.so", nullptr},         // folder symlink that leaves
      {allowed + "/../outside/evil.so", nullptr},
      {outside + "/evil.so", nullptr},
      {"loose.so", nullptr},                       // group-writable
      {"dir.so", nullptr},                         // not a regular file
      {"missing.so", nullptr},
      {"allowed/good.so", nullptr},                // relative path
      {"..", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto got = resolveModulePath(c.name, dirs, &why);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
      // Every refusal must come with a reason.
      EXPECT_FALSE(why.empty()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << why;
      // Expected paths are made canonical too, so link-in.so must resolve to good.so's real path.
      EXPECT_EQ(*got, fs::canonical(run() + "/" + c.expected).string()) << c.name;
    }
  }
}
